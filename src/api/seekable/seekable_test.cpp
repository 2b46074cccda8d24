#include "api/seekable/seekable.h"

#include <gtest/gtest.h>


namespace zendry::seekable {
namespace {

class CountingClose final : public io::ReadCloser {
 public:
  explicit CountingClose(std::string s) : r_(std::move(s)) {}
  io::ReadResult Read(char* buf, size_t len) override { return r_.Read(buf, len); }
  Error Close() override {
    ++closes;
    return {};
  }
  int closes = 0;

 private:
  io::StringReader r_;
};

http::Request MakeRequest(std::string body, int64_t len, CountingClose** raw = nullptr) {
  http::Request req;
  req.method = "POST";
  auto b = std::make_unique<CountingClose>(std::move(body));
  if (raw) *raw = b.get();
  req.body = std::move(b);
  req.contentLength = len;
  return req;
}

TEST(SeekableTest, NewKeepsWholeBodyForSending) {
  CountingClose* orig = nullptr;
  auto req = MakeRequest("op=x", 4, &orig);
  auto s = New(req);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.body->Bytes(), "op=x");
  // A second New returns the same re-readable body.
  EXPECT_EQ(New(req).body, s.body);
  std::string sent;
  ASSERT_FALSE(io::ReadAll(*req.body, &sent));
  EXPECT_EQ(sent, "op=x");
  s.body->SeekToBegin();
  EXPECT_EQ(s.body->Bytes(), "op=x");
  EXPECT_EQ(orig->closes, 0);
  (void)req.body->Close();
  EXPECT_EQ(orig->closes, 1);
}

TEST(SeekableTest, ReadAllLengths) {
  struct Case {
    const char* name;
    std::string body;
    int64_t len;
    std::string want;
    Error err;
  };
  const Case cases[] = {
      {"declared length read exactly", "abcdef", 4, "abcd", {}},
      {"open length read to end", "abcdef", -1, "abcdef", {}},
      {"zero length is no body", "abc", 0, "", ErrNoBody},
      {"body ends early", "ab", 5, "", io::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = MakeRequest(c.body, c.len);
    auto r = ReadAll(req);
    EXPECT_EQ(r.err, c.err) << r.err.Text();
    if (!c.err) { EXPECT_EQ(r.bytes, c.want); }
  }
  http::Request none;
  EXPECT_EQ(ReadAll(none).err, ErrNoBody);
  EXPECT_EQ(New(none).err, ErrNoBody);
  EXPECT_EQ(ErrNoBody.Text(), "no body");
}

}  // namespace
}  // namespace zendry::seekable
