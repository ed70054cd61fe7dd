// Readable runner results in test failures.
#pragma once

#include <ostream>
#include <string>

#include "taskexec/taskexec.h"

namespace vantral::taskexec {

inline void PrintTo(const Result& r, std::ostream* os) {
    *os << "{" << r.Status << ", " << (r.ExitCode ? std::to_string(*r.ExitCode) : "no exit code") << ", \""
        << r.Error << "\"}";
}

}  // namespace vantral::taskexec
