/*
 * Checks the registry both ways: each registered text gives back its shared sentinel, the same
 * value on every call, and any other text, even one differing only in case, spacing or a trailing
 * space, gives a new unregistered error each time.
 */
#include "pexo/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/io/io.h"

namespace zendry::pexo::errors {
namespace {

TEST(Registry, KnownTextsGiveTheSharedValue) {
  struct Case {
    const char* text;
    Error want;
  };
  const Case cases[] = {
      {"EOF", io::ErrEOF},
      {"unexpected EOF", io::ErrUnexpectedEOF},
      {"short write", io::ErrShortWrite},
      {"short buffer", io::ErrShortBuffer},
      {"io: read/write on closed pipe", io::ErrClosedPipe},
      {"unmatched checksum", ErrUnmatchedChecksum},
      {"Permission denied", Error::Sys(EACCES)},
      {"File exists", Error::Sys(EEXIST)},
      {"No such file or directory", Error::Sys(ENOENT)},
      {"Invalid argument", Error::Sys(EINVAL)},
      {"Not a directory", Error::Sys(ENOTDIR)},
      {"Too many open files in system", Error::Sys(ENFILE)},
      {"Input/output error", Error::Sys(EIO)},
      {"No space left on device", Error::Sys(ENOSPC)},
  };
  // Pins the table to exactly these fourteen entries, so an error added to or dropped from it must
  // be added or dropped here too.
  EXPECT_EQ(g_errtbl().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Error got = New(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.Text(), c.text);
    // Comparing Get() across two calls checks that New hands back the stored value itself, not
    // merely an error with equal text.
    EXPECT_EQ(New(c.text).Get(), got.Get());  // the very same value each time
  }
}

TEST(Registry, OtherTextsGiveDistinctNewErrors) {
  // The empty text is among them and must not be found in the table.
  for (const char* text : {"Put a.txt failed", "eof", "EOF ", "", "unmatched  checksum"}) {
    SCOPED_TRACE(text);
    const Error a = New(text);
    const Error b = New(text);
    EXPECT_EQ(a.Text(), text);
    // Equal texts yet unequal errors: each New on an unregistered text gives a distinct value.
    EXPECT_NE(a, b);
    EXPECT_EQ(g_errtbl().count(text), 0u);
  }
}

}  // namespace
}  // namespace zendry::pexo::errors
