// Form upload: one object in a single request, a multipart form (RFC 7578)
// posted to conf::UP_HOST() through rpc::DefaultClient() (5-second connect
// limit). The form carries the upload token, the key, optional extra fields,
// the file data and optionally a CRC-32 of the data. It is produced by a
// producer thread into an in-memory pipe while the request reads from the
// pipe with chunked transfer coding, so the data is streamed: memory use does
// not grow with its size and its length is not needed in advance.
//
// Uploads are independent of each other and may run on several threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/rpc/rpc.h"
#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::api::io {

namespace zio = ::zendry::io;

struct PutExtra {
  // Extra form fields, sent unchanged after the key.
  std::map<std::string, std::string> Params;
  // Content type of the file part; "": the part has none.
  std::string MimeType;
  // CRC-32 (IEEE) of the data, sent as "crc32" when CheckCrc is 1 or 2.
  uint32_t Crc32 = 0;
  uint32_t CheckCrc = 0;
};

// Uploads `data` under `key`. `extra` may be null. A transient failure
// (module retry's policy) is tried again when the data can be given again:
// a stream that can also be read by offset (io::ReaderAt, a local file) is
// then read by offset from 0, so it must hold the data from offset 0; any
// other stream is read once, and is tried again only when none of it had
// been read.
// Returns none on a 200 reply (its JSON decoded into ret when ret is set);
// the reply's rpc::ErrorInfo for any other status (bad token, wrong CRC, …);
// the read error of `data` (nothing is stored then); or the transport's error.
// The producer thread has ended when Put returns.
::zendry::Error Put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken,
                    std::string_view key, zio::Reader& data, const PutExtra* extra);

// As Put; without hasKey no "key" field is sent. CheckCrc 1 is sent as 2.
::zendry::Error put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken,
                    std::string_view key, bool hasKey, zio::Reader& data, const PutExtra* extra);

// Writes the form's parts (token, key, params, file, crc32) to `w`, which
// writes the boundary lines. The first error ends the form.
class MultipartWriter;
::zendry::Error writeMultipart(MultipartWriter& w, std::string_view uptoken, std::string_view key,
                               bool hasKey, zio::Reader& data, const PutExtra* extra);

// For a quoted header parameter: backslashes doubled, double quotes preceded
// by a backslash, control bytes (CR, LF, ...) as "%" and two upper-case hex
// digits, so that no name can end the header line. The file part's filename
// is only informative: the "key" field carries the exact key.
std::string escapeQuotes(std::string_view s);

// A multipart/form-data writer over a byte sink.
class MultipartWriter {
 public:
  // A writer with a random boundary of 60 hex digits.
  explicit MultipartWriter(zio::Writer& w);
  MultipartWriter(zio::Writer& w, std::string boundary) : w_(w), boundary_(std::move(boundary)) {}
  // "multipart/form-data; boundary=" and the boundary.
  std::string FormDataContentType() const;
  // Starts a part with these header lines ("Name: value", in order).
  ::zendry::Error CreatePart(std::initializer_list<std::pair<std::string_view, std::string>> headers);
  // A field part with `value` as its body.
  ::zendry::Error WriteField(std::string_view name, std::string_view value);
  // Writes into the current part.
  ::zendry::Error Write(std::string_view data) { return w_.Write(data); }
  // The closing boundary line.
  ::zendry::Error Close();

 private:
  zio::Writer& w_;
  std::string boundary_;
  bool first_ = true;
};

}  // namespace zendry::api::io
