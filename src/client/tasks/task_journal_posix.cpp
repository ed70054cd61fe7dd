// The journal's file-system steps on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fs.h"
#include "base/sys_error.h"
#include "client/tasks/task_journal.h"

namespace vantral::client {

base::Error replaceClientTaskFile(std::string_view source, std::string_view target) {
    if (base::Error e = base::renamePath(source, target)) return e;
    // The rename is durable only once the directory itself is on the disk.
    const std::string dir = base::dirName(target);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::pathError("open", dir, errno);
    base::Error err;
    if (::fsync(fd) != 0) err = base::pathError("sync", dir, errno);
    ::close(fd);
    return err;
}

base::Result<std::vector<journalDirEntry>> listJournalDir(std::string_view dir) {
    const std::string path(dir);
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return base::fail(base::pathError("open", path, errno));
    std::vector<journalDirEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return base::fail(base::pathError("readdirent", path, err));
            return out;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(journalDirEntry{name, isDir});
    }
}

std::int32_t localUTCOffsetSeconds(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace vantral::client
