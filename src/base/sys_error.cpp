/*
 * Builds Error values that carry a POSIX errno or a Win32 code, with a message made of the
 * operation, an optional path and the system's own text for the code.
 */
#include "base/sys_error.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#endif

namespace vantral::base {

std::string errnoText(int code) {
    std::string text = std::strerror(code);
    // Lower-cases the first letter unless the second is also a capital. "No such file" becomes "no
    // such file", but a text opening with an acronym stays as it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error sysError(std::string_view op, int code) {
    std::string msg(op);
    msg += ": ";
    msg += errnoText(code);
    return Error::Sys(SysDomain::posix, code, std::move(msg));
}

Error pathError(std::string_view op, std::string_view path, int code) {
    std::string msg(op);
    msg += " ";
    msg += path;
    msg += ": ";
    msg += errnoText(code);
    return Error::Sys(SysDomain::posix, code, std::move(msg));
}

#ifdef _WIN32
std::string winErrorText(std::uint32_t code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, which must be released with LocalFree; US English text is
    // requested.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    // Strips the trailing line break and period so the text can follow "op: " inside a longer
    // message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // An unknown code or a failed lookup still yields a message naming the number.
    if (text.empty()) text = "Winapi error #" + std::to_string(code);
    return text;
}

Error winError(std::string_view op, std::uint32_t code) {
    std::string msg(op);
    msg += ": ";
    msg += winErrorText(code);
    return Error::Sys(SysDomain::win32, code, std::move(msg));
}

Error winPathError(std::string_view op, std::string_view path, std::uint32_t code) {
    std::string msg(op);
    msg += " ";
    msg += path;
    msg += ": ";
    msg += winErrorText(code);
    return Error::Sys(SysDomain::win32, code, std::move(msg));
}
#endif

}  // namespace vantral::base
