#include "api/seekable/seekable.h"

#include <memory>

#include "api/bytes/bytes.h"

namespace zendry::seekable {

const Error ErrNoBody = Error::New("no body");

namespace {

// The in-memory body that replaces a request body; closing it closes the
// body it replaced.
class readCloser final : public SeekableCloser {
 public:
  readCloser(std::string b, std::unique_ptr<io::ReadCloser> old)
      : r_(std::move(b)), old_(std::move(old)) {}
  std::string_view Bytes() const override { return r_.Bytes(); }
  void SeekToBegin() override { r_.SeekToBegin(); }
  io::ReadResult Read(char* buf, size_t len) override { return r_.Read(buf, len); }
  Error Close() override { return old_ ? old_->Close() : Error(); }

 private:
  bytes::Reader r_;
  std::unique_ptr<io::ReadCloser> old_;
};

}  // namespace

ReadAllResult ReadAll(http::Request& req) {
  if (!req.body || req.contentLength == 0) return {{}, ErrNoBody};
  std::string out;
  if (req.contentLength < 0) {
    Error err = io::ReadAll(*req.body, &out);
    return {std::move(out), err};
  }
  out.resize(static_cast<size_t>(req.contentLength));
  size_t got = 0;
  while (got < out.size()) {
    auto r = req.body->Read(out.data() + got, out.size() - got);
    got += r.n;
    if (got == out.size()) break;
    if (r.err == io::ErrEOF) return {{}, io::ErrUnexpectedEOF};
    if (r.err) return {{}, r.err};
  }
  return {std::move(out), {}};
}

NewResult New(http::Request& req) {
  if (!req.body) return {nullptr, ErrNoBody};
  if (auto* s = dynamic_cast<SeekableCloser*>(req.body.get())) return {s, {}};
  auto all = ReadAll(req);
  if (all.err) return {nullptr, all.err};
  auto body = std::make_unique<readCloser>(std::move(all.bytes), std::move(req.body));
  SeekableCloser* s = body.get();
  req.body = std::move(body);
  return {s, {}};
}

}  // namespace zendry::seekable
