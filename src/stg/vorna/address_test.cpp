/*
 * Tests the vorna address in three ways. Each Encode case must also parse back to the same record.
 * Parse is fed unknown and repeated keys. Each kind of failure must come back as an EINVAL, bare
 * or wrapped with its logged chain.
 */
#include "stg/vorna/address.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errors/errors.h"

namespace zendry::vorna {
namespace {

TEST(VornaAddress, Encode) {
  struct Case {
    const char* name;
    ConfigEx cfg;
    std::string want;
  };
  // Each expected text is checked both ways: Encode must produce it, and Parse must read it back
  // into an equal record. So escaping and the omission of empty fields must both be reversible.
  const Case cases[] = {
      {"bucket only", {.Bucket = "b"}, "vorna:bucket=b"},
      {"empty bucket still written", {}, "vorna:bucket="},
      {"prefix escaped", {.Bucket = "b", .KeyPrefix = "p/"}, "vorna:bucket=b&key_prefix=p%2F"},
      {"every key, sorted",
       {.AccessKey = "AK", .SecretKey = "S/K=", .Bucket = "b", .AsyncOps = "avthumb/mp4",
        .Threshold = 4194304, .KeyPrefix = "home/"},
       "vorna:access_key=AK&async_ops=avthumb%2Fmp4&bucket=b&key_prefix=home%2F&secret_key=S%2FK%"
       "3D&threshold=4194304"},
      {"negative threshold", {.Bucket = "b", .Threshold = -1}, "vorna:bucket=b&threshold=-1"},
      {"space and unicode", {.Bucket = "my b", .KeyPrefix = "é~"},
       "vorna:bucket=my+b&key_prefix=%C3%A9~"},
  };
  // SCOPED_TRACE names the failing case; ASSERT stops a case whose text does not parse before its
  // record is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cfg.Encode(), c.want);
    ConfigExResult back = Parse(c.want);
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.cfg, c.cfg);
  }
}

TEST(VornaAddress, Parse) {
  // Keys are given out of order and with extras ("unknown", "Bucket"); either way, bucket keeps
  // "photos".
  ConfigExResult r = Parse("vorna:bucket=photos&key_prefix=home%2F&access_key=A&secret_key=S&"
                           "threshold=1048576&async_ops=x&unknown=1&Bucket=other");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.cfg, (ConfigEx{.AccessKey = "A", .SecretKey = "S", .Bucket = "photos",
                             .AsyncOps = "x", .Threshold = 1048576, .KeyPrefix = "home/"}));
  // Unknown keys are never written back.
  EXPECT_EQ(r.cfg.Encode(),
            "vorna:access_key=A&async_ops=x&bucket=photos&key_prefix=home%2F&secret_key=S&"
            "threshold=1048576");

  // An empty query is no error and yields an all-empty record, though that record encodes back as
  // "vorna:bucket=".
  r = Parse("vorna:");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.cfg, ConfigEx{});
  // Keys appended by the service after a configured address: the first value wins.
  r = Parse("vorna:bucket=b&access_key=one&access_key=two");
  EXPECT_EQ(r.cfg.AccessKey, "one");
}

TEST(VornaAddress, Errors) {
  // None of these starts with exactly "vorna:": a wrong case, another scheme, the colon missing,
  // or no scheme at all.
  for (const char* text : {"", "Vorna:bucket=b", "local:bucket=b", "vorna", "/data"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text).err, Error::Sys(EINVAL));
  }

  // "%zz" is no hex escape, so the query split fails and the error wraps the parser's message.
  ConfigExResult r = Parse("vorna:bucket=b&key_prefix=%zz");
  auto* link = r.err.As<errors::ErrorInfo>();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Err, Error::Sys(EINVAL));
  // LogMessage gives the top message, then one " ==> " line for each link of the chain down to the
  // innermost error.
  EXPECT_EQ(link->LogMessage(),
            "url.ParseQuery failed:\n ==> Invalid argument ~ url.ParseQuery failed\n"
            " ==> invalid URL escape \"%zz\"");

  // "4M" is no integer, so decoding the threshold field fails, and the record comes back empty.
  r = Parse("vorna:bucket=b&threshold=4M");
  link = r.err.As<errors::ErrorInfo>();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Err, Error::Sys(EINVAL));
  EXPECT_EQ(link->LogMessage(),
            "formutil.Parse failed:\n ==> Invalid argument ~ formutil.Parse failed\n"
            " ==> strconv.ParseInt: parsing \"4M\": invalid syntax ~ formutil.ParseValue: parse "
            "struct field - Threshold\n"
            " ==> strconv.ParseInt: parsing \"4M\": invalid syntax");
  EXPECT_EQ(r.cfg, ConfigEx{});
}

}  // namespace
}  // namespace zendry::vorna
