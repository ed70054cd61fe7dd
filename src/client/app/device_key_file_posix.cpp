#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/handle.h"
#include "client/app/device_key_file.h"

namespace vantral::client {

std::expected<std::string, fileRefusal> readRegularFileNoFollow(std::string_view path) {
    const std::string p(path);
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(fileRefusal::notRegular);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(fileRefusal::notRegular);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fileRefusal::readFailed);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 65536) return out;  // longer than any key: the caller refuses it
    }
}

}  // namespace vantral::client
