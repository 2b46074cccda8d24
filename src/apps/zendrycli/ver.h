// The build version shown by the programs' help texts.
#pragma once

#include <string_view>

namespace zendry::ver {

inline constexpr std::string_view String = "2.7.20140429";

}  // namespace zendry::ver
