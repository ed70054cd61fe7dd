// The keyboard line reader: standard input as lines (a line ends at a line
// feed, a carriage return before it is removed, a last line without line
// feed counts), each at most 64 KiB, fed into the process's line queue.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/signal.h"

namespace vantral::client {

// Lines typed on standard input, shared by all sessions of the process.
using LineQueue = base::BoundedQueue<std::string>;

inline constexpr std::size_t kUserInputQueueLines = 8;
inline constexpr std::size_t kMaxInputLine = 64 * 1024;

// Reads until input ends, fails or a line is too long, then closes the queue.
// `read` returns the next bytes ("" at end of input).
void splitUserInput(const std::function<base::Result<std::string>()>& read, LineQueue& queue);

// splitUserInput over standard input.
void readUserInput(LineQueue& queue);

}  // namespace vantral::client
