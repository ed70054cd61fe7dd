// A byte stream with deadlines. Read and Write may run on different threads;
// Close may be called from any thread and unblocks a pending Read or Write.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vantral::net {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Marks errors that report a time-out (a passed deadline).
extern const base::ErrorTag kTimeoutTag;
// The end of the stream.
const base::Error& errEOF();
// Use of a connection after Close.
const base::Error& errClosed();

inline bool isTimeout(const base::Error& e) { return e.hasTag(kTimeoutTag); }

class Conn {
public:
    virtual ~Conn() = default;
    // Reads at least one byte; errEOF at the end of the stream.
    virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
    // Writes all bytes.
    virtual base::Error Write(std::string_view data) = 0;
    // Deadlines for later and pending operations; nothing means no deadline.
    virtual base::Error SetReadDeadline(Deadline d) = 0;
    virtual base::Error SetWriteDeadline(Deadline d) = 0;
    // Closes the connection; pending operations fail with errClosed.
    virtual base::Error Close() = 0;
};

}  // namespace vantral::net
