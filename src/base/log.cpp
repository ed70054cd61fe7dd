/*
 * Keeps one process-wide sink, standard error until setLogSink swaps it. Each time-stamped line is
 * written under a single mutex, so lines from different threads never interleave and a swap never
 * races a write.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/stdio.h"

namespace vantral::base {
namespace {

class StderrSink : public LogSink {
public:
    Error writeLine(std::string_view line) override { return writeStd(StdStream::err, line); }
};

class FanOutSink : public LogSink {
public:
    explicit FanOutSink(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
    Error writeLine(std::string_view line) override {
        for (auto& s : sinks_) {
            // The first failing sink stops the fan-out and its error is returned; later sinks miss
            // the line.
            if (Error e = s->writeLine(line)) return e;
        }
        return {};
    }

private:
    std::vector<std::shared_ptr<LogSink>> sinks_;
};

std::mutex& logMu() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<LogSink>& currentSink() {
    // Function-local statics are built on first use, so logging works before any sink is set.
    static std::shared_ptr<LogSink> sink = stderrLogSink();
    return sink;
}

}  // namespace

std::shared_ptr<LogSink> stderrLogSink() { return std::make_shared<StderrSink>(); }

std::shared_ptr<LogSink> fanOutLogSink(std::vector<std::shared_ptr<LogSink>> sinks) {
    return std::make_shared<FanOutSink>(std::move(sinks));
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lk(logMu());
    currentSink() = std::move(sink);
}

std::string logTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[32];
    // The stamp ends with a space, so the message follows directly.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

void logLine(std::string_view message) {
    std::string line = logTimestamp();
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lk(logMu());
    (void)currentSink()->writeLine(line);
}

}  // namespace vantral::base
