// Helpers of the launcher's tests: a fresh install tree in a temporary
// directory, files, and links (where the system can make them).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "launcher/paths.h"
#include "unit/base/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "base/utf.h"
#else
#include <unistd.h>
#endif

namespace vantral::launcher::testutil {

inline std::string content(const std::string& path) {
    base::Result<std::string> r = base::readFile(path);
    return r ? *r : std::string("<missing>");
}

inline void put(const std::string& path, std::string_view bytes) {
    auto f = base::File::open(path, base::File::writeOnly | base::File::create | base::File::truncate, 0600);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_FALSE(f->write(bytes));
    ASSERT_FALSE(f->close());
}

inline bool exists(const std::string& path) { return static_cast<bool>(base::lstatPath(path)); }

// Makes `link` a link to `target`: a symbolic link on POSIX systems; on
// Windows a junction for a directory and a symbolic link for a file. Returns
// "" on success, else why not (Wine, for one, makes neither).
inline std::string makeLink(const std::string& target, const std::string& link, bool isDir) {
#ifdef _WIN32
    const std::wstring wlink = base::widen(link);
    if (isDir) {
        if (!CreateDirectoryW(wlink.c_str(), nullptr)) return "CreateDirectory failed";
        HANDLE h = CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "cannot open the junction's directory";
        const std::wstring sub = L"\\??\\" + base::widen(target);
        const std::size_t subBytes = sub.size() * sizeof(wchar_t);
        // REPARSE_DATA_BUFFER of a mount point: tag, length, reserved, then
        // the substitute and print names (the print name left empty).
        std::vector<unsigned char> buf(8 + 8 + subBytes + 2 * sizeof(wchar_t));
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        const WORD dataLen = static_cast<WORD>(buf.size() - 8);
        const WORD offsets[4] = {0, static_cast<WORD>(subBytes), static_cast<WORD>(subBytes + sizeof(wchar_t)), 0};
        std::memcpy(buf.data(), &tag, 4);
        std::memcpy(buf.data() + 4, &dataLen, 2);
        std::memcpy(buf.data() + 8, offsets, sizeof offsets);
        std::memcpy(buf.data() + 16, sub.c_str(), subBytes);
        DWORD done = 0;
        const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                        nullptr, 0, &done, nullptr);
        CloseHandle(h);
        if (!ok) {
            RemoveDirectoryW(wlink.c_str());
            return "this system cannot make junctions";
        }
    } else if (!CreateSymbolicLinkW(wlink.c_str(), base::widen(target).c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return "this system cannot make symbolic links";
    }
    const DWORD attrs = GetFileAttributesW(wlink.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (isDir) RemoveDirectoryW(wlink.c_str());
        else DeleteFileW(wlink.c_str());
        return "this system reports success but makes no link";
    }
    return "";
#else
    (void)isDir;
    return ::symlink(target.c_str(), link.c_str()) == 0 ? "" : "symlink failed";
#endif
}

// The install tree under a fresh temporary LOCALAPPDATA.
struct Tree {
    base::TempDir tmp;
    paths p = *resolvePaths(tmp.path);
};

#ifdef _WIN32
// The fake client program built beside the test program (the launcher's
// core-file and supervisor tests start it as the client).
inline std::string fakeClientPath() {
    wchar_t self[1024];
    const DWORD n = GetModuleFileNameW(nullptr, self, 1024);
    return base::joinPath(base::dirName(base::narrow(std::wstring_view(self, n))), "launcher_core_fake_client.exe");
}
#endif

}  // namespace vantral::launcher::testutil
