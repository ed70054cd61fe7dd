#include "base/memory.h"

#include <windows.h>

namespace vantral::base {

// The Windows heap hands large blocks to the system itself.
void tuneAllocatorForLongRuns() {}

void releaseFreeMemory() { (void)HeapCompact(GetProcessHeap(), 0); }

}  // namespace vantral::base
