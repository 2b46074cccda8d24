#include "api/io/io.h"

#include <openssl/rand.h>

#include <random>
#include <thread>

#include <cerrno>

#include "api/conf/conf.h"
#include "api/retry/retry.h"
#include "api/url/url.h"
#include "base/io/pipe.h"

namespace zendry::api::io {
namespace {

std::string RandomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The boundary only needs to be unlikely in the data; fall back to a
    // weaker source rather than fail the upload.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Copies `data` into the current part of `w` to its end; the first error of
// either side is returned.
::zendry::Error CopyData(MultipartWriter& w, zio::Reader& data) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto r = data.Read(buf.data(), buf.size());
    if (r.n > 0) {
      if (::zendry::Error err = w.Write(std::string_view(buf.data(), r.n))) return err;
    }
    if (r.err == zio::ErrEOF) return {};
    if (r.err) return r.err;
  }
}

}  // namespace

MultipartWriter::MultipartWriter(zio::Writer& w) : w_(w), boundary_(RandomBoundary()) {}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

::zendry::Error MultipartWriter::CreatePart(
    std::initializer_list<std::pair<std::string_view, std::string>> headers) {
  std::string text = first_ ? "--" : "\r\n--";
  first_ = false;
  text += boundary_;
  text += "\r\n";
  for (const auto& [k, v] : headers) {
    text += k;
    text += ": ";
    text += v;
    text += "\r\n";
  }
  text += "\r\n";
  return w_.Write(text);
}

::zendry::Error MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  if (::zendry::Error err = CreatePart(
          {{"Content-Disposition", "form-data; name=\"" + escapeQuotes(name) + "\""}})) {
    return err;
  }
  return w_.Write(value);
}

::zendry::Error MultipartWriter::Close() {
  return w_.Write((first_ ? "--" : "\r\n--") + boundary_ + "--\r\n");
}

std::string escapeQuotes(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      // A line break would end the header line and could start another.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

::zendry::Error writeMultipart(MultipartWriter& w, std::string_view uptoken, std::string_view key,
                               bool hasKey, zio::Reader& data, const PutExtra* extra) {
  static const PutExtra kNone;
  if (!extra) extra = &kNone;
  if (::zendry::Error err = w.WriteField("token", uptoken)) return err;
  if (hasKey) {
    if (::zendry::Error err = w.WriteField("key", key)) return err;
  }
  for (const auto& [k, v] : extra->Params) {
    if (::zendry::Error err = w.WriteField(k, v)) return err;
  }
  const std::string filename = escapeQuotes(key.empty() ? std::string_view("filename") : key);
  ::zendry::Error err;
  if (extra->MimeType.empty()) {
    err = w.CreatePart({{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + filename + "\""}});
  } else {
    err = w.CreatePart({{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + filename + "\""},
                        {"Content-Type", extra->MimeType}});
  }
  if (err) return err;
  if (::zendry::Error err = CopyData(w, data)) return err;
  if (extra->CheckCrc != 0) return w.WriteField("crc32", std::to_string(extra->Crc32));
  return {};
}

namespace {

::zendry::Error putWrite(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken,
                         std::string_view key, bool hasKey, zio::Reader& data,
                         const PutExtra* extra) {
  auto [reader, writer] = zio::NewPipe();
  MultipartWriter form(*writer);
  const std::string contentType = form.FormDataContentType();
  // The producer: the form, its closing line, then the end of the pipe (with
  // the form's error, so the request fails instead of storing a short file).
  std::thread producer([&, w = writer.get()] {
    ::zendry::Error err = writeMultipart(form, uptoken, key, hasKey, data, extra);
    if (!err) err = form.Close();
    (void)w->CloseWithError(err);
  });
  zio::PipeReader* readEnd = reader.get();
  // The body hands the read end to the request; a second handle lets us
  // close it ourselves once the call is over, whatever the transport did.
  class Body final : public zio::ReadCloser {
   public:
    explicit Body(zio::PipeReader* r) : r_(r) {}
    zio::ReadResult Read(char* b, size_t n) override { return r_->Read(b, n); }
    ::zendry::Error Close() override { return r_->Close(); }

   private:
    zio::PipeReader* r_;
  };
  ::zendry::Error err = rpc::DefaultClient().CallWith64(l, ret, conf::UP_HOST(), contentType,
                                                        std::make_unique<Body>(readEnd), 0);
  (void)readEnd->Close();
  producer.join();
  return err;
}

// The data as each try of the upload reads it. A stream that can be read
// by offset is read from offset 0 by every try; any other stream only once,
// so a try that failed after reading some of it (or after it failed to
// read) cannot be repeated: the object would be stored short.
class TryData final : public zio::Reader {
 public:
  explicit TryData(zio::Reader& data) : data_(data), at_(dynamic_cast<zio::ReaderAt*>(&data)) {}
  // Starts a try; false when the data cannot be given again.
  bool Restart() {
    if (at_ != nullptr) {
      off_ = 0;
      return true;
    }
    return read_ == 0 && !failed_;
  }
  zio::ReadResult Read(char* buf, size_t len) override {
    zio::ReadResult r = at_ != nullptr ? at_->ReadAt(buf, len, off_) : data_.Read(buf, len);
    off_ += static_cast<int64_t>(r.n);
    read_ += static_cast<int64_t>(r.n);
    if (r.err && r.err != zio::ErrEOF) failed_ = true;
    return r;
  }

 private:
  zio::Reader& data_;
  zio::ReaderAt* const at_;
  int64_t off_ = 0;   // of the current try
  int64_t read_ = 0;  // over all tries
  bool failed_ = false;
};

// putWrite under the retry policy, as far as the data can be given again.
::zendry::Error putTries(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken,
                         std::string_view key, bool hasKey, zio::Reader& data,
                         const PutExtra* extra) {
  TryData tryData(data);
  return retry::Do(
      "io.Put", [&] { return putWrite(l, ret, uptoken, key, hasKey, tryData, extra); },
      [&] { return tryData.Restart(); });
}

}  // namespace

::zendry::Error put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken,
                    std::string_view key, bool hasKey, zio::Reader& data, const PutExtra* extra) {
  // Checked before anything is sent: the service would refuse the key only
  // after the whole form had gone up.
  if (hasKey && !url::ValidUtf8(key)) {
    return ::zendry::Error::Sys(EILSEQ, "io.Put: key " + url::Quote(key) + " is not valid UTF-8");
  }
  if (extra && extra->CheckCrc == 1) {
    PutExtra copy = *extra;
    copy.CheckCrc = 2;
    return putTries(l, ret, uptoken, key, hasKey, data, &copy);
  }
  return putTries(l, ret, uptoken, key, hasKey, data, extra);
}

::zendry::Error Put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken,
                    std::string_view key, zio::Reader& data, const PutExtra* extra) {
  return put(l, ret, uptoken, key, true, data, extra);
}

}  // namespace zendry::api::io
