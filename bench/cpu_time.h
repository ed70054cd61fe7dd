// CPU time of this thread or of the whole process, for the benchmarks.
#pragma once

#ifndef _WIN32
#include <time.h>
#endif

namespace vantral::bench {

// CPU time in ms of this thread or of the whole process; negative where the
// system keeps it too coarsely for single runs (Windows counts in ticks).
inline double cpuMs(bool wholeProcess) {
#ifdef _WIN32
    (void)wholeProcess;
    return -1;
#else
    timespec ts{};
    clock_gettime(wholeProcess ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
#endif
}

}  // namespace vantral::bench
