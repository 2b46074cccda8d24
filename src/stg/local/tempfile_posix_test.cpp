// Permission bits of copies in the local folder storage. POSIX only: a
// Windows file has no mode bits to copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io/io.h"
#include "stg/local/local.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::unique_ptr<Storage> openOn(const std::string& root) {
  NewResult r = New(root, nullptr);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.storage);
}

proto::EntryRef entry(const std::string& key) {
  auto e = std::make_shared<proto::Entry>();
  e->Key = key;
  return e;
}

Error put(Storage& s, const std::string& key, const std::string& data) {
  io::StringReader r(data);
  return s.Put(entry(key), r, "");
}

TEST(AtomicPut, CopyGetsTheSourceFilesPermissionBits) {
  const mode_t oldMask = ::umask(022);
  TempDir src, dst;
  auto from = openOn(src.path());
  auto to = openOn(dst.path());
  struct Case {
    mode_t source, want;
  };
  const Case cases[] = {
      {0600, 0600}, {0640, 0640}, {0755, 0755}, {0700, 0700},
      {0777, 0755},   // never more than the umask allows
      {04755, 0755},  // set-id bits are not copied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string key = "f" + std::to_string(c.source);
    WriteFile(src.Sub(key), "x");
    ASSERT_EQ(::chmod(src.Sub(key).c_str(), c.source), 0);
    // An older copy with other bits is replaced, bits included.
    WriteFile(dst.Sub(key), "old");
    ASSERT_EQ(::chmod(dst.Sub(key).c_str(), 0644), 0);
    proto::OpenResult opened = from->Open(key);
    ASSERT_FALSE(opened.err);
    ASSERT_FALSE(to->Put(entry(key), *opened.stream, opened.mime));
    (void)opened.stream->Close();
    struct stat st;
    ASSERT_EQ(::stat(dst.Sub(key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(ReadFile(dst.Sub(key)), "x");
  }
  // Content of unknown origin is kept private.
  ASSERT_FALSE(put(*to, "unknown", "x"));
  struct stat st;
  ASSERT_EQ(::stat(dst.Sub("unknown").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(oldMask);
}

}  // namespace
}  // namespace zendry::local
