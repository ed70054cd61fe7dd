/*
 * Watches the read loop from another thread. enter and leave mark what the loop is handling; run
 * polls the read deadline and, once it is overdue, stores a timeout error, logs the loop's
 * activity and closes the connection; error hands that stored error to the loop. All three share
 * the handled text, its start time and the error under one mutex.
 */
#include "client/session/read_watch.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "net/conn.h"

namespace vantral::client {

std::string messageTypeOf(std::string_view frame) {
    constexpr std::string_view key = "\"type\"";
    const std::size_t at = frame.find(key);
    if (at == std::string_view::npos) return {};
    std::size_t open = frame.find('"', at + key.size());
    if (open == std::string_view::npos) return {};
    const std::size_t close = frame.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    // Takes the first "type" key anywhere in the frame: {"type":"rtc_offer"} gives rtc_offer; the
    // text is cut at 40 characters to keep log lines short.
    return std::string(frame.substr(open + 1, std::min<std::size_t>(close - open - 1, 40)));
}

void readWatch::enter(std::string_view frame, bool binary) {
    std::string what = binary ? std::string("terminal input") : messageTypeOf(frame);
    if (what.empty()) what = "a message without a type";
    std::lock_guard lk(mu_);
    handling_ = std::move(what);
    since_ = clock::now();
}

void readWatch::leave() {
    std::lock_guard lk(mu_);
    handling_.clear();
}

void readWatch::run(const base::Signal& done, base::Duration watchdog,
                    const std::function<clock::time_point()>& deadline, const std::function<void()>& close) {
    // With a 40 s watchdog the check runs every second with a 5 s grace; with 2 s it runs every
    // 500 ms with a 250 ms grace.
    const auto period = std::min<clock::duration>(std::chrono::seconds(1), watchdog / 4);
    const auto grace = std::chrono::duration_cast<clock::duration>(watchdog / 8);
    while (!done.waitFor(period)) {
        const clock::time_point due = deadline();
        const clock::time_point now = clock::now();
        // A zero time point means no deadline has been set yet, so nothing is judged.
        if (due == clock::time_point{} || now < due + grace) continue;
        // The last refresh was at due minus watchdog: with a 40 s watchdog, due at 100 s and now
        // 105 s, quiet is 105 − 60 = 45 s.
        const base::Duration quiet = now - (due - watchdog);
        std::string text = base::format(
            "nothing received for %s", base::durationText(base::roundDuration(quiet, std::chrono::milliseconds(100))));
        {
            std::lock_guard lk(mu_);
            if (!handling_.empty()) {
                text += base::format(" (the read loop has been handling %s for %s)", handling_,
                                     base::durationText(base::roundDuration(now - since_, std::chrono::milliseconds(100))));
            }
            fired_ = base::Error::TaggedNew(net::kTimeoutTag, text + ": i/o timeout");
        }
        base::logPrintf("连接看门狗：%s，断开连接", text);
        close();
        return;
    }
}

base::Error readWatch::error() const {
    std::lock_guard lk(mu_);
    return fired_;
}

}  // namespace vantral::client
