#include "client/console/user_input.h"

#include "base/stdio.h"

namespace vantral::client {

void splitUserInput(const std::function<base::Result<std::string>()>& read, LineQueue& queue) {
    std::string pending;
    auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return queue.push(std::move(line));
    };
    for (;;) {
        auto chunk = read();
        if (!chunk || chunk->empty()) break;
        pending.append(*chunk);
        std::size_t start = 0;
        bool open = true;
        for (std::size_t nl; open && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (nl - start > kMaxInputLine) {
                queue.close();
                return;
            }
            open = emit(pending.substr(start, nl - start));
        }
        if (!open) return;
        pending.erase(0, start);
        if (pending.size() > kMaxInputLine) {
            queue.close();
            return;
        }
    }
    if (!pending.empty()) emit(std::move(pending));
    queue.close();
}

void readUserInput(LineQueue& queue) {
    base::StdinReader in;
    splitUserInput([&in] { return in.read(); }, queue);
}

}  // namespace vantral::client
