/*
 * Tests Inspect, Apply and NewFile against exact expected texts and against what the service reads
 * back. Inspect must report the first task's values and what kind of destination it has, and must
 * report a broken file by line, column or field without quoting it. Apply must keep every byte
 * when nothing changed, and otherwise rewrite only the changed values, adding missing keys and
 * tasks in the file's own layout. Read parses a text the way the service does, first trimming
 * comments and then decoding, so that each result is also checked for meaning.
 */
#include "service/tray/confedit.h"

#include <gtest/gtest.h>

#include "base/env/path.h"
#include "service/cc/config/config.h"
#include "service/zendry/config.h"

namespace zendry::tray::confedit {
namespace {

namespace svc = ::zendry::zendry;

// What the service reads from a file text.
svc::Config Read(const std::string& text) {
  // On a parse or decode failure the test is marked failed, but a default or partly filled Config
  // is still returned, so the caller's checks go on and report too.
  svc::Config c;
  auto parsed = config::Parse(config::TrimComments(text));
  EXPECT_FALSE(parsed.err) << parsed.err.Text() << "\n" << text;
  if (!parsed.err) {
    EXPECT_FALSE(svc::DecodeJson(parsed.json, c, "")) << text;
  }
  return c;
}

// Only the first occurrence is replaced. If `from` is absent the test fails and `s` comes back
// unchanged, so the later whole-text comparison fails as well.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A destination folder must be absolute, which on Windows takes a drive.
const std::string kDrive = env::RootLength("C:/x") > 0 ? "C:" : "";
const std::string kBackup = kDrive + "/x/backup";

// Two tasks, hand-added keys, comments, a folder destination with its own
// settings, in a hand-made layout.
const std::string kRich =
    "# my sync set-up\n"
    "{\n"
    "  \"tasks\": [\n"
    "    {\"src\": \"/home/ann/photos\", \"dest\": \"" + kBackup + "\", \"deletable\": 1, \"syncdur\": 3},  # nightly\n"
    "    {\"src\": \"/home/ann/docs\", \"dest\": \"vorna:bucket=docs\", \"deletable\": 0, \"syncdur\": 60}\n"
    "  ],\n"
    "  \"access_key\": \"AK1\",\n"
    "  \"secret_key\": \"SK1\",\n"
    "  \"up_host\": \"http://127.0.0.1:9100\",\n"
    "  \"rs_host\": \"http://127.0.0.1:9101\"\n"
    "}\n";

// kRich's first task has a folder destination, so Bucket and KeyPrefix are empty and destFolder is
// the destination exactly as written.
TEST(ConfEdit, InspectShowsTheFirstTaskAndWhatItsDestinationIs) {
  View v = Inspect(kRich);
  EXPECT_FALSE(v.broken) << v.problem;
  EXPECT_EQ(v.fields, (Fields{"AK1", "SK1", "/home/ann/photos", "", ""}));
  EXPECT_EQ(v.dest, DestKind::kFolder);
  EXPECT_EQ(v.destFolder, kBackup);

  struct Case {
    std::string dest;
    DestKind kind;
    const char* bucket;
    const char* prefix;
  };
  // The escaped prefix "p%2F" shows as "p/". A ";" gives kSeveral before the scheme is looked at.
  // A cloud address that fails to parse ("%zz") gives kOther, and an empty destination gives
  // kNone.
  const Case cases[] = {
      {"vorna:bucket=b&key_prefix=p%2F&threshold=5", DestKind::kBucket, "b", "p/"},
      {"local:" + kDrive + "/x/y", DestKind::kFolder, "", ""},
      {"ftp://u:pw@host/dir", DestKind::kFtp, "", ""},
      {"vorna:bucket=a;" + kDrive + "/x/y", DestKind::kSeveral, "", ""},
      {"vorna:bucket=%zz", DestKind::kOther, "", ""},
      {"", DestKind::kNone, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    View cv = Inspect("{\"tasks\": [{\"src\": \"/s\", \"dest\": \"" + std::string(c.dest) + "\"}]}");
    EXPECT_EQ(cv.dest, c.kind);
    EXPECT_EQ(cv.fields.Bucket, c.bucket);
    EXPECT_EQ(cv.fields.KeyPrefix, c.prefix);
  }
  EXPECT_TRUE(Inspect(std::nullopt).missing);
}

TEST(ConfEdit, BrokenFilesAreNamedByPlaceNeverByTheirText) {
  struct Case {
    const char* name;
    std::string text;
    int line, column;       // 0: not a syntax error
    const char* mentions;   // in the problem text
  };
  const Case cases[] = {
        // The missing comma after the secret: the reader stops at the end of
      // the next key.
      {"missing comma", "{\n  \"access_key\": \"AK\",\n  \"secret_key\": \"TOPSECRET\"\n  \"up_host\": \"h\"\n}\n", 4, 11,
       "第 4 行第 11 列"},
      {"# inside a value cuts it", "{\"secret_key\": \"TOP#SECRET\"}", 1, 1, "第 1 行"},
      {"wrong type", "{\"tasks\": [{\"src\": \"/s\", \"syncdur\": \"TOPSECRET\"}]}", 0, 0, "tasks[0].syncdur"},
      {"empty file", "", 1, 1, "第 1 行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    View v = Inspect(c.text);
    EXPECT_TRUE(v.broken);
    EXPECT_EQ(v.fields, Fields{});
    if (c.line > 0) {
      EXPECT_EQ(v.line, c.line);
      // The column is checked only for the multi-line case. In the "#" case the blanked comment
      // leaves an unterminated string, so only the line is pinned down.
      if (c.line == 4) {
        EXPECT_EQ(v.column, c.column);
      }
    }
    EXPECT_NE(v.problem.find(c.mentions), std::string::npos) << v.problem;
    // Each case hides "SECRET" in the part that fails, so a problem text that quoted the file
    // would contain it.
    EXPECT_EQ(v.problem.find("SECRET"), std::string::npos) << v.problem;
    // Apply must refuse a broken text whatever the edit, and its error text must not quote the
    // file either.
    EditResult r = Apply(c.text, {}, Fields{"a", "b", "c", "d", "e"});
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.err.Text().find("SECRET"), std::string::npos) << r.err.Text();
  }
}

TEST(ConfEdit, OKWithoutChangesKeepsEveryByte) {
  // The four texts cover a hand-made layout, the service's own Marshal layout of the same
  // settings, an empty object and a null task list. With shown equal to edited and all fields
  // empty, no change is made and no task is added.
  for (const std::string& text : {kRich, svc::Marshal(Read(kRich)), std::string("{}"), std::string("{\"tasks\": null}")}) {
    SCOPED_TRACE(text);
    const Fields shown = Inspect(text).fields;
    EditResult r = Apply(text, shown, shown);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.text, text);
  }
}

TEST(ConfEdit, OnlyTheChangedValuesAreRewritten) {
  const Fields shown = Inspect(kRich).fields;
  struct Case {
    const char* name;
    Fields edited;
    std::string want;  // the whole new text
  };
  // Builds an edited copy of the shown fields with just one setter applied.
  auto with = [&](auto set) {
    Fields f = shown;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"secret key", with([](Fields& f) { f.SecretKey = "NEW"; }),
       Replace(kRich, "\"secret_key\": \"SK1\"", "\"secret_key\": \"NEW\"")},
      {"folder", with([](Fields& f) { f.SyncDir = "/srv/p"; }),
       Replace(kRich, "\"src\": \"/home/ann/photos\"", "\"src\": \"/srv/p\"")},
      // A folder destination becomes a bucket only when the bucket fields
      // change; its deletable and syncdur stay.
      {"bucket on a folder destination", with([](Fields& f) { f.Bucket = "pics"; }),
       Replace(kRich, "\"dest\": \"" + kBackup + "\"", "\"dest\": \"vorna:bucket=pics\"")},
      {"characters that need escaping", with([](Fields& f) { f.AccessKey = "a#b\"c&d"; }),
       Replace(kRich, "\"access_key\": \"AK1\"", "\"access_key\": \"a\\u0023b\\\"c\\u0026d\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditResult r = Apply(kRich, shown, c.edited);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.text, c.want);
    // And the service reads what the dialog holds.
    svc::Config back = Read(r.text);
    EXPECT_EQ(back.AccessKey, c.edited.AccessKey);
    ASSERT_EQ(back.Tasks.size(), 2u);
    EXPECT_EQ(back.Tasks[0]->Src, c.edited.SyncDir);
    EXPECT_EQ(back.Tasks[0]->Deletable, 1);
    EXPECT_EQ(back.Tasks[0]->SyncDuration, 3);
    EXPECT_EQ(back.UpHost, "http://127.0.0.1:9100");
  }
}

TEST(ConfEdit, ACloudDestinationKeepsItsOtherSettings) {
  // Only key_prefix differs, so the bucket and threshold stay as written and "new/" is written
  // back escaped as "new%2F".
  const std::string text = "{\"tasks\": [{\"src\": \"/s\", \"dest\": \"vorna:bucket=b&key_prefix=old&threshold=5\"}]}";
  Fields shown = Inspect(text).fields;
  Fields edited = shown;
  edited.KeyPrefix = "new/";
  EditResult r = Apply(text, shown, edited);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Read(r.text).Tasks[0]->Dest, "vorna:bucket=b&key_prefix=new%2F&threshold=5");
}

TEST(ConfEdit, MissingKeysAndTasksAreAddedInTheFilesLayout) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Fields edited{"AK", "SK", "/s", "b", ""};
  // For "{}" there is no layout to copy, so the added members are joined by ", ". In the CRLF case
  // each member is followed by "," and the gap from the line break on, and the comment after "{"
  // stays. "Access_Key" matches regardless of letter case and is replaced where it stands, while
  // the null tasks value is replaced by the new array.
  const Case cases[] = {
      {"empty object", "{}",
       "{\"access_key\": \"AK\", \"secret_key\": \"SK\", \"tasks\": [{\"src\": \"/s\", \"dest\": \"vorna:bucket=b\", "
       "\"deletable\": 0, \"syncdur\": 0}]}"},
      {"indented, with a comment", "{ # mine\r\n  \"debug_level\": 1\r\n}",
       "{ # mine\r\n  \"access_key\": \"AK\",\r\n  \"secret_key\": \"SK\",\r\n  \"tasks\": [{\"src\": \"/s\", \"dest\": "
       "\"vorna:bucket=b\", \"deletable\": 0, \"syncdur\": 0}],\r\n  \"debug_level\": 1\r\n}"},
      {"tasks null", "{\"Access_Key\": \"old\", \"tasks\": null}",
       "{\"secret_key\": \"SK\", \"Access_Key\": \"AK\", \"tasks\": [{\"src\": \"/s\", \"dest\": \"vorna:bucket=b\", "
       "\"deletable\": 0, \"syncdur\": 0}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditResult r = Apply(c.text, Inspect(c.text).fields, edited);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.text, c.want);
  }
  // A first task without a destination gets one only for a bucket.
  const std::string noDest = "{\"tasks\": [{\"src\": \"/s\"}]}";
  Fields shown = Inspect(noDest).fields;
  Fields e = shown;
  e.Bucket = "b";
  EditResult r = Apply(noDest, shown, e);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "{\"tasks\": [{\"dest\": \"vorna:bucket=b\", \"src\": \"/s\"}]}");
}

TEST(ConfEdit, ANewFileReadsBackAsTheDialogsValues) {
  // "S#K" checks that "#" is escaped so it cannot start a comment, and "/home/a b" checks that a
  // space survives. Inspect must then give back all five values, including the bucket and the
  // prefix.
  const Fields f{"AK", "S#K", "/home/a b", "bk", "pre/"};
  const std::string text = NewFile(f);
  svc::Config c = Read(text);
  EXPECT_EQ(c.AccessKey, "AK");
  EXPECT_EQ(c.SecretKey, "S#K");
  ASSERT_EQ(c.Tasks.size(), 1u);
  EXPECT_EQ(c.Tasks[0]->Src, "/home/a b");
  EXPECT_EQ(Inspect(text).fields, f);
}

}  // namespace
}  // namespace zendry::tray::confedit
