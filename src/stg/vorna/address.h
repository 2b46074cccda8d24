// The address of a cloud bucket destination: "vorna:" followed by a query
// text with the bucket settings, for example
//
//   vorna:access_key=AK&bucket=photos&key_prefix=home%2F&secret_key=SK
//
// ConfigEx is the record of those settings, Parse reads an address into it
// and Encode writes it back. The address carries the secret key: it must
// never reach a log line, an error text or a report.
//
// Pure functions; safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/formutil/formutil.h"

namespace zendry::vorna {

// The "{}" let a designated initializer name only some fields without a
// missing-initializer warning.
struct ConfigEx {
  std::string AccessKey{};  // "access_key": account access key
  std::string SecretKey{};  // "secret_key": account secret key
  std::string Bucket{};     // "bucket"
  std::string AsyncOps{};   // "async_ops": commands run on each uploaded object
  int64_t Threshold = 0;    // "threshold": files above this size go up in blocks
  std::string KeyPrefix{};  // "key_prefix": put in front of every key

  static const formutil::FieldList<ConfigEx>& Fields();

  // "vorna:" and the settings as form text, keys sorted: "bucket" always,
  // the others only when not empty (threshold: not 0), each key and value
  // escaped (a space as "+", bytes other than A-Z a-z 0-9 - _ . ~ as "%XX").
  std::string Encode() const;

  friend bool operator==(const ConfigEx&, const ConfigEx&) = default;
};

struct ConfigExResult {
  ConfigEx cfg;
  Error err;
};

// Reads an address. Keys ConfigEx does not know are ignored; absent keys
// leave their field empty or 0. Errors:
//   text not beginning with "vorna:"   bare EINVAL
//   bad "%" escape                     Info(EINVAL, "url.ParseQuery failed")
//                                        ->Detail(<parser error>)
//   field that does not decode         Info(EINVAL, "formutil.Parse failed")
//     (a threshold that is no number)    ->Detail(<decoder error>)
ConfigExResult Parse(std::string_view cfg);

}  // namespace zendry::vorna
