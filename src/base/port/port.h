// The few C library calls whose names or forms differ between Linux and
// Windows, behind one spelling; each platform's file gives them.
#pragma once

#include <ctime>
#include <string>

namespace zendry::port {

// `t` broken down in the local time zone.
std::tm LocalTime(std::time_t t);

// The short name of the local time zone in force at the local time `tm`
// (as LocalTime gives it) whose offset east of UTC is `offsetSeconds`:
// "UTC", "CET", "CEST"... Where the platform knows only a long name for the
// zone, a name made from the offset, "UTC+hh:mm", stands in for it.
std::string ZoneAbbreviation(const std::tm& tm, long offsetSeconds);

// The C library's description of the error number `code`, without the
// shared buffer of strerror.
std::string ErrnoText(int code);

// The calling thread's stack, one frame per line, innermost first; empty
// where the platform gives no symbolic trace.
std::string StackTrace();

}  // namespace zendry::port
