// What the WebRTC bench programs (vantral-rtc-answer, vantral-rtc-offer)
// share: JSON lines on standard output, the session description line read
// from standard input, and the process's CPU time and resident memory.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace vantral::rtcbench {

// One line on standard output, flushed; whole lines from any thread.
inline void out(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline std::string quoted(std::string_view s) {
    std::string q;
    protocol::appendJSONString(q, s);
    return q;
}

// {"type":TYPE,"sdp":"..."} (other members skipped): the SDP, or false.
inline bool readDescription(const std::string& line, std::string_view type, std::string& sdp) {
    protocol::JSONReader r(line);
    if (!r.enterObject()) return false;
    std::string_view key;
    bool typeSeen = false;
    while (r.nextMember(key)) {
        std::string_view v;
        const auto kind = r.peek();  // also past the white space after the colon
        if ((key == "type" || key == "sdp") && kind == protocol::JSONReader::Kind::string) {
            if (!r.readString(v)) return false;
            if (key == "type") typeSeen = v == type;
            else sdp.assign(v);
        } else if (!r.skipValue()) {
            return false;
        }
    }
    return !r.failed() && typeSeen && !sdp.empty();
}

inline double cpuSeconds() {
#ifdef _WIN32
    FILETIME c, e, k, u;
    if (!GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u)) return 0;
    auto v = [](FILETIME f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7; };
    return v(k) + v(u);
#else
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
#endif
}

// The resident set now, in KiB.
inline long rssKib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS pmc{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
    return static_cast<long>(pmc.WorkingSetSize / 1024);
#else
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

}  // namespace vantral::rtcbench
