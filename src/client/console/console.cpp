#include "client/console/console.h"

#include <thread>

namespace vantral::client {

bool asyncConsole::offer(std::string chunk) {
    pending.fetch_add(1);
    if (!queue.tryPush(std::move(chunk))) {
        pending.fetch_sub(1);
        return false;
    }
    return true;
}

void asyncConsole::drain() {
    while (auto chunk = queue.pop()) {
        (void)out.write(*chunk);  // write errors are ignored: nobody to tell
        pending.fetch_sub(1);
    }
}

void consoleRedirect::Flush(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A first pause for the pumps: on Windows a pending ReadFile takes the
    // bytes out of the pipe before its thread runs and marks itself busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (;;) {
        // In this order: a byte leaves the pipe only after `busy` is set, and
        // `busy` is cleared only after the byte is counted in `pending`.
        bool idle = true;
        for (const auto& c : consoles) {
            idle = idle && !(c->unread && c->unread()) && !c->busy.load() && c->pending.load() < 1;
        }
        if (idle || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vantral::client
