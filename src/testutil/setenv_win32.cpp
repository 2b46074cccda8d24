#include <cstdlib>

#include "testutil/testutil.h"

namespace zendry::testutil {

void SetEnv(const std::string& name, const char* value) {
  // The C library's copy is what getenv and the time zone functions read;
  // an empty value removes the variable.
  ::_putenv_s(name.c_str(), value ? value : "");
}

}  // namespace zendry::testutil
