// Win32 errors as base::Error values, beside base/sys_error.h (whose winError
// gives "<op>: <system text>"). Every value keeps the system code
// (SysDomain::win32), so isNotExist and isExist see through it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vantral::base::win {

// The system's error for a Win32 code with the system's text only
// ("Access is denied"); callers add their own context ("create pipe: %w").
Error codeError(std::uint32_t code);
// codeError(GetLastError()). Call it right after the failing function, before
// anything else can change the thread's last error.
Error lastError();
// lastError(), or "call failed" when the failing function left no code (some
// user-interface and job functions fail without setting one).
Error lastErrorOrCallFailed();
// base::winError(op, GetLastError()): "<op>: <system text>".
Error lastError(std::string_view op);

}  // namespace vantral::base::win
