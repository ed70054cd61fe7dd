#include "base/win/error.h"

#include <windows.h>

#include "base/sys_error.h"

namespace vantral::base::win {

Error codeError(std::uint32_t code) { return Error::Sys(SysDomain::win32, code, winErrorText(code)); }

Error lastError() { return codeError(GetLastError()); }

Error lastErrorOrCallFailed() {
    const DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) return Error::New("call failed");
    return codeError(code);
}

Error lastError(std::string_view op) {
    const DWORD code = GetLastError();
    return winError(op, code);
}

}  // namespace vantral::base::win
