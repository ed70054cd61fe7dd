/*
 * Builds one log line from a local calendar time and the launcher version, and appends it to the
 * launcher log. Each call opens, writes and closes the file. logMessage refuses a link first, then
 * removes a log over kLauncherLogLimit, then opens in append mode so a removed log starts afresh.
 * Every failure drops the line without telling the caller.
 */
#include "launcher/launcher_log.h"

#include <chrono>
#include <cstdio>

#include "base/fs.h"
#include "launcher/safe_write.h"
#include "launcher/version.h"

namespace vantral::launcher {

std::string logLine(const base::CivilTime& local, std::string_view message) {
    char stamp[40];
    // The year is padded to four digits and the other fields to two, so 2026, 11, 5, 9, 7, 3 give
    // "2026-11-05 09:07:03".
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02u:%02u:%02u", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    std::string line = stamp;
    line += " [";
    line += kLauncherVersion;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void logMessage(const paths& p, std::string_view message) {
    const base::WallTime now = base::wallNow();
    // The local offset is asked for at the current whole second. Flooring rounds a time before the
    // epoch down rather than toward zero.
    const std::int64_t secs =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string line = logLine(base::civilTime(now, base::localUTCOffsetSeconds(secs)), message);

    // Like every file the launcher writes, the log is never written through a link.
    if (rejectReparse(p.launcherLog)) return;
    // lstat reads the link itself, and only a regular entry over the limit is removed. A missing
    // file or a directory is left for the open below to handle.
    if (base::Result<base::FileInfo> info = base::lstatPath(p.launcherLog);
        info && !info->isDir && info->size > kLauncherLogLimit)
        (void)base::removeFile(p.launcherLog);
    base::Result<base::File> f =
        base::File::open(p.launcherLog, base::File::writeOnly | base::File::create | base::File::append, 0600);
    if (!f) return;
    (void)f->write(line);
    (void)f->close();
}

}  // namespace vantral::launcher
