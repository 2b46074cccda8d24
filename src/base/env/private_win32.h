// The access-list reading behind ReadPrivateFile on Windows, apart from any
// file so that lists a file system cannot hold (no list at all) can be
// checked too. Declared without <windows.h>; only *_win32.cpp files include
// this header.
#pragma once

#include <string>

namespace zendry::env::win32 {

// What lets anyone but the owner read an object with the security
// descriptor `securityDescriptor` (a SECURITY_DESCRIPTOR holding its owner
// and access list), with the cure, as ReadPrivateFile's `exposedBy`; "" for
// no one.
std::string ExposedBy(const void* securityDescriptor);

}  // namespace zendry::env::win32
