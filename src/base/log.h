// The process log: lines "YYYY/MM/DD HH:MM:SS message" (local time), each
// written in one piece to the current destination, which is standard error
// at first and may become a fan-out (log file first, then standard error).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace vantral::base {

// A destination for whole log lines.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual Error writeLine(std::string_view line) = 0;
};

// Standard error as it is at the time of each write.
std::shared_ptr<LogSink> stderrLogSink();
// Writes each line to every sink in order, stopping at the first failure.
std::shared_ptr<LogSink> fanOutLogSink(std::vector<std::shared_ptr<LogSink>> sinks);

void setLogSink(std::shared_ptr<LogSink> sink);

// The time stamp prefix for now, "YYYY/MM/DD HH:MM:SS ".
std::string logTimestamp();

// Writes one message as a log line (a line break is added when missing).
void logLine(std::string_view message);

template <class... Args>
void logPrintf(std::string_view fmt, const Args&... args) {
    logLine(format(fmt, args...));
}

}  // namespace vantral::base
