// The non-blocking console: the client's own writes to standard output and
// standard error go into a pipe; a pump thread moves what arrives into a
// queue of at most 256 chunks (dropping chunks when it is full) and a drain
// thread writes the queue to the real stream, however long that takes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/stdio.h"

namespace vantral::client {

inline constexpr std::size_t kConsoleQueueChunks = 256;
inline constexpr std::size_t kConsolePumpRead = 32768;

// One redirected stream.
struct asyncConsole {
    explicit asyncConsole(base::NativeHandle realStream) : queue(kConsoleQueueChunks), out(realStream) {}

    // Pump side: queue one chunk without waiting; false when it was dropped.
    bool offer(std::string chunk);
    // Drain side: write queued chunks to `out` until the queue is closed.
    void drain();

    base::BoundedQueue<std::string> queue;
    base::HandleWriter out;
    std::atomic<std::int64_t> pending{0};
    // When the drain's current write to `out` began (steady clock ticks; 0
    // while it is not writing).
    std::atomic<std::int64_t> writingSince{0};
    // Set by the pump from before it takes bytes out of the pipe until they
    // are queued, so that written bytes are always in the pipe, with the
    // pump or in the queue.
    std::atomic<bool> busy{false};
    // Bytes the pump has taken out of the pipe (counted after they are
    // queued or dropped).
    std::atomic<std::uint64_t> pumped{0};
    // Bytes the process has written into the pipe so far (base::writeStd's
    // count since the redirect; set by the platform's redirect).
    std::function<std::uint64_t()> written;
    // True while the pipe holds bytes the pump has not read (set by the
    // platform's redirect): covers writes that bypass base::writeStd.
    std::function<bool()> unread;
};

class consoleRedirect {
public:
    // Waits until everything written to the redirected streams before the
    // call (still in the pipe, taken out by a pump not yet counted, or
    // queued) has been written to the real streams. Gives up when one write
    // to a real stream has not returned for `stuck` (a stream that takes
    // nothing, such as a console window held in selection mode) or when
    // `limit` has passed. Pump and drain threads that merely run late (a
    // busy machine, Wine's pipes) are waited for up to `limit`.
    void Flush(std::chrono::milliseconds stuck, std::chrono::milliseconds limit) const;

    std::vector<std::shared_ptr<asyncConsole>> consoles;
};

// Redirects standard output and then standard error (each when the process
// has it and a pipe can be made). Called once, right after option parsing.
consoleRedirect installNonBlockingConsole();

}  // namespace vantral::client
