/*
 * Tests ReadAll and Copy with three helpers: StringReader, PieceReader, which serves small pieces
 * followed by a chosen error, and FailAfter, a writer that takes a set number of writes. It also
 * checks that the sentinel errors keep their texts and compare by identity.
 */
#include "base/io/io.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zendry::io {
namespace {

// Hands out its data in pieces of at most `step` bytes, then `err`.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t step, Error err)
      : data_(std::move(data)), step_(step), err_(std::move(err)) {}
  ReadResult Read(char* buf, size_t len) override {
    // Once the data is used up, every call returns zero bytes and err_.
    if (pos_ >= data_.size()) return {0, err_};
    const size_t n = std::min({len, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
  Error err_;
};

class FailAfter : public Writer {
 public:
  explicit FailAfter(size_t writes) : left_(writes) {}
  Error Write(std::string_view data) override {
    if (left_ == 0) return ErrShortWrite;
    --left_;
    got += data;
    return {};
  }
  std::string got;

 private:
  size_t left_;
};

TEST(Io, ReadAllAndCopy) {
  StringReader r("hello world");
  std::string all;
  EXPECT_FALSE(ReadAll(r, &all));
  EXPECT_EQ(all, "hello world");
  char c;
  EXPECT_EQ(r.Read(&c, 1).err, ErrEOF);

  // 1000 bytes in 7-byte pieces take 143 reads, and Copy keeps going until the ErrEOF that
  // follows.
  PieceReader pieces(std::string(1000, 'x'), 7, ErrEOF);
  StringWriter w;
  CopyResult res = Copy(w, pieces);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 1000);
  EXPECT_EQ(w.str(), std::string(1000, 'x'));
}

TEST(Io, ErrorsOfEitherSideComeBack) {
  const Error broken = Error::Sys(EIO);
  PieceReader bad("abcdef", 4, broken);
  std::string all;
  // An error other than ErrEOF is passed back as it is.
  EXPECT_EQ(ReadAll(bad, &all), broken);
  EXPECT_EQ(all, "abcdef");  // bytes before the error are kept

  PieceReader bad2("abcdef", 4, broken);
  StringWriter w;
  CopyResult res = Copy(w, bad2);
  EXPECT_EQ(res.err, broken);
  EXPECT_EQ(res.n, 6);

  // 600 KiB is larger than Copy's 256 KiB buffer, so a second Write is needed and fails; n is the
  // 262144 bytes of the one write that was accepted.
  StringReader r(std::string(600 * 1024, 'y'));
  FailAfter fw(1);
  res = Copy(fw, r);
  EXPECT_EQ(res.err, ErrShortWrite);
  EXPECT_EQ(res.n, static_cast<int64_t>(fw.got.size()));
}

TEST(Io, SentinelTexts) {
  EXPECT_EQ(ErrEOF.Text(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.Text(), "unexpected EOF");
  EXPECT_EQ(ErrShortWrite.Text(), "short write");
  EXPECT_EQ(ErrShortBuffer.Text(), "short buffer");
  EXPECT_EQ(ErrClosedPipe.Text(), "io: read/write on closed pipe");
  // A new Error with the same text is not equal, because sentinels compare by identity.
  EXPECT_NE(ErrEOF, Error::New("EOF"));
}

}  // namespace
}  // namespace zendry::io
