/*
 * Windows answers to the host queries: the DNS host name, an empty account name and the fixed OS
 * name.
 */
#include <windows.h>

#include "base/host.h"
#include "base/sys_error.h"
#include "base/utf.h"

namespace vantral::base {

Result<std::string> hostname() {
    wchar_t buf[256];
    DWORD n = 256;
    // n goes in as the buffer size and comes back as the name's length.
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n))
        return fail(winError("GetComputerNameEx", GetLastError()));
    return narrow(std::wstring_view(buf, n));
}

std::string accountName() { return ""; }

const char* osName() { return "windows"; }

}  // namespace vantral::base
