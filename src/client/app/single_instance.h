// One client per user and machine: a named mutex on Windows, an exclusive
// lock on a file named after the mutex and the user elsewhere.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace vantral::client {

inline constexpr std::string_view kSingleInstanceName = "Local\\VantralClient";

// The error that tells that another instance holds the name.
const base::Error& errAlreadyRunning();

class singleInstanceLock {
public:
    virtual ~singleInstanceLock() = default;
    // Gives the name up; later calls do nothing.
    virtual void Release() = 0;
};

base::Result<std::unique_ptr<singleInstanceLock>> acquireSingleInstance(std::string_view name);

}  // namespace vantral::client
