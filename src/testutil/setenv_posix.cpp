/*
 * Sets an environment variable, replacing any old value, or removes it when value is null.
 */
#include <cstdlib>

#include "testutil/testutil.h"

namespace zendry::testutil {

void SetEnv(const std::string& name, const char* value) {
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace zendry::testutil
