// Decoding of the form text of a "local:" address into its settings.
#pragma once

#include <string_view>

#include "stg/local/local.h"

namespace zendry::local {

// `query` is the address after "local:". A bad escape gives
// Info(EINVAL, "url.ParseQuery failed")->Detail(<parser error>); a decoding
// failure Info(EINVAL, "formutil.Parse failed")->Detail(<decoder error>).
ParseResult decodeAddress(std::string_view query);

}  // namespace zendry::local
