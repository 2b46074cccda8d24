#include "service/zendry/memory.h"

#include <malloc.h>

namespace zendry::zendry {

void ReleaseFreedMemory() {
  // Under AddressSanitizer the sanitizer's allocator serves every block and
  // glibc's arenas are not set up for trimming: walking them crashes.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#endif
}

}  // namespace zendry::zendry
