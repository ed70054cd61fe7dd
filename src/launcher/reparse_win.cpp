// rejectReparse for Windows: the path's attributes, and for a reparse point
// its tag, read without following it.
#include <windows.h>

#include "base/format.h"
#include "base/handle.h"
#include "base/sys_error.h"
#include "base/win/text.h"
#include "launcher/safe_write.h"

#ifndef IO_REPARSE_TAG_AF_UNIX
#define IO_REPARSE_TAG_AF_UNIX 0x80000023L
#endif
#ifndef IO_REPARSE_TAG_DEDUP
#define IO_REPARSE_TAG_DEDUP 0x80000013L
#endif

namespace vantral::launcher {
namespace {

base::Error refused(std::string_view path) { return base::Errorf("%s 是链接或重解析点，已拒绝使用", path); }

}  // namespace

base::Error rejectReparse(std::string_view path) {
    base::Result<std::wstring> wide = base::win::toUtf16(path);
    if (!wide) return wide.error();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
        base::Error err = base::winPathError("GetFileAttributesEx", path, GetLastError());
        if (base::isNotExist(err)) return {};
        return err;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return {};

    // The reparse point itself (not what it points to) tells its tag.
    base::UniqueHandle h(CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return base::winPathError("CreateFile", path, GetLastError());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return base::winPathError("GetFileInformationByHandleEx", path, GetLastError());
    // The attributes said "reparse point" but the reparse point itself tells
    // no tag: it cannot be judged, so it is refused (Wine reports a Unix link
    // to a directory this way).
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return refused(path);
    if (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)
        return refused(path);
    const bool isDir = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!isDir && tag.ReparseTag != IO_REPARSE_TAG_DEDUP && tag.ReparseTag != IO_REPARSE_TAG_AF_UNIX)
        return refused(path);
    return {};
}

}  // namespace vantral::launcher
