// The destination under Windows naming rules. On Linux the rules are laid
// over a case-sensitive folder (the storage then reads folders to find
// spellings); on Windows they are the platform's own, on its file system.
#include "stg/local/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "stg/local/local.h"
#include "stg/local/tempfile.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using Names = std::set<std::string>;

NameRules windowsRules() {
  NameRules r = PlatformNameRules();
  r.windowsNames = true;
  r.caseInsensitive = true;
  return r;
}

std::unique_ptr<Storage> openWindows(const TempDir& d) {
  NewResult r = New(d.path());
  EXPECT_FALSE(r.err) << r.err.Text();
  r.storage->SetNameRules(windowsRules());
  return std::move(r.storage);
}

Error put(Storage& s, const std::string& key, const std::string& data) {
  auto e = std::make_shared<proto::Entry>();
  e->Key = key;
  io::StringReader r(data);
  return s.Put(e, r, "");
}

// The names folder `dir` holds, spelled as it holds them; the storage's own
// temporary names (its job mark) left out.
Names namesIn(const std::string& dir) {
  Names out;
  std::error_code ec;
  for (const auto& it : std::filesystem::directory_iterator(dir, ec)) {
    const std::u8string name = it.path().filename().u8string();
    std::string text(name.begin(), name.end());
    if (!IsTempName(text)) out.insert(std::move(text));
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// The root of a chain, or the error itself.
Error rootOf(const Error& err) {
  const auto* info = err.As<errors::ErrorInfo>();
  return info ? info->Err : err;
}

TEST(WindowsNames, PutAndMoveRefuseNamesWindowsCannotHold) {
  struct Case {
    const char* name;
    std::string key;
    std::string shown;  // how the refusal names the element
  };
  const Case cases[] = {
      {"colon", "a:b.txt", "\"a:b.txt\""},
      {"device", "CON", "\"CON\""},
      {"device with extension", "sub/nul.txt", "\"nul.txt\""},
      {"trailing dot", "x.", "\"x.\""},
      {"trailing space in a folder", "sub /f", "\"sub \""},
      {"control byte, escaped",
       std::string("a\x01"
                   "b"),
       "\"a\\x01b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto s = openWindows(d);
    WriteFile(d.Sub("old.txt"), "old");

    const Error perr = put(*s, c.key, "data");
    EXPECT_EQ(rootOf(perr), proto::ErrNameNotHeld) << perr.Text();
    EXPECT_THAT(errors::Info(perr, "x")->Detail(perr)->ErrorDetail(), HasSubstr(c.shown));

    const Error merr = s->Move("old.txt", c.key);
    EXPECT_EQ(rootOf(merr), proto::ErrNameNotHeld) << merr.Text();
    // Nothing was made, not even a folder on the way; the old name stays.
    EXPECT_EQ(namesIn(d.path()), Names{"old.txt"});
    EXPECT_EQ(ReadFile(d.Sub("old.txt")), "old");
  }
  TempDir d;
  auto s = openWindows(d);
  ASSERT_FALSE(put(*s, "dir/good name.txt", "ok"));
  EXPECT_EQ(ReadFile(d.Sub("dir/good name.txt")), "ok");
}

// Windows would take "x." for "x" and "nul.txt" for a device: a key the
// folder cannot hold was never written, and removing or renaming it away
// must not reach another file.
TEST(WindowsNames, UnholdableKeysAreMissingForDeleteAndMove) {
  TempDir d;
  WriteFile(d.Sub("x"), "ex");
  WriteFile(d.Sub("sub/f"), "ef");
  auto s = openWindows(d);
  for (const char* key : {"x.", "x ", "sub./f", "nul.txt"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(s->Delete(key), proto::ErrNoSuchEntry);
    EXPECT_EQ(s->Move(key, "moved"), proto::ErrNoSuchEntry);
  }
  EXPECT_EQ(namesIn(d.path()), (Names{"sub", "x"}));
  EXPECT_EQ(ReadFile(d.Sub("x")), "ex");
  EXPECT_EQ(ReadFile(d.Sub("sub/f")), "ef");
  // A case-only rename onto an unholdable name is refused for the name.
  EXPECT_EQ(rootOf(s->Move("x", "X.")), proto::ErrNameNotHeld);
}

TEST(WindowsNames, NameHeldInAnotherCaseIsNeverWrittenOrRemoved) {
  TempDir d;
  WriteFile(d.Sub("A.txt"), "upper");
  WriteFile(d.Sub("dir/y"), "why");
  WriteFile(d.Sub("b.txt"), "bee");
  auto s = openWindows(d);

  // Writing: refused as twins, before anything is made.
  EXPECT_EQ(rootOf(put(*s, "a.txt", "lower")), proto::ErrNameTwin);
  EXPECT_EQ(rootOf(put(*s, "Dir/x", "ex")), proto::ErrNameTwin);
  EXPECT_EQ(rootOf(s->Move("b.txt", "a.txt")), proto::ErrNameTwin);
  EXPECT_EQ(rootOf(s->Move("b.txt", "DIR/b.txt")), proto::ErrNameTwin);
  // Removing and renaming away: the key as spelled is not there.
  EXPECT_EQ(s->Delete("a.txt"), proto::ErrNoSuchEntry);
  EXPECT_EQ(s->Delete("Dir/y"), proto::ErrNoSuchEntry);
  EXPECT_EQ(s->Move("a.txt", "c.txt"), proto::ErrNoSuchEntry);

  EXPECT_EQ(namesIn(d.path()), (Names{"A.txt", "b.txt", "dir"}));
  EXPECT_EQ(namesIn(d.Sub("dir")), Names{"y"});
  EXPECT_EQ(ReadFile(d.Sub("A.txt")), "upper");
  EXPECT_EQ(ReadFile(d.Sub("b.txt")), "bee");

  // The exact spellings work as ever.
  EXPECT_FALSE(put(*s, "A.txt", "upper, edited"));
  EXPECT_FALSE(put(*s, "dir/x", "ex"));
  EXPECT_FALSE(s->Delete("dir/y"));
  EXPECT_EQ(ReadFile(d.Sub("A.txt")), "upper, edited");
  EXPECT_EQ(namesIn(d.Sub("dir")), Names{"x"});
}

TEST(WindowsNames, CaseOnlyRenamesGoThrough) {
  TempDir d;
  WriteFile(d.Sub("a.txt"), "alpha");
  WriteFile(d.Sub("dir/a"), "one");
  WriteFile(d.Sub("dir/b"), "two");
  auto s = openWindows(d);

  ASSERT_FALSE(s->Move("a.txt", "A.txt"));
  // A folder's case changes with its first file; the next finds it done.
  ASSERT_FALSE(s->Move("dir/a", "Dir/a"));
  ASSERT_FALSE(s->Move("dir/b", "Dir/b"));
  ASSERT_FALSE(s->Move("Dir/b", "Dir/B"));

  EXPECT_EQ(namesIn(d.path()), (Names{"A.txt", "Dir"}));
  EXPECT_EQ(namesIn(d.Sub("Dir")), (Names{"B", "a"}));
  EXPECT_EQ(ReadFile(d.Sub("A.txt")), "alpha");
  EXPECT_EQ(ReadFile(d.Sub("Dir/a")), "one");
  EXPECT_EQ(ReadFile(d.Sub("Dir/B")), "two");

  // A file that is not there in either spelling is missing, as for any move.
  EXPECT_EQ(s->Move("gone.txt", "GONE.txt"), proto::ErrNoSuchEntry);
}

}  // namespace
}  // namespace zendry::local
