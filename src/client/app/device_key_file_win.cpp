#include <windows.h>

#include "base/handle.h"
#include "base/utf.h"
#include "client/app/device_key_file.h"

namespace vantral::client {

std::expected<std::string, fileRefusal> readRegularFileNoFollow(std::string_view path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which the attribute
    // check below then refuses.
    base::UniqueHandle h(CreateFileW(base::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return std::unexpected(fileRefusal::notRegular);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(fileRefusal::notRegular);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return std::unexpected(fileRefusal::notRegular);
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return std::unexpected(fileRefusal::notRegular);
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(fileRefusal::readFailed);
        if (n == 0) return out;
        out.append(buf, n);
        if (out.size() > 65536) return out;  // longer than any key: the caller refuses it
    }
}

}  // namespace vantral::client
