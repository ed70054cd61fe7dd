// rejectReparse for POSIX systems: a symbolic link is what a reparse point
// is on Windows.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "base/sys_error.h"
#include "launcher/safe_write.h"

namespace vantral::launcher {

base::Error rejectReparse(std::string_view path) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return {};
        return base::pathError("lstat", path, err);
    }
    if (S_ISLNK(st.st_mode)) return base::Errorf("%s 是链接或重解析点，已拒绝使用", path);
    return {};
}

}  // namespace vantral::launcher
