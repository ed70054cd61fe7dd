// Facts about the computer.
#pragma once

#include <string>

#include "base/error.h"

namespace vantral::base {

// The computer's host name.
Result<std::string> hostname();

// The name of the account the process runs as, from the system's account
// database (the real user id on Linux); empty where unknown or not looked up
// (Windows names the user through its environment).
std::string accountName();

// The operating system's name as the server knows it ("windows", "linux").
const char* osName();

}  // namespace vantral::base
