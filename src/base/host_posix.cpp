/*
 * Linux answers to the host queries: the host name comes from gethostname, and the real user id's
 * account name from the password database.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/host.h"
#include "base/sys_error.h"

namespace vantral::base {

Result<std::string> hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and one byte held back, so the name stays terminated even when
    // truncated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail(sysError("gethostname", errno));
    return std::string(buf);
}

std::string accountName() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd pw{}, *found = nullptr;
        const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // A too-small buffer is doubled and the lookup retried, up to 1 MiB.
        if (err == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0 || !found || !found->pw_name) return "";
        return found->pw_name;
    }
}

const char* osName() { return "linux"; }

}  // namespace vantral::base
