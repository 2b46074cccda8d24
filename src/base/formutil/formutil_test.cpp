/*
 * Tests the decoder that fills a settings record from a form. Each record lists its fields through
 * a static Fields(), giving each field a name, a member pointer and a tag text. ParseQuery turns a
 * query text into a Form, and Parse fills the record by the keys of the "json" tags. The cases
 * cover filling by key, resetting absent keys unless they are marked "default", conversion errors
 * and their detail texts, stopping at the first failed field, declaration and caller errors, and
 * the tag helpers parseTag and TagLookup.
 */
#include "base/formutil/formutil.h"

#include <gtest/gtest.h>

namespace zendry::formutil {
namespace {

// A record that exercises each tag option: "omitempty", "has" (which drives HasThreshold), one key
// "a" shared by a scalar and a list, "default", an optional field and untagged fields.
struct Settings {
  std::string Name;
  int64_t Threshold = 0;
  int Small = 0;
  std::vector<int> List;
  strconv::Bytes Raw;
  bool Flag = false;
  std::string Kept = "keep";
  std::optional<int> Maybe;
  int Untagged = 9;  // no tag at all: never touched
  // Parse sets this from whether "threshold" is present, because Threshold carries "has": it is
  // true in FillsFieldsByKey and reset to false when the key is absent.
  bool HasThreshold = false;

  // A function-local static, so the field list is built on the first call and every parse reuses
  // it.
  static const FieldList<Settings>& Fields() {
    static const FieldList<Settings> fields = {
        {"Name", &Settings::Name, R"(json:"name,omitempty" xml:"n")"},
        {"Threshold", &Settings::Threshold, R"(json:"threshold,has")"},
        {"Small", &Settings::Small, R"(json:"a")"},
        {"List", &Settings::List, R"(json:"a")"},
        {"Raw", &Settings::Raw, R"(json:"raw")"},
        {"Flag", &Settings::Flag, R"(json:"flag")"},
        {"Kept", &Settings::Kept, R"(json:"kept,default")"},
        {"Maybe", &Settings::Maybe, R"(json:"maybe")"},
        {"Untagged", &Settings::Untagged},
        {"HasThreshold", &Settings::HasThreshold},
    };
    return fields;
  }
};

// Records a ParseQuery failure without stopping the test, then hands back the form.
Form Q(std::string_view text) {
  ParseQueryResult r = ParseQuery(text);
  EXPECT_FALSE(r.err);
  return r.form;
}

TEST(Formutil, FillsFieldsByKey) {
  Settings s;
  // "other" matches no field, and "Threshold" differs in case from "threshold", so neither changes
  // the result; "n+1" decodes to "n 1" because a plus is a space, and 99999999999 fits Threshold's
  // 64 bits.
  ASSERT_FALSE(Parse(&s, Q("name=n+1&threshold=99999999999&a=1&a=2&raw=0&raw=255&flag=true&maybe=4&"
                           "other=x&Threshold=5")));
  EXPECT_EQ(s.Name, "n 1");
  EXPECT_EQ(s.Threshold, 99999999999);
  EXPECT_TRUE(s.HasThreshold);
  EXPECT_EQ(s.Small, 1);  // later values ignored
  // The list takes every value of the shared key "a", in order.
  EXPECT_EQ(s.List, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.Raw, (strconv::Bytes{0, 255}));
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Kept, "keep");  // absent, "default": left alone
  EXPECT_EQ(s.Maybe, 4);
  EXPECT_EQ(s.Untagged, 9);
}

TEST(Formutil, AbsentKeysResetToZeroUnlessDefault) {
  Settings s;
  s.Name = "x";
  s.Threshold = 4;
  s.HasThreshold = true;
  s.List = {7};
  s.Flag = true;
  s.Maybe = 1;
  s.Kept = "mine";
  // Keys are matched exactly: Threshold does not fill "threshold".
  ASSERT_FALSE(Parse(&s, Q("Threshold=5&kept=")));
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Threshold, 0);
  EXPECT_FALSE(s.HasThreshold);
  EXPECT_TRUE(s.List.empty());
  EXPECT_FALSE(s.Flag);
  EXPECT_FALSE(s.Maybe.has_value());
  EXPECT_EQ(s.Kept, "");  // present with the empty value
}

TEST(Formutil, PresentKeyWithoutValuesResets) {
  Settings s;
  s.Name = "x";
  s.Kept = "mine";
  // The keys are present but have no values, and both fields still reset, Kept included: presence,
  // not the value count, decides whether "default" protects a field.
  ASSERT_FALSE(Parse(&s, Form{{"name", {}}, {"kept", {}}}));
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Kept, "");
}

TEST(Formutil, ConversionErrors) {
  struct Case {
    const char* name;
    const char* query;
    std::string detail;  // ErrorDetail of the result
  };
  // Each detail holds the converter's text, then " ~ " and the field context, then a newline and
  // the converter's text again; a slice field's context adds the element index, so "Raw 1" points
  // at 256, the second value.
  const Case cases[] = {
      {"empty number", "a=",
       " ==> strconv.ParseInt: parsing \"\": invalid syntax ~ formutil.ParseValue: parse struct "
       "field - Small\n ==> strconv.ParseInt: parsing \"\": invalid syntax"},
      {"too wide for int", "a=99999999999",
       " ==> strconv.ParseInt: parsing \"99999999999\": value out of range ~ formutil.ParseValue: "
       "parse struct field - Small\n ==> strconv.ParseInt: parsing \"99999999999\": value out of "
       "range"},
      {"byte out of range", "raw=1&raw=256",
       " ==> strconv.ParseUint: parsing \"256\": value out of range ~ formutil.ParseValue: parse "
       "slice field - Raw 1\n ==> strconv.ParseUint: parsing \"256\": value out of range"},
      {"bad bool", "flag=yes",
       " ==> strconv.ParseBool: parsing \"yes\": invalid syntax ~ formutil.ParseValue: parse "
       "struct field - Flag\n ==> strconv.ParseBool: parsing \"yes\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // A fresh record per case, so an earlier failure cannot leave values behind.
    const Error err = Parse(&s, Q(c.query));
    ASSERT_TRUE(err);
    ASSERT_NE(err.As<errors::ErrorInfo>(), nullptr);
    EXPECT_EQ(err.As<errors::ErrorInfo>()->ErrorDetail(), c.detail);
  }
}

TEST(Formutil, FailedListKeepsItsOldValueAndStopsDecoding) {
  Settings s;
  s.List = {5};
  s.Flag = true;
  // "a" fills Small (1) first, then List fails at index 1; Flag after it is untouched.
  const Error err = Parse(&s, Q("name=x&a=1&a=z"));
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.Small, 1);
  // The failed list is not partly replaced: it keeps {5} rather than {1}.
  EXPECT_EQ(s.List, std::vector<int>{5});
  EXPECT_TRUE(s.Flag);
}

// "required" is no known tag option, so the declaration itself is rejected when Parse runs.
struct BadOption {
  int X = 0;
  static const FieldList<BadOption>& Fields() {
    static const FieldList<BadOption> fields = {{"X", &BadOption::X, R"(json:"x,required")"}};
    return fields;
  }
};
// It has only an xml tag, so the json category that Parse uses finds no tag for X.
struct OtherCategoryOnly {
  int X = 0;
  static const FieldList<OtherCategoryOnly>& Fields() {
    static const FieldList<OtherCategoryOnly> fields = {{"X", &OtherCategoryOnly::X, R"(xml:"x")"}};
    return fields;
  }
};
// "has" needs a bool field named HasX, and this one is int, so the declaration fails.
struct MissingHas {
  int X = 0;
  int HasX = 0;  // not bool
  static const FieldList<MissingHas>& Fields() {
    static const FieldList<MissingHas> fields = {{"X", &MissingHas::X, R"(json:"x,has")"},
                                                 {"HasX", &MissingHas::HasX}};
    return fields;
  }
};
// ",default" gives an empty key, and that matches the empty key of the query "=7".
struct EmptyKey {
  int X = 0;
  static const FieldList<EmptyKey>& Fields() {
    static const FieldList<EmptyKey> fields = {{"X", &EmptyKey::X, R"(json:",default")"}};
    return fields;
  }
};

TEST(Formutil, DeclarationAndCallerErrors) {
  BadOption bo;
  Error err = Parse(&bo, Q("x=1"));
  ASSERT_NE(err.As<errors::ErrorInfo>(), nullptr);
  EXPECT_EQ(err.As<errors::ErrorInfo>()->LogMessage(),
            "Parse failed:\n ==> Unknown tag option: required ~ Parse struct field: X\n"
            " ==> Unknown tag option: required");

  OtherCategoryOnly oc;
  err = Parse(&oc, Q("x=1"));
  EXPECT_EQ(err.As<errors::ErrorInfo>()->ErrorDetail(),
            " ==> Struct field has no tag ~ Parse struct field: X\n ==> Struct field has no tag");
  // The third argument picks the tag category, so "xml" finds the tag that Parse missed.
  EXPECT_FALSE(ParseValue(&oc, Q("x=3"), "xml"));
  EXPECT_EQ(oc.X, 3);

  MissingHas mh;
  err = Parse(&mh, Q("x=1"));
  EXPECT_EQ(err.Text(), "Struct filed `HasX` not found or not bool");
  // The "has" lookup failure comes back as the bare text, with no field context wrapped round it.
  EXPECT_EQ(err.As<errors::ErrorInfo>(), nullptr);  // a plain error

  EmptyKey ek;
  EXPECT_FALSE(Parse(&ek, Q("=7")));
  EXPECT_EQ(ek.X, 7);

  // A null record pointer and a pointer to a non-record give the same EINVAL detail.
  Settings* none = nullptr;
  err = Parse(none, Form{});
  EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, Error::Sys(EINVAL));
  EXPECT_EQ(err.As<errors::ErrorInfo>()->ErrorDetail(),
            " ==> Invalid argument ~ formutil.ParseValue: ret.type != struct\n");
  int notRecord = 0;
  err = Parse(&notRecord, Form{});
  EXPECT_EQ(err.As<errors::ErrorInfo>()->ErrorDetail(),
            " ==> Invalid argument ~ formutil.ParseValue: ret.type != struct\n");
  Settings byValue;
  // Passing the record by value instead of by pointer is rejected with "ret.type != pointer".
  err = ParseValue(byValue, Form{}, "json");
  EXPECT_EQ(err.As<errors::ErrorInfo>()->ErrorDetail(),
            " ==> Invalid argument ~ formutil.ParseValue: ret.type != pointer\n");
}

TEST(Formutil, ParseTagAndLookup) {
  // parseTag splits the key from the comma-separated options; "omitempty" is accepted here but
  // sets neither flag that is checked.
  ParseTagResult t = parseTag("threshold,default,has,omitempty");
  EXPECT_FALSE(t.err);
  EXPECT_EQ(t.key, "threshold");
  EXPECT_TRUE(t.opts.fdefault);
  EXPECT_TRUE(t.opts.fhas);
  t = parseTag("k");
  EXPECT_FALSE(t.opts.fdefault || t.opts.fhas);
  EXPECT_EQ(parseTag("").err.Text(), "Struct field has no tag");
  // A trailing comma yields an empty option, and that is rejected as unknown.
  EXPECT_EQ(parseTag("k,").err.Text(), "Unknown tag option: ");

  // TagLookup finds a key:"value" pair among space-separated pairs and tolerates runs of spaces; a
  // backslash-quote inside the value is unescaped; a missing key, an unclosed quote or a bare word
  // all give "".
  EXPECT_EQ(TagLookup(R"(json:"a,b" xml:"c")", "json"), "a,b");
  EXPECT_EQ(TagLookup(R"(json:"a,b"  xml:"c")", "xml"), "c");
  EXPECT_EQ(TagLookup(R"(json:"q\"x")", "json"), "q\"x");
  EXPECT_EQ(TagLookup(R"(xml:"c")", "json"), "");
  EXPECT_EQ(TagLookup(R"(json:"unclosed)", "json"), "");
  EXPECT_EQ(TagLookup("json", "json"), "");
}

}  // namespace
}  // namespace zendry::formutil
