// Symbolic links met by the listing of changed parts. POSIX only: making a
// link on Windows needs a privilege, and wine does not make them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "base/log/log.h"
#include "stg/local/local.h"
#include "stg/local/partial.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

env::Env& files() { return *env::Env::Default(); }

// "key size time identity" of each entry, sorted.
std::vector<std::string> described(const proto::EntryList& l) {
  std::vector<std::string> out;
  for (const auto& e : l) {
    out.push_back(e->Key + " " + std::to_string(e->Fsize) + " " + std::to_string(e->EditTime) +
                  " " + e->Ino.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListChanged, ALinkFallsBackToTheFullListingOnlyWhereLinksAreFollowed) {
  struct Case {
    int mode;
    bool full;
  };
  const Case cases[] = {{SymlinkKeep, true}, {SymlinkSkip, false}};
  log::SetOutput(std::make_shared<io::StringWriter>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir tmp;
    const std::string root = tmp.path();
    WriteFile(root + "/top", "top");
    WriteFile(root + "/a/one", "one");
    const proto::ListResult base = ListAll(files(), root, c.mode);
    ASSERT_FALSE(base.err);
    ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/ln").c_str()), 0);
    Changes changes;
    changes.Add("ln");
    const PartialResult got = ListChanged(files(), root, c.mode, base.entries, changes, false);
    ASSERT_FALSE(got.list.err) << got.list.err.Text();
    EXPECT_EQ(got.full, c.full);
    const proto::ListResult now = ListAll(files(), root, c.mode);
    EXPECT_EQ(described(got.list.entries), described(now.entries));
  }
  log::SetOutput(std::make_shared<io::FdWriter>(2));
}

}  // namespace
}  // namespace zendry::local
