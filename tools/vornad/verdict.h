// The server's answer to one request as far as it is decided: an HTTP status
// and, for anything but success, the text of the JSON error body.
#pragma once

#include <string>

namespace zendry::vornad {

// The service's own status codes, outside the standard HTTP range.
enum : int {
  kStatusPartial = 298,       // batch: some operations failed
  kStatusNoSuchObject = 612,  // the object does not exist
  kStatusObjectExists = 614,  // the object exists and may not be replaced
  kStatusInvalidCtx = 701,    // the block context is unknown, forged or stale
};

struct Verdict {
  int code = 200;
  std::string error;

  bool ok() const { return code == 200; }
  static Verdict Ok() { return {}; }
  static Verdict Fail(int code, std::string error) { return {code, std::move(error)}; }
};

}  // namespace zendry::vornad
