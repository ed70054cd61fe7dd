/*
 * Returns the calling thread's stack on Windows, up to 62 frames after stackTrace's own, as one
 * tab-indented line per frame. Each line holds the file name of the module that contains the
 * address and the address's hex offset from that module's base.
 */
#include <windows.h>

#include <cstdio>

#include "base/guard.h"
#include "base/utf.h"

namespace vantral::base {

std::string stackTrace() {
    void* frames[62];
    const USHORT n = CaptureStackBackTrace(1, 62, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        HMODULE mod = nullptr;
        std::string modName = "?";
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &mod)) {
            wchar_t path[MAX_PATH];
            const DWORD len = GetModuleFileNameW(mod, path, MAX_PATH);
            modName = narrow(std::wstring_view(path, len));
            if (auto slash = modName.find_last_of("\\/"); slash != std::string::npos) modName.erase(0, slash + 1);
        }
        char line[96];
        // When the module lookup fails, mod stays null, so the line shows "?" and the raw address.
        std::snprintf(line, sizeof line, "+0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(frames[i]) -
                                                      reinterpret_cast<ULONG_PTR>(mod)));
        out += "\t" + modName + line + "\n";
    }
    return out;
}

}  // namespace vantral::base
