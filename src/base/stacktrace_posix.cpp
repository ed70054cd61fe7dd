/*
 * Returns the calling thread's stack, up to 64 frames, as one tab-indented symbol line each,
 * skipping stackTrace's own frame.
 */
#include <execinfo.h>

#include <cstdlib>

#include "base/guard.h"

namespace vantral::base {

std::string stackTrace() {
    void* frames[64];
    const int n = backtrace(frames, 64);
    std::string out;
    char** names = backtrace_symbols(frames, n);
    for (int i = 1; i < n; ++i) {
        out += "\t";
        out += names ? names[i] : "?";
        out += "\n";
    }
    std::free(names);
    return out;
}

}  // namespace vantral::base
