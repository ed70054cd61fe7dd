/*
 * Win32 file-system helpers. UTF-8 paths are widened for the wide-character API, and names read
 * back are narrowed. Failures become errors that name the operation, the path and the system code.
 * File owns one handle opened with read, write and delete sharing; nullptr in h_ marks it closed,
 * so both close() and the destructor may run.
 */
#include <windows.h>

#include "base/fs.h"
#include "base/sys_error.h"
#include "base/utf.h"
#include "base/win/text.h"

namespace vantral::base {
namespace {

// Reparse points count as symlinks, never as directories, and devices are not regular files. The
// size joins the two halves: high 1 and low 5 give 4294967301.
FileInfo infoFromAttributes(const WIN32_FILE_ATTRIBUTE_DATA& d) {
    FileInfo fi;
    fi.isSymlink = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    fi.isDir = !fi.isSymlink && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.isRegular = !fi.isSymlink && !fi.isDir && (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    fi.size = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    return fi;
}

}  // namespace

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string t = n > 0 ? narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
    while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
    return t;
}

std::string getEnv(std::string_view name) {
    const std::wstring w = widen(name);
    // The size query includes the terminator, and 0 means unset. For the value abc, n is 4 and the
    // second call returns 3, the length kept.
    const DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring buf(n, L'\0');
    const DWORD m = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
    buf.resize(m);
    return narrow(buf);
}

Result<FileInfo> lstatPath(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &d))
        return fail(winPathError("GetFileAttributesEx", path, GetLastError()));
    return infoFromAttributes(d);
}

// Opening with no access rights and FILE_FLAG_BACKUP_SEMANTICS follows links and also works on
// directories. Anything that is not a directory counts as regular.
Result<FileInfo> statPath(std::string_view path) {
    HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(winPathError("CreateFile", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION bi{};
    const BOOL ok = GetFileInformationByHandle(h, &bi);
    // The error is read before CloseHandle, which could overwrite it.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return fail(winPathError("GetFileInformationByHandle", path, err));
    FileInfo fi;
    fi.isDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.isRegular = !fi.isDir;
    fi.size = (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
    return fi;
}

// Missing parents are created first. An existing directory is success; an existing non-directory
// fails with ERROR_DIRECTORY.
Error mkdirAll(std::string_view path, std::uint32_t mode) {
    std::string p(path);
    while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    const DWORD attrs = GetFileAttributesW(widen(p).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return winPathError("mkdir", path, ERROR_DIRECTORY);
    }
    const std::size_t slash = p.find_last_of("\\/");
    // Recursion stops at a separator at index 0 or one right after a drive letter, so for C:\a the
    // parent C: is never created.
    if (slash != std::string::npos && slash > 0 && !(slash == 2 && p[1] == ':')) {
        if (Error e = mkdirAll(std::string_view(p).substr(0, slash), mode)) return e;
    }
    if (!CreateDirectoryW(widen(p).c_str(), nullptr)) {
        const DWORD err = GetLastError();
        // ERROR_ALREADY_EXISTS on a path that is now a directory, such as one made concurrently,
        // counts as success.
        const DWORD again = GetFileAttributesW(widen(p).c_str());
        if (err == ERROR_ALREADY_EXISTS && again != INVALID_FILE_ATTRIBUTES && (again & FILE_ATTRIBUTE_DIRECTORY))
            return {};
        return winPathError("mkdir", path, err);
    }
    return {};
}

Error chmodPath(std::string_view path, std::uint32_t mode) {
    const std::wstring w = widen(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return winPathError("chmod", path, GetLastError());
    // Only the owner-write bit 0200 matters: 0644 clears read-only and 0444 sets it, while other
    // attributes are kept.
    if (mode & 0200) attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else attrs |= FILE_ATTRIBUTE_READONLY;
    if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(w.c_str(), attrs)) return winPathError("chmod", path, GetLastError());
    return {};
}

Error removeFile(std::string_view path) {
    if (!DeleteFileW(widen(path).c_str())) return winPathError("remove", path, GetLastError());
    return {};
}

Error renamePath(std::string_view from, std::string_view to) {
    // An existing destination is replaced, and the error names both paths.
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return winPathError("rename", std::string(from) + " " + std::string(to), GetLastError());
    return {};
}

Result<std::vector<DirEntry>> listDir(std::string_view dir) {
    WIN32_FIND_DATAW fd{};
    const std::wstring pattern = widen(joinPath(dir, "*"));
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // A directory with no matching entry is reported as an empty listing.
        if (err == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
        return fail(winPathError("open", dir, err));
    }
    std::vector<DirEntry> out;
    for (;;) {
        const std::string name = narrow(fd.cFileName);
        if (name != "." && name != "..") {
            // Linked directories (reparse points) are reported as non-directories.
            const bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            out.push_back(DirEntry{name, isDir});
        }
        if (!FindNextFileW(h, &fd)) {
            const DWORD err = GetLastError();
            FindClose(h);
            if (err != ERROR_NO_MORE_FILES) return fail(winPathError("readdir", dir, err));
            return out;
        }
    }
}

Error replaceFile(std::string_view from, std::string_view to) {
    // Unlike renamePath, a path that cannot be converted is reported as an error.
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move is flushed to disk.
    Result<std::wstring> wideFrom = win::toUtf16(from);
    if (!wideFrom) return wideFrom.error();
    Result<std::wstring> wideTo = win::toUtf16(to);
    if (!wideTo) return wideTo.error();
    if (!MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return winPathError("rename", std::string(from) + " " + std::string(to), GetLastError());
    return {};
}

Error syncDir(std::string_view) { return {}; }

Result<File> File::open(std::string_view path, unsigned flags, std::uint32_t mode) {
    DWORD access = 0;
    switch (flags & 3u) {
    case writeOnly: access = GENERIC_WRITE; break;
    case readWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
    }
    // FILE_APPEND_DATA replaces plain write access, so every write lands at the end of the file.
    if (flags & append) access = (access & ~static_cast<DWORD>(GENERIC_WRITE)) | FILE_APPEND_DATA;
    DWORD disposition = OPEN_EXISTING;
    // create with exclusive fails on an existing file, and create with truncate empties or creates
    // it. create alone opens or creates, and truncate alone needs the file to exist.
    if ((flags & create) && (flags & exclusive)) disposition = CREATE_NEW;
    else if ((flags & create) && (flags & truncate)) disposition = CREATE_ALWAYS;
    else if (flags & create) disposition = OPEN_ALWAYS;
    else if (flags & truncate) disposition = TRUNCATE_EXISTING;
    DWORD attrs = FILE_ATTRIBUTE_NORMAL;
    // Without owner-write, a newly created file is read-only; the attribute has no effect when an
    // existing file is opened.
    if ((flags & create) && !(mode & 0200)) attrs = FILE_ATTRIBUTE_READONLY;
    HANDLE h = CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(winPathError("open", path, GetLastError()));
    File f;
    f.h_ = h;
    f.path_ = std::string(path);
    return f;
}

File::File(File&& o) noexcept : path_(std::move(o.path_)), h_(o.h_) { o.h_ = nullptr; }

// The handle already held is closed first, and its error is dropped.
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        (void)close();
        path_ = std::move(o.path_);
        h_ = o.h_;
        o.h_ = nullptr;
    }
    return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return h_ != nullptr; }

Error File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD done = 0;
        // Each call is capped at 1 GiB to fit WriteFile's DWORD count, and the loop resumes after
        // however many bytes were written.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(h_, bytes.data(), chunk, &done, nullptr)) return winPathError("write", path_, GetLastError());
        bytes.remove_prefix(done);
    }
    return {};
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(h_, buf, chunk, &done, nullptr)) {
        const DWORD err = GetLastError();
        // End of file and a closed pipe both return 0 bytes, and a successful read may return
        // fewer than n.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
        return fail(winPathError("read", path_, err));
    }
    return static_cast<std::size_t>(done);
}

Error File::sync() {
    if (!FlushFileBuffers(h_)) return winPathError("sync", path_, GetLastError());
    return {};
}

Error File::close() {
    if (h_ == nullptr) return {};
    HANDLE h = h_;
    // h_ is cleared before CloseHandle, so a later close() does nothing even if this one fails.
    h_ = nullptr;
    if (!CloseHandle(h)) return winPathError("close", path_, GetLastError());
    return {};
}

}  // namespace vantral::base
