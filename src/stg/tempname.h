// The names the storages use for their own files while they write: a file
// goes up or is written under such a name and is renamed into place only
// when it is complete. Every storage leaves these names out of its listing,
// so a user's own file of such a name is never synchronised.
#pragma once

#include <string_view>

namespace zendry::stg {

inline constexpr std::string_view kTempPrefix = ".zendry-tmp-";

// True for a name (the last path element) a storage uses for its own files.
inline bool IsTempName(std::string_view name) { return name.starts_with(kTempPrefix); }

}  // namespace zendry::stg
