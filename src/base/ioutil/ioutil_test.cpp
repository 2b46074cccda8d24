/*
 * Tests ReadLines against a reader that hands out a few bytes per call, so line ends, CRs and
 * over-long lines fall across chunk boundaries, and ReadFileLines on files in a temporary folder.
 */
#include "base/ioutil/ioutil.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testutil/testutil.h"

namespace zendry::ioutil {
namespace {

// Hands out its data `step` bytes at a time, then `end`.
class StepReader : public io::Reader {
 public:
  StepReader(std::string data, size_t step, Error end = io::ErrEOF)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  // Once every byte is out it returns {0, end_} on each further call, so a case can end the stream
  // with ErrEOF or with a read error.
  io::ReadResult Read(char* buf, size_t len) override {
    if (pos_ >= data_.size()) return {0, end_};
    // Takes the least of the caller's room, the step and what is left: 4 bytes with step 3 come
    // out as 3, then 1.
    const size_t n = std::min({len, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
  Error end_;
};

TEST(ReadLines, SplitsLines) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string data;
    Lines want;
  };
  const Case cases[] = {
      {"empty stream", "", {}},
      {"one line with end", "a\n", {"a"}},
      {"last line without end", "a\nb", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"lone cr stays", "a\rb\n\r", {"a\rb", "\r"}},
      {"blank lines kept", "\n\n", {"", ""}},
      {"cr before cr lf", "a\r\r\n", {"a\r"}},
      {"bytes kept", std::string("\xef\xbb\xbf#x\0y\n", 8), {std::string("\xef\xbb\xbf#x\0y", 7)}},
  };
  for (const Case& c : cases) {
    // Step 1 splits every CR LF pair across calls, step 3 splits some, and 4096 hands over the
    // whole input at once; every step must give the same lines.
    for (size_t step : {1, 3, 4096}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      StepReader r(c.data, step);
      LinesResult res = ReadLines(r, 0);
      EXPECT_FALSE(res.err);
      EXPECT_EQ(res.lines, c.want);
    }
  }
}

TEST(ReadLines, LineLengthLimit) {
  struct Case {
    const char* name;
    std::string data;
    int lineLenMax;
    bool ok;
  };
  const std::string x4094(4094, 'x'), x4095(4095, 'x'), x4096(4096, 'x');
  // With the default 4096 a line and its line end may fill 4096 bytes: 4095 x and LF make 4096 and
  // pass, while 4095 x and CR already reach 4096 before the LF and fail.
  const Case cases[] = {
      {"4095 before lf", x4095 + "\n", 0, true},
      {"4096 before lf", x4096 + "\n", 0, false},
      {"4094 before cr lf", x4094 + "\r\n", 0, true},
      {"4095 before cr lf", x4095 + "\r\n", 0, false},
      {"4095 at end", "a\n" + x4095, 0, true},
      {"4096 at end", "a\n" + x4096, 0, false},
      {"negative size means 4096", x4096, -3, false},
      {"small sizes become 16", std::string(15, 'y') + "\n", 5, true},
      {"16 is the floor", std::string(16, 'y') + "\n", 5, false},
      {"own size", std::string(99, 'y') + "\n" + std::string(99, 'z'), 100, true},
      {"own size exceeded", std::string(100, 'y') + "\n", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepReader r(c.data, 1000);
    LinesResult res = ReadLines(r, c.lineLenMax);
    if (c.ok) {
      EXPECT_FALSE(res.err) << res.err.Text();
      EXPECT_FALSE(res.lines.empty());
    } else {
      EXPECT_EQ(res.err.Text(), "Line length Exceeded");
      EXPECT_TRUE(res.lines.empty());
    }
  }
  // Each failure builds a new Error, so two failures with the same text still compare unequal.
  StepReader a(x4096, 10), b(x4096, 10);
  EXPECT_NE(ReadLines(a, 0).err, ReadLines(b, 0).err);  // a fresh error each time
}

TEST(ReadLines, ReadErrorComesBackUnchanged) {
  const Error broken = Error::Sys(EIO);
  // The reader ends with EIO after two full lines; ReadLines drops those lines and returns that
  // same error.
  StepReader r("a\nb\n", 2, broken);
  LinesResult res = ReadLines(r, 0);
  EXPECT_EQ(res.err, broken);
  EXPECT_TRUE(res.lines.empty());
}

TEST(ReadFileLines, FilesAndOpenErrors) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("f.txt"), "one\r\ntwo");
  LinesResult res = ReadFileLines(dir.Sub("f.txt"), 0);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.lines, (std::vector<std::string>{"one", "two"}));

  res = ReadFileLines(dir.Sub("missing"), 0);
  EXPECT_EQ(res.err.Code(), ENOENT);
  EXPECT_EQ(res.err.Text(), "open " + dir.Sub("missing") + ": No such file or directory");

  res = ReadFileLines(dir.path(), 0);  // a folder
  EXPECT_TRUE(res.err);
}

}  // namespace
}  // namespace zendry::ioutil
