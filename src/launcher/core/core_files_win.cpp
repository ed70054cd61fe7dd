// The core files' Windows part: the native architecture, the lock handles,
// and the proof that a process maps the locked file.
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/utf.h"
#include "base/win/error.h"
#include "base/win/text.h"
#include "launcher/core/core_files.h"
#include "launcher/safe_write.h"

namespace vantral::launcher::core {

std::uint16_t nativeProcessorArchitecture() {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture;
}

base::Result<base::UniqueHandle> openLocked(std::string_view path, std::string_view expected) {
    base::Result<std::wstring> wide = base::win::toUtf16(path);
    if (!wide) return base::fail(wide.error());
    // Read sharing only: while this handle is open nobody may open the file
    // for writing, deleting or renaming; reading and mapping it to run stay
    // possible. The reparse point itself is opened, never what it points to.
    base::UniqueHandle h(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return base::fail(base::win::lastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return base::fail(base::win::lastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return base::fail(base::Errorf("%s 是重解析点，已拒绝使用", path));
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size != expected.size()) return base::fail(base::Errorf("%s 的大小与预期不符", path));

    // Read through this handle and compared a piece at a time: a 32-bit
    // launcher never holds a second whole copy of the client.
    std::string buf(std::min(expected.size(), kCompareChunk), '\0');
    std::size_t have = 0;
    bool same = true;
    while (have < expected.size()) {
        const DWORD want = static_cast<DWORD>(std::min(expected.size() - have, buf.size()));
        DWORD got = 0;
        if (!ReadFile(h.get(), buf.data(), want, &got, nullptr))
            return base::fail(base::Errorf("读取 %s 失败：%v", path, base::win::lastError()));
        if (got == 0) return base::fail(base::Errorf("读取 %s 失败：%v", path, base::Error::New("unexpected end of file")));
        same = same && expected.compare(have, got, std::string_view(buf.data(), got)) == 0;
        have += got;
    }
    if (!same) return base::fail(base::Errorf("%s 的内容与预期不符", path));
    return h;
}

base::Result<lockHandles> lock(const coreSet& cores) {
    base::Result<base::UniqueHandle> core = openLocked(cores.corePath, cores.coreData);
    if (!core) return base::fail(core.error());
    base::Result<base::UniqueHandle> ca = openLocked(cores.caPath, cores.caData);
    if (!ca) return base::fail(ca.error());  // the client file's handle closes with `core`
    lockHandles out;
    out.push_back(std::move(*core));
    out.push_back(std::move(*ca));
    return out;
}

base::Result<std::string> processImagePath(DWORD pid) {
    base::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return base::fail(base::win::lastError());
    wchar_t buf[1024];
    DWORD size = 1024;
    SetLastError(ERROR_SUCCESS);
    if (!QueryFullProcessImageNameW(process.get(), 0, buf, &size)) {
        return base::fail(base::win::lastErrorOrCallFailed());
    }
    return base::narrow(std::wstring_view(buf, size));
}

base::Error sameFileAs(HANDLE file, std::string_view path) {
    base::Result<std::wstring> wide = base::win::toUtf16(path);
    if (!wide) return wide.error();
    // Attributes only: this open works while the lock handle denies write sharing.
    base::UniqueHandle other(CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
    if (!other) return base::win::lastError();
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    if (!GetFileInformationByHandle(file, &a)) return base::win::lastError();
    if (!GetFileInformationByHandle(other.get(), &b)) return base::win::lastError();
    if (a.dwVolumeSerialNumber != b.dwVolumeSerialNumber || a.nFileIndexHigh != b.nFileIndexHigh ||
        a.nFileIndexLow != b.nFileIndexLow)
        return base::Errorf("%s 不是已校验的那个文件", path);
    return {};
}

base::Error verifyImage(DWORD pid, HANDLE file) {
    base::Result<std::string> image = processImagePath(pid);
    if (!image) return image.error();
    return sameFileAs(file, *image);
}

}  // namespace vantral::launcher::core
