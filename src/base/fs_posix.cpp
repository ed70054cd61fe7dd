/*
 * Provides the POSIX bodies of the fs.h helpers. Each failed system call becomes a pathError built
 * from the operation name, the path and errno. File wraps a descriptor opened with O_CLOEXEC.
 * open, read and write retry on EINTR. Moves hand the descriptor over and leave -1 behind, so the
 * destructor and close release it only once.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/sys_error.h"

namespace vantral::base {
namespace {

FileInfo toInfo(const struct stat& st) {
    FileInfo fi;
    fi.isRegular = S_ISREG(st.st_mode);
    fi.isDir = S_ISDIR(st.st_mode);
    fi.isSymlink = S_ISLNK(st.st_mode);
    fi.size = static_cast<std::uint64_t>(st.st_size);
    return fi;
}

}  // namespace

// An unset or empty TMPDIR falls back to "/tmp".
std::string tempDir() {
    std::string t = getEnv("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

std::string getEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
}

Result<FileInfo> lstatPath(std::string_view path) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
    return toInfo(st);
}

Result<FileInfo> statPath(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    return toInfo(st);
}

// An existing directory is success and an existing non-directory gives ENOTDIR. Otherwise trailing
// slashes are ignored, parents are made first and then this level: for "a/b/", mkdirAll("a") runs
// before mkdir("a/b/"). A parent at position 0 ("/a") stops the recursion at the root.
Error mkdirAll(std::string_view path, std::uint32_t mode) {
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, ENOTDIR);
    }
    std::size_t end = p.size();
    while (end > 1 && p[end - 1] == '/') --end;
    const std::size_t slash = p.find_last_of('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        if (Error e = mkdirAll(std::string_view(p).substr(0, slash), mode)) return e;
    }
    if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        // EEXIST is accepted when another creator made a directory first. lstat means a symbolic
        // link to a directory does not count.
        if (err == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, err);
    }
    return {};
}

Error chmodPath(std::string_view path, std::uint32_t mode) {
    if (::chmod(std::string(path).c_str(), static_cast<mode_t>(mode)) != 0) return pathError("chmod", path, errno);
    return {};
}

Error removeFile(std::string_view path) {
    if (::unlink(std::string(path).c_str()) != 0) return pathError("remove", path, errno);
    return {};
}

Error renamePath(std::string_view from, std::string_view to) {
    if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
        // The error text names both paths, separated by a space.
        return pathError("rename", std::string(from) + " " + std::string(to), errno);
    }
    return {};
}

Result<std::vector<DirEntry>> listDir(std::string_view dir) {
    const std::string path(dir);
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return fail(pathError("open", path, errno));
    std::vector<DirEntry> out;
    for (;;) {
        // errno is cleared because readdir returns null both at the end and on error.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return fail(pathError("readdirent", path, err));
            return out;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        // When the file system does not fill d_type, fstatat without following links decides. A
        // failed fstatat or a symbolic link counts as not a directory.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(DirEntry{name, isDir});
    }
}

Error replaceFile(std::string_view from, std::string_view to) { return renamePath(from, to); }

Error syncDir(std::string_view dir) {
    const std::string path(dir);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    Error err;
    // The descriptor is closed whether fsync succeeded or not, and errors from that close are not
    // reported.
    if (::fsync(fd) != 0) err = pathError("sync", path, errno);
    ::close(fd);
    return err;
}

Result<File> File::open(std::string_view path, unsigned flags, std::uint32_t mode) {
    int oflags = O_CLOEXEC;
    // The low two bits choose the access mode; the value 3 falls back to read-only.
    switch (flags & 3u) {
    case writeOnly: oflags |= O_WRONLY; break;
    case readWrite: oflags |= O_RDWR; break;
    default: oflags |= O_RDONLY; break;
    }
    if (flags & create) oflags |= O_CREAT;
    if (flags & exclusive) oflags |= O_EXCL;
    if (flags & truncate) oflags |= O_TRUNC;
    if (flags & append) oflags |= O_APPEND;
    const std::string p(path);
    int fd;
    do {
        fd = ::open(p.c_str(), oflags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(pathError("open", path, errno));
    File f;
    f.fd_ = fd;
    f.path_ = p;
    return f;
}

File::File(File&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        (void)close();
        path_ = std::move(o.path_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return fd_ >= 0; }

Error File::write(std::string_view bytes) {
    // Loops over short writes until every byte is written or a non-EINTR error occurs.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("write", path_, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd_, buf, n);
        // A zero return means end of file, which ends readFile's loop.
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fail(pathError("read", path_, errno));
    }
}

Error File::sync() {
    if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
    return {};
}

Error File::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // fd_ is cleared before ::close, so a second close or the destructor does nothing. EINTR from
    // close is neither retried nor reported.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return pathError("close", path_, errno);
    return {};
}

}  // namespace vantral::base
