#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/host.h"
#include "base/sys_error.h"

namespace vantral::base {

Result<std::string> hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail(sysError("gethostname", errno));
    return std::string(buf);
}

const char* osName() { return "linux"; }

}  // namespace vantral::base
