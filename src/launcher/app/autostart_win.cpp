/*
 * Writes and removes the launcher's value under the current user's Run key, and applyAutostart
 * picks one of the two from the choice. Both convert the name and text to UTF-16 first and return
 * the conversion error before touching the registry.
 */
#include <windows.h>

#include "base/win/error.h"
#include "base/win/text.h"
#include "launcher/app/autostart.h"

namespace vantral::launcher::app {

base::Error setRunValue(std::string_view name, std::string_view text) {
    base::Result<std::wstring> wname = base::win::toUtf16(name, "Run value name");
    if (!wname) return wname.error();
    base::Result<std::wstring> wtext = base::win::toUtf16(text, "Run value");
    if (!wtext) return wtext.error();
    // REG_SZ data size is in bytes and includes the terminating NUL: a 10-character text gives
    // (10+1)*2 = 22 bytes with 2-byte wchar_t.
    const DWORD bytes = static_cast<DWORD>((wtext->size() + 1) * sizeof(wchar_t));
    const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, std::wstring(kRunKey).c_str(), wname->c_str(), REG_SZ,
                                       wtext->c_str(), bytes);
    if (rc != ERROR_SUCCESS) return base::win::codeError(static_cast<std::uint32_t>(rc));
    return {};
}

base::Error deleteRunValue(std::string_view name) {
    base::Result<std::wstring> wname = base::win::toUtf16(name, "Run value name");
    if (!wname) return wname.error();
    const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(kRunKey).c_str(), wname->c_str());
    // A value that is already gone counts as success, so turning the option off twice is harmless.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return base::win::codeError(static_cast<std::uint32_t>(rc));
    return {};
}

base::Error applyAutostart(const paths& p, bool on) {
    if (on) return setRunValue(kRunValueName, runValueData(p.appExe));
    return deleteRunValue(kRunValueName);
}

}  // namespace vantral::launcher::app
