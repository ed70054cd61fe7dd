// Keeps the computer from idle sleep while the client runs. The request is
// made by a dedicated thread that holds it until the stop operation is
// called; the stop operation signals that thread once and does not wait.
#pragma once

#include <functional>

#include "base/error.h"

namespace vantral::client {

using stopFunc = std::function<void()>;

base::Result<stopFunc> preventIdleSleep();

}  // namespace vantral::client
