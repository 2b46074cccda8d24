/*
 * Tests that Marshal writes the exact bytes of the file format, that Quote escapes like the file
 * format, and that config::LoadFile reads Marshal's output back unchanged and refuses bad values
 * with errors that name the field. crlf lets expectations be written with plain "\n". kDrive puts
 * a drive in front of destination folders where the platform needs one to make a path absolute, so
 * the destination check passes on every platform.
 */
#include "service/zendry/config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env/path.h"
#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

// A destination folder must be absolute, which on Windows takes a drive.
const std::string kDrive = env::RootLength("C:/x") > 0 ? "C:" : "";


std::string crlf(std::string s) {
  // "\n" in the expectations below stands for the file's line break.
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\n\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(Marshal, WritesTheExactLayout) {
  Config c;
  c.Tasks.push_back(std::make_shared<SyncTask>(SyncTask{"/home/a/docs", "vorna:bucket=b&key_prefix=p", 1, 60}));
  // A negative syncdur is written as is: Marshal checks no ranges.
  c.Tasks.push_back(std::make_shared<SyncTask>(SyncTask{"local:base=%2Fx", "/mirror", 0, -3}));
  c.AccessKey = "ak";
  c.SecretKey = "s<k>\"\\";
  c.ReportMode = 1;
  c.DebugLevel = 2;
  const std::string want = crlf(
      "{\n"
      "    \"tasks\": [\n"
      "        {\n"
      "            \"src\": \"/home/a/docs\",\n"
      "            \"dest\": \"vorna:bucket=b\\u0026key_prefix=p\",\n"
      "            \"deletable\": 1,\n"
      "            \"syncdur\": 60\n"
      "        },\n"
      "        {\n"
      "            \"src\": \"local:base=%2Fx\",\n"
      "            \"dest\": \"/mirror\",\n"
      "            \"deletable\": 0,\n"
      "            \"syncdur\": -3\n"
      "        }\n"
      "    ],\n"
      "    \"access_key\": \"ak\",\n"
      "    \"secret_key\": \"s\\u003ck\\u003e\\\"\\\\\",\n"
      "    \"report_mode\": 1,\n"
      "    \"debug_level\": 2\n"
      "}");
  EXPECT_EQ(Marshal(c), want);
}

TEST(Marshal, EmptyConfigAndOptionalHosts) {
  Config c;
  // An empty Config still writes both keys as "" and both numbers as 0, with tasks written as
  // null.
  EXPECT_EQ(Marshal(c), crlf("{\n    \"tasks\": null,\n    \"access_key\": \"\",\n    \"secret_key\": \"\",\n"
                             "    \"report_mode\": 0,\n    \"debug_level\": 0\n}"));
  c.RsHost = "http://127.0.0.1:9/";
  c.UpHost = "http://127.0.0.1:8";
  c.CAFile = "/etc/company/ca.pem";
  std::string got = Marshal(c);
  // The keys come out in the fixed order up_host, rs_host, ca_file, whatever order the fields were
  // set in, and ca_file, the last key, has no trailing comma.
  EXPECT_NE(got.find(crlf("\"debug_level\": 0,\n    \"up_host\": \"http://127.0.0.1:8\",\n"
                          "    \"rs_host\": \"http://127.0.0.1:9/\",\n"
                          "    \"ca_file\": \"/etc/company/ca.pem\"\n}")),
            std::string::npos)
      << got;
}

TEST(Quote, EscapesLikeTheFileFormat) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"html characters", "<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"comment character", "a#b", "\"a\\u0023b\""},
      {"named controls", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other controls", std::string("\x01\x1f\x08", 3), "\"\\u0001\\u001f\\u0008\""},
      {"utf-8 kept", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"invalid bytes", "a\xff\xc3", "\"a\\ufffd\\ufffd\""},
      {"surrogate encoded", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(LoadConfig, ReadsWhatMarshalWritesAndCommentedFiles) {
  testutil::TempDir tmp;
  Config c;
  c.Tasks.push_back(std::make_shared<SyncTask>(SyncTask{"/s#1", "vorna:bucket=b&key_prefix=p<>", 1, 5}));
  c.AccessKey = "a";
  c.SecretKey = "b#c\"d\\e";
  // The fifth member sets MaxWait to 30, and Transfers is set on the line below.
  c.Tasks.push_back(std::make_shared<SyncTask>(SyncTask{"/busy", kDrive + "/b", 0, 0, 30}));
  c.Tasks.back()->Transfers = 8;
  // The sixth member sets FullScanInterval to 600 while MaxWait stays 0.
  c.Tasks.push_back(std::make_shared<SyncTask>(SyncTask{"/big", kDrive + "/c", 0, 0, 0, 600}));
  c.Tasks[0]->MaxDelete = -1;
  c.ReportMode = 2;
  c.DebugLevel = 1;
  c.UpHost = "http://u";
  c.CAFile = "/ca#1.pem";
  c.StallTimeout = 20;
  c.MinRate = 4096;
  testutil::WriteFile(tmp.Sub("zendry.conf"), Marshal(c));
  Config got;
  Error err = config::LoadFile(got, tmp.Sub("zendry.conf"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(got.Tasks.size(), 3u);
  EXPECT_EQ(got.Tasks[1]->MaxWait, 30);
  EXPECT_EQ(got.Tasks[1]->Transfers, 8);
  EXPECT_EQ(got.Tasks[0]->Transfers, 0);
  // The indent is twelve spaces at depth 3, and no full_scan_interval key sits between maxwait and
  // transfers, because this task leaves it at 0.
  EXPECT_NE(Marshal(c).find("\"syncdur\": 0,\n\r\n            \"maxwait\": 30,\n\r\n            \"transfers\": 8\n"),
            std::string::npos);
  EXPECT_EQ(got.Tasks[2]->FullScanInterval, 600);
  EXPECT_EQ(got.Tasks[1]->FullScanInterval, 0);
  EXPECT_NE(Marshal(c).find("\"syncdur\": 0,\n\r\n            \"full_scan_interval\": 600\n"),
            std::string::npos);
  // find equals rfind only when the key occurs at most once in the whole file, which proves that
  // tasks leaving the field at 0 omit it.
  EXPECT_EQ(Marshal(c).find("full_scan_interval"), Marshal(c).rfind("full_scan_interval"))
      << "written only when set";
  EXPECT_EQ(Marshal(c).find("maxwait"), Marshal(c).rfind("maxwait")) << "written only when set";
  EXPECT_NE(Marshal(c).find("\"syncdur\": 5,\n\r\n            \"max_delete\": -1\n"), std::string::npos);
  EXPECT_EQ(Marshal(c).find("max_delete"), Marshal(c).rfind("max_delete")) << "written only when set";
  EXPECT_EQ(got.Tasks[0]->MaxDelete, -1);
  EXPECT_FALSE(got.Tasks[1]->MaxDelete);
  EXPECT_EQ(Marshal(c).find("transfers"), Marshal(c).rfind("transfers")) << "written only when set";
  EXPECT_EQ(got.Tasks[0]->Dest, "vorna:bucket=b&key_prefix=p<>");
  EXPECT_EQ(got.Tasks[0]->SyncDuration, 5);
  EXPECT_EQ(got.Tasks[0]->Src, "/s#1");
  EXPECT_EQ(got.SecretKey, "b#c\"d\\e");
  EXPECT_EQ(got.UpHost, "http://u");
  EXPECT_EQ(got.CAFile, "/ca#1.pem");
  EXPECT_EQ(got.StallTimeout, 20);
  EXPECT_EQ(got.MinRate, 4096);
  EXPECT_EQ(got.RequestTimeout, 0);
  // The three limits keep their fixed order. request_timeout is 0 and absent, so ca_file is
  // followed directly by stall_timeout.
  EXPECT_NE(Marshal(c).find("\"ca_file\": \"/ca\\u00231.pem\",\n\r\n    \"stall_timeout\": 20,\n\r\n    \"min_rate\": 4096\n"),
            std::string::npos)
      << Marshal(c);
  EXPECT_EQ(Marshal(c).find("request_timeout"), std::string::npos) << "written only when set";
  // Byte-for-byte equality after a load shows that no field is lost or changed in the round trip.
  EXPECT_EQ(Marshal(got), Marshal(c));

  // A hand-written file: comment lines and a trailing "# seconds" are cut off, "ACCESS_KEY" still
  // fills AccessKey, an unknown key is accepted, and an absent deletable stays 0.
  testutil::WriteFile(tmp.Sub("hand.conf"),
                      "# written by hand\n"
                      "{\n"
                      "  \"tasks\": [ {\"src\": \"/a\", \"dest\": \"" + kDrive + "/b\", \"syncdur\": 3 # seconds\n"
                      "  } ],\n"
                      "  \"ACCESS_KEY\": \"x\", \"unknown\": true\n"
                      "}\n");
  Config hand;
  err = config::LoadFile(hand, tmp.Sub("hand.conf"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(hand.Tasks.size(), 1u);
  EXPECT_EQ(hand.Tasks[0]->SyncDuration, 3);
  EXPECT_EQ(hand.Tasks[0]->Deletable, 0);
  EXPECT_EQ(hand.AccessKey, "x");
}

TEST(LoadConfig, WrongTypesNameTheField) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  };
  // Each expected message names the full path, including the list index, as in "tasks[1].syncdur".
  // Range errors carry the message from decodeMaxDelete or decodeLimit.
  const Case cases[] = {
      {"tasks not a list", "{\"tasks\": {}}", "field tasks of type list of tasks"},
      {"null task", "{\"tasks\": [null]}", "field tasks[0] of type object"},
      {"string syncdur", "{\"tasks\": [{}, {\"syncdur\": \"5\"}]}", "field tasks[1].syncdur of type int32"},
      {"number key", "{\"secret_key\": 5}", "field secret_key of type string"},
      {"bool report mode", "{\"report_mode\": true}", "field report_mode of type int32"},
      {"fractional max_delete", "{\"tasks\": [{\"max_delete\": 2.5}]}", "field tasks[0].max_delete of type int32"},
      {"string max_delete", "{\"tasks\": [{\"max_delete\": \"2\"}]}", "field tasks[0].max_delete of type int32"},
      {"max_delete below -1", "{\"tasks\": [{}, {\"max_delete\": -2}]}",
       "field tasks[1].max_delete: must be -1 (no limit) or a number of deletes, 0 or more"},
      {"negative stall_timeout", "{\"stall_timeout\": -1}",
       "field stall_timeout: must be a number of seconds, or 0 for the default"},
      {"negative request_timeout", "{\"request_timeout\": -30}", "field request_timeout: must be a number of seconds"},
      {"min_rate with a unit", "{\"min_rate\": \"16k\"}", "field min_rate of type int32"},
      {"negative min_rate", "{\"min_rate\": -5}", "field min_rate: must be a number of bytes a second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(tmp.Sub("z.conf"), c.file);
    Config got;
    Error err = config::LoadFile(got, tmp.Sub("z.conf"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
}

// A folder destination must be absolute: a relative one would land in the
// service's working folder, and is most often the tail of a name with ";"
// that the list split in two. The ";" of a name is written %3B in a
// "local:" address, which is never split.
TEST(LoadConfig, DestinationFoldersMustBeAbsolute) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    std::string dest;  // as JSON text
    const char* want;  // "" when it loads
  };
  // "vorna:bucket=b;mirror" fails only on "mirror". Its first part has a scheme other than local,
  // so it is skipped, as both parts of "bucket and FTP" are.
  const Case cases[] = {
      {"a name with ;", "\"" + kDrive + "/data/semi;colon\"", R"(field tasks[1].dest: the folder "colon" is not an absolute path)"},
      {"relative folder", R"("backup")", R"(field tasks[1].dest: the folder "backup")"},
      {"relative local base", R"("local:base=sub%2Fdir")", R"(field tasks[1].dest: the folder "sub/dir")"},
      {"relative part after a bucket", R"("vorna:bucket=b;mirror")", R"(the folder "mirror")"},
      {"escaped ;", "\"local:base=" + kDrive + "%2Fdata%2Fsemi%3Bcolon\"", ""},
      {"escaped ; with plain slashes", "\"local:base=" + kDrive + "/data/semi%3Bcolon&symlink=skip\"", ""},
      {"two absolute folders", "\"" + kDrive + "/a;" + kDrive + "/b\"", ""},
      {"bucket and FTP", R"("vorna:bucket=b&key_prefix=p;ftp://u@h/dir")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first task is always valid, so each failing destination is tasks[1], which the messages
    // check.
    testutil::WriteFile(tmp.Sub("z.conf"), R"({"tasks": [{"dest": ")" + kDrive + R"(/ok"}, {"dest": )" + c.dest +
                                               "}]}");
    Config got;
    Error err = config::LoadFile(got, tmp.Sub("z.conf"));
    if (*c.want == '\0') {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(got.Tasks.size(), 2u);
      // A destination that loads is kept exactly as written, with %3B left encoded.
      EXPECT_EQ("\"" + got.Tasks[1]->Dest + "\"", c.dest) << "kept as written";
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
      // Every refusal names the %3B escape, whether or not the destination held a ";".
      EXPECT_NE(err.Text().find("%3B"), std::string::npos) << "the escape is named: " << err.Text();
    }
  }
}

}  // namespace
}  // namespace zendry::zendry
