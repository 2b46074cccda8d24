/*
 * Tests the configuration reader end to end. Each case writes a file into a temporary folder,
 * loads it into Rec through LoadFile, and checks either the decoded fields or a piece of the error
 * text. The cases with secret keys also check that nothing the file says appears in any error.
 */
#include "service/cc/config/config.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testutil/testutil.h"

namespace zendry::config {

// A small record with the usual field kinds.
struct Rec {
  std::string Name;
  // Defaults 7 and "keep" mark fields the file left untouched; Name starts empty.
  int32_t Count = 7;
  std::string Other = "keep";
};

Error DecodeJson(const Json& j, Rec& r, std::string_view where) {
  // The lambdas capture r by reference, so each decoder writes straight into the record; the table
  // lives only for this call.
  const Field fields[] = {
      {"name", [&](const Json& v, const std::string& w) { return DecodeString(v, r.Name, w); }},
      {"count", [&](const Json& v, const std::string& w) { return DecodeInt32(v, r.Count, w); }},
      {"other_key", [&](const Json& v, const std::string& w) { return DecodeString(v, r.Other, w); }},
  };
  return DecodeFields(j, fields, where);
}

namespace {

TEST(TrimComments, CutsEachLineAtItsFirstHash) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Each line loses its text from its first "#" on but keeps its "\n". A "\r" before the "#"
  // survives, and one after it is lost.
  const Case cases[] = {
      {"no comment", "{\"a\": 1}\n", "{\"a\": 1}\n"},
      {"comment after a value", "{\"syncdur\": 5 # five seconds\n}", "{\"syncdur\": 5 \n}"},
      {"whole-line comment", "# header\n{}\n", "\n{}\n"},
      {"hash inside a string", "{\"k\": \"a#b\"}", "{\"k\": \"a"},
      {"carriage returns kept", "{\r\n\"a\": 1 #x\r\n}", "{\r\n\"a\": 1 \n}"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimComments(c.in), c.want);
  }
}

TEST(LoadFile, DecodesCommentedJsonIntoTheRecord) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    const char* file;
    Rec want;
  };
  // Each case starts from a fresh Rec, so a wanted 7 or "keep" means the file gave that field no
  // value. In the case where two keys name one field, both "name" and "NAME" reach Name, and file
  // order makes "folded" win.
  const Case cases[] = {
      {"all keys", "# conf\n{\"name\": \"n\", \"count\": 3, \"other_key\": \"o\"} # end\n", {"n", 3, "o"}},
      {"missing keys stay", "{\"name\": \"only\"}", {"only", 7, "keep"}},
      {"case ignored when no exact key", "{\"NAME\": \"up\", \"Count\": 4}", {"up", 4, "keep"}},
      {"of two keys naming one field the later wins", "{\"name\": \"exact\", \"NAME\": \"folded\"}", {"folded", 7, "keep"}},
      {"unknown keys ignored", "{\"zzz\": [1, {\"a\": 2}], \"count\": -5}", {"", -5, "keep"}},
      {"null values leave fields", "{\"name\": null, \"count\": null}", {"", 7, "keep"}},
      {"null document", "null", {"", 7, "keep"}},
      {"CRLF lines", "{\r\n\"count\": 2,\r\n\"name\": \"w\"\r\n}", {"w", 2, "keep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.Sub("c.conf");
    testutil::WriteFile(path, c.file);
    Rec got;
    Error err = LoadFile(got, path);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Count, c.want.Count);
    EXPECT_EQ(got.Other, c.want.Other);
  }
}

TEST(LoadFile, BadInputGivesAClearError) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    const char* file;
    const char* wantInText;
  };
  // Each wanted text is a substring of the error. A "#" inside a string cuts it off before its
  // closing quote. 4294967296 is 2^32, beyond int32. An array is refused because Rec decodes only
  // an object.
  const Case cases[] = {
      {"not JSON", "this is not json", "parse error"},
      {"hash inside a string", "{\"name\": \"a#b\"}", "parse error"},
      {"string for a number", "{\"count\": \"3\"}", "cannot unmarshal string into field count of type int32"},
      {"fraction for an integer", "{\"count\": 1.5}", "cannot unmarshal number into field count"},
      {"number too large", "{\"count\": 4294967296}", "of type int32"},
      {"number for a string", "{\"name\": 12}", "cannot unmarshal number into field name of type string"},
      {"array document", "[1, 2]", "cannot unmarshal array into the configuration of type object"},
      {"empty file", "", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.Sub("bad.conf");
    testutil::WriteFile(path, c.file);
    Rec got;
    Error err = LoadFile(got, path);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.wantInText), std::string::npos) << err.Text();
  }
}

// Configuration files hold secret keys: an error names where the fault is,
// never what the file says there.
TEST(LoadFile, ErrorsGiveThePositionButNeverTheText) {
  testutil::TempDir tmp;
  const std::string withHash = "S3CR3T+&%#MARKER";
  // The same text without "#", so it survives TrimComments and reaches the parser and the
  // decoders.
  const std::string marker = "S3CR3T+&%MARKER";
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  };
  // With the hash, the second file line keeps only 18 characters and ends inside an open string,
  // so the parser stops at column 19.
  const Case cases[] = {
      {"hash in a secret cuts the string", "{\n\"name\": \"" + withHash + "\",\n\"count\": 1}",
       "parse error at line 2, column 19"},
      {"fault after the secret", "{\"name\": \"" + marker + "\"\n\n  \"count\": 1}",
       "parse error at line 3, column 9"},
      {"secret where a number belongs", "{\"count\": \"" + marker + "\"}",
       "cannot unmarshal string into field count"},
      {"numeric secret where a text belongs", "{\"name\": 987654321}",
       "cannot unmarshal number into field name"},
      {"truncated file", "{\"name\": \"" + std::string(marker, 0, 6), "parse error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.Sub("bad.conf");
    testutil::WriteFile(path, c.file);
    Rec got;
    Error err = LoadFile(got, path);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // Every piece of the secrets, the numeric one included, must be absent from each case's error
    // text.
    for (const char* piece : {"S3CR3T", "MARKER", "987654321"}) {
      EXPECT_EQ(err.Text().find(piece), std::string::npos) << err.Text();
    }
  }
}

TEST(LoadFile, RefusesHugeFiles) {
  testutil::TempDir tmp;
  Rec got;
  // The file is kMaxFileSize plus 12 bytes of JSON around the padding, just over the limit.
  testutil::WriteFile(tmp.Sub("huge.conf"), "{\"name\": \"" + std::string(kMaxFileSize, 'x') + "\"}");
  Error err = LoadFile(got, tmp.Sub("huge.conf"));
  EXPECT_EQ(err.Code(), EFBIG) << err.Text();
  // The read fails before any decoding, so the record is untouched.
  EXPECT_TRUE(got.Name.empty());
}

TEST(LoadFile, MissingFileGivesTheSystemErrorWithThePath) {
  testutil::TempDir tmp;
  Rec got;
  Error err = LoadFile(got, tmp.Sub("absent.conf"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), ENOENT);
  EXPECT_NE(err.Text().find("absent.conf"), std::string::npos) << err.Text();
  // Count keeps its default because nothing was decoded.
  EXPECT_EQ(got.Count, 7);
}

}  // namespace
}  // namespace zendry::config
