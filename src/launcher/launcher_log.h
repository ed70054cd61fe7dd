// The launcher's own log, `launcherLog` of the install tree: one line per
// call, "<local date and time> [<launcher version>] <message>\n". Logging
// never fails the caller; a log grown past 256 KiB is started afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/time.h"
#include "launcher/paths.h"

namespace vantral::launcher {

// A log larger than this is deleted before the next line (no backup copy).
inline constexpr std::uint64_t kLauncherLogLimit = 262144;

// "2026-11-05 09:07:03 [20261105-windows-gui-v2.0.0] <message>\n" for the
// local calendar time `local`.
std::string logLine(const base::CivilTime& local, std::string_view message);

// Appends logLine(now, message) to `launcherLog` in one write, opening and
// closing the file for it. A log that is a link, or that cannot be opened or
// written, loses the line silently.
void logMessage(const paths& p, std::string_view message);

// logMessage of the message made from `fmt` and its values (base::format verbs).
template <class... Args>
void logf(const paths& p, std::string_view fmt, const Args&... args) {
    logMessage(p, base::format(fmt, args...));
}

}  // namespace vantral::launcher
