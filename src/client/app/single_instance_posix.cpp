#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "base/sys_error.h"
#include "client/app/single_instance.h"

namespace vantral::client {
namespace {

// The lock file: "<runtime dir>/<name>.<uid>.lock", the name's characters
// outside [A-Za-z0-9._-] replaced by '-'.
std::string lockPath(std::string_view name) {
    std::string dir = base::getEnv("XDG_RUNTIME_DIR");
    if (dir.empty()) dir = "/tmp";
    std::string file;
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        file.push_back(plain ? c : '-');
    }
    return base::joinPath(dir, base::format("%s.%d.lock", file, static_cast<long>(::getuid())));
}

class flockSingleInstanceLock : public singleInstanceLock {
public:
    explicit flockSingleInstanceLock(int fd) : fd_(fd) {}
    ~flockSingleInstanceLock() override { Release(); }
    void Release() override {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

base::Result<std::unique_ptr<singleInstanceLock>> acquireSingleInstance(std::string_view name) {
    const std::string path = lockPath(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(base::pathError("open", path, errno));
    // Without XDG_RUNTIME_DIR the file sits in a directory every user can
    // write: a file that another user made there could hold our lock for
    // good, so only our own regular file counts.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return base::fail(base::pathError("stat", path, err));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return base::fail(base::Errorf("lock file %s is not a regular file of this user", path));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return base::fail(errAlreadyRunning());
        return base::fail(base::pathError("flock", path, err));
    }
    return std::make_unique<flockSingleInstanceLock>(fd);
}

}  // namespace vantral::client
