// The listing's link to the folder's ignore rules.
#pragma once

#include <functional>
#include <string>

namespace zendry::local {

// True when the walk path `path` (a full path under the folder) is ignored.
using IgnoreFn = std::function<bool(const std::string& path)>;

// The rules of folder `dir`: its ".trvignore", else its ".trvignore.txt";
// an empty function when neither can be read or built (nothing ignored).
// Read afresh at every call.
IgnoreFn loadIgnore(const std::string& dir);

}  // namespace zendry::local
