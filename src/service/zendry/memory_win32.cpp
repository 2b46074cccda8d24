#include <malloc.h>
#include <windows.h>

#include "service/zendry/memory.h"

namespace zendry::zendry {

void ReleaseFreedMemory() {
  // The C runtime's heap first (it gives whole free blocks back to the
  // process heap), then the process heap, which decommits its free pages.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace zendry::zendry
