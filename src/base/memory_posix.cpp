#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantral::base {

void tuneAllocatorForLongRuns() {
#if defined(__GLIBC__)
    // A fixed threshold also turns off the raising of it (and of the trim
    // threshold with it).
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace vantral::base
