// Cancellation contexts with deadlines. A context is done when it is
// cancelled, when its deadline passes, or when its parent is done; its error
// then reads "context canceled" or "context deadline exceeded".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"

namespace vantral::base {

// The named errors of a done context.
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);

class Context {
public:
    // A context that is never done.
    static Context background();

    bool done() const { return doneSignal().raised(); }
    // errCanceled(), errDeadlineExceeded() or empty while not done.
    Error err() const;
    // The signal raised when the context is done.
    const Signal& doneSignal() const;
    std::optional<std::chrono::steady_clock::time_point> deadline() const;

    // Waits until done or until `d` passes; true when done.
    bool waitFor(Duration d) const { return doneSignal().waitFor(d); }

    struct State;

private:
    friend std::pair<Context, CancelFunc> withDeadline(const Context&, std::chrono::steady_clock::time_point);
    friend std::pair<Context, CancelFunc> withCancel(const Context&);
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vantral::base
