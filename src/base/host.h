// Facts about the computer.
#pragma once

#include <string>

#include "base/error.h"

namespace vantral::base {

// The computer's host name.
Result<std::string> hostname();

// The operating system's name as the server knows it ("windows", "linux").
const char* osName();

}  // namespace vantral::base
