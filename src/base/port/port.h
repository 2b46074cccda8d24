// The few C library calls whose names or forms differ between Linux and
// Windows, behind one spelling; each platform's file gives them.
#pragma once

#include <ctime>
#include <string>

namespace zendry::port {

// `t` broken down in the local time zone.
std::tm LocalTime(std::time_t t);

// The C library's description of the error number `code`, without the
// shared buffer of strerror.
std::string ErrnoText(int code);

// The calling thread's stack, one frame per line, innermost first; empty
// where the platform gives no symbolic trace.
std::string StackTrace();

}  // namespace zendry::port
