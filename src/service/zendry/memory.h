// Handing freed memory back to the system. A run over a large tree frees
// tens of megabytes (its listing, the base, the plan) at once; the C
// allocator keeps much of that for later use, so an idle service would go on
// holding what its largest run needed. The service calls this after each run.
#pragma once

namespace zendry::zendry {

// Returns the free memory the allocator holds to the system, as far as the
// platform's allocator can. Takes a few milliseconds for a heap of tens of
// megabytes; safe to call from any thread.
void ReleaseFreedMemory();

}  // namespace zendry::zendry
