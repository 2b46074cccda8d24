#include "service/zendry/memory.h"

#include <malloc.h>

namespace zendry::zendry {

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zendry::zendry
