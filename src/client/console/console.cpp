#include "client/console/console.h"

#include <algorithm>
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
        writingSince.store(std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
        (void)out.write(*chunk);  // write errors are ignored: nobody to tell
        writingSince.store(0);
        pending.fetch_sub(1);
    }
}

void consoleRedirect::Flush(std::chrono::milliseconds stuck, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // What the process had written when Flush was called. On Windows a
    // pending ReadFile takes bytes out of the pipe before its thread runs, so
    // an empty pipe and an idle pump do not prove they were queued: the
    // counts do.
    std::vector<std::uint64_t> target;
    for (const auto& c : consoles) target.push_back(c->written ? c->written() : 0);
    for (;;) {
        // In this order: a byte leaves the pipe only after `busy` is set (or,
        // on Windows, before `pumped` counts it), and both `busy` and
        // `pumped` change only after the byte is counted in `pending`.
        bool idle = true;
        for (std::size_t i = 0; i < consoles.size(); ++i) {
            const auto& c = consoles[i];
            idle = idle && c->pumped.load() >= target[i] && !(c->unread && c->unread()) && !c->busy.load() &&
                   c->pending.load() < 1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (idle || now >= deadline) return;
        for (const auto& c : consoles) {
            const std::int64_t since = c->writingSince.load();
            const std::chrono::steady_clock::time_point began{std::chrono::steady_clock::duration(since)};
            if (since != 0 && now - began >= stuck) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vantral::client
