// The read loop's second watchdog. The server connection's read has a
// deadline of its own (refreshed by every frame and pong), but the loop also
// runs each message's handler before it reads again: a handler that is held
// keeps the loop from reading, and so from ever timing out, for as long as
// it is held. The watch runs on a thread of its own beside the loop: once the
// read deadline has passed by a margin, it closes the connection itself
// (which also fails every write a held handler may be waiting on) and says
// what the loop was doing meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"

namespace vantral::client {

class readWatch {
public:
    using clock = std::chrono::steady_clock;

    // The loop starts handling a frame: `frame` is a server message (its
    // type names the handler) or, with `binary`, relayed terminal input.
    void enter(std::string_view frame, bool binary);
    // The loop is back to reading.
    void leave();

    // Until `done`: checks, `watchdog`/4 apart (at most a second), whether
    // `deadline()` has passed by `watchdog`/8; if so, logs what the loop was
    // doing, calls `close` once and returns.
    void run(const base::Signal& done, base::Duration watchdog, const std::function<clock::time_point()>& deadline,
             const std::function<void()>& close);

    // After the watch closed the connection: the error the loop ends with
    // (an "i/o timeout", like the read's own); empty before.
    base::Error error() const;

private:
    mutable std::mutex mu_;
    std::string handling_;  // empty while the loop reads
    clock::time_point since_{};
    base::Error fired_;
};

// The "type" of a server message as it stands in the frame, without decoding
// all of it ("" when there is none); at most 40 characters.
std::string messageTypeOf(std::string_view frame);

}  // namespace vantral::client
