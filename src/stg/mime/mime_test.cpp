/*
 * Tests the extension lookup, the extension extraction and the shape of the generated table. The
 * table test checks the invariants the lookup relies on: a leading dot, no ASCII capitals and
 * strictly increasing byte order.
 */
#include "stg/mime/mime.h"

#include <gtest/gtest.h>

#include <cstring>

#include "stg/mime/mime_table.h"

namespace zendry::mime {
namespace {

TEST(Mime, ContentType) {
  struct Case {
    const char* ext;
    const char* want;
  };
  // ".JPG" and "jpg" miss because the lookup neither folds case nor adds the dot; the last two
  // rows check the "" result for unknown keys.
  const Case cases[] = {
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".txt", "text/plain"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg3"},
      {".zip", "application/zip"},
      {".pdf", "application/pdf"},
      {".json", "application/json"},
      {".apk", "application/vnd.android.package-archive"},
      {".exe", "application/x-msdownload"},
      {".123", "application/vnd.lotus-1-2-3"},
      {".%", "application/x-trash"},
      {".~", "application/x-trash"},
      {".ipa", "application/octet-stream"},
      {".ogg", "application/ogg"},
      {".JPG", ""},  // callers lower-case first
      {"jpg", ""},
      {"", ""},
      {".no-such-extension", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(ContentType(c.ext), c.want);
  }
}

TEST(Mime, Ext) {
  struct Case {
    const char* key;
    const char* want;
  };
  // "a.tar.GZ" keeps only the last extension, lowered. "trailing." yields "." alone because the
  // extension runs from the last dot to the end.
  const Case cases[] = {
      {"photo.JPG", ".jpg"}, {"README", ""},         {"a.tar.GZ", ".gz"},
      {"dir.v2/README", ""}, {"dir/.bashrc", ".bashrc"}, {"trailing.", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Ext(c.key), c.want);
  }
}

// strcmp strictly below zero between neighbours also rules out duplicate extensions, and the count
// above 1000 guards against an empty or cut-short table.
TEST(Mime, TableIsSortedLowerCaseAndGeneral) {
  EXPECT_GT(kMimeRowCount, 1000u);
  for (size_t i = 0; i < kMimeRowCount; ++i) {
    const char* ext = kMimeRows[i].ext;
    SCOPED_TRACE(ext);
    EXPECT_EQ(ext[0], '.');
    for (const char* p = ext; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z');
    if (i > 0) { EXPECT_LT(std::strcmp(kMimeRows[i - 1].ext, ext), 0); }
  }
}

}  // namespace
}  // namespace zendry::mime
