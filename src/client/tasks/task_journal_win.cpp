// The journal's file-system steps on Windows.
#include <windows.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/sys_error.h"
#include "base/utf.h"
#include "client/tasks/task_journal.h"

namespace vantral::client {
namespace {

base::Result<std::wstring> toUTF16(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return base::fail(base::Error::New("invalid argument"));
    return base::widen(s);
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000;

bool toSystemTime(std::int64_t ticks, SYSTEMTIME& st) {
    if (ticks < 0) return false;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return FileTimeToSystemTime(&ft, &st) != 0;
}

bool toTicks(const SYSTEMTIME& st, std::int64_t& ticks) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return true;
}

}  // namespace

base::Error replaceClientTaskFile(std::string_view source, std::string_view target) {
    base::Result<std::wstring> from = toUTF16(source);
    if (!from) return from.error();
    base::Result<std::wstring> to = toUTF16(target);
    if (!to) return to.error();
    if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return base::winPathError("rename", std::string(source) + " " + std::string(target), GetLastError());
    return {};
}

base::Result<std::vector<journalDirEntry>> listJournalDir(std::string_view dir) {
    WIN32_FIND_DATAW fd{};
    const std::wstring pattern = base::widen(base::joinPath(dir, "*"));
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return std::vector<journalDirEntry>{};
        return base::fail(base::winPathError("open", dir, err));
    }
    std::vector<journalDirEntry> out;
    for (;;) {
        const std::string name = base::narrow(fd.cFileName);
        if (name != "." && name != "..") {
            const bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            out.push_back(journalDirEntry{name, isDir});
        }
        if (!FindNextFileW(h, &fd)) {
            const DWORD err = GetLastError();
            FindClose(h);
            if (err != ERROR_NO_MORE_FILES) return base::fail(base::winPathError("readdir", dir, err));
            return out;
        }
    }
}

std::int32_t localUTCOffsetSeconds(std::int64_t unixSeconds) {
    SYSTEMTIME utc, local;
    const std::int64_t ticks = unixSeconds * 10000000 + kEpochDifference;
    if (!toSystemTime(ticks, utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
    std::int64_t localTicks = 0;
    if (!toTicks(local, localTicks)) return 0;
    return static_cast<std::int32_t>((localTicks - ticks) / 10000000);
}

}  // namespace vantral::client
