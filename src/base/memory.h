// What the allocator keeps for a process that runs for days. glibc's malloc
// raises its mmap threshold to the size of the largest block freed (up to
// 32 MiB), after which screen-sized blocks (a frame is megabytes) come from
// the per-thread arenas, and every arena keeps up to twice that free and
// resident: the client grew by steps of megabytes as more threads' arenas
// held a frame's worth, all of it free.
#pragma once

namespace vantral::base {

// Once, at the start of a long-running program: blocks of 1 MiB or more come
// straight from the system and go back to it when freed.
void tuneAllocatorForLongRuns();

// Hands memory the allocator holds free back to the system (after an
// assistance session or a connection, when much of it was just freed).
void releaseFreeMemory();

}  // namespace vantral::base
