// Operating-system errors in the form "<op>: <system text>" or, with a path,
// "<op> <path>: <system text>". The system code stays in the error so that
// isNotExist and isExist recognise it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::base {

// The system's text for an errno value (lower-case first letter, as "no such
// file or directory").
std::string errnoText(int code);
Error sysError(std::string_view op, int code);
Error pathError(std::string_view op, std::string_view path, int code);

#ifdef _WIN32
// The system's text for a Win32 error code, without trailing period.
std::string winErrorText(std::uint32_t code);
Error winError(std::string_view op, std::uint32_t code);
Error winPathError(std::string_view op, std::string_view path, std::uint32_t code);
#endif

}  // namespace vantral::base
