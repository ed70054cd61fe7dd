// The start-at-login choice: a small file of the install tree holds the
// user's choice, and a value under the current user's Run key starts the
// installed launcher with "--background" at logon.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/paths.h"

namespace vantral::launcher::app {

// HKEY_CURRENT_USER\<kRunKey>, value kRunValueName, REG_SZ.
inline constexpr std::wstring_view kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "Vantral";

// The choice a file's content stands for: off exactly when the content, with
// surrounding white space removed, is "off"; anything else is on.
bool choiceFromContent(std::string_view content);
// The saved choice; a choice file that is missing or unreadable means on.
bool loginDesired(const paths& p);
// Writes "on\n" or "off\n" to the choice file (writeAtomic). A failure is
// only logged ("保存自启动选择失败：%v").
void saveLoginChoice(const paths& p, bool on);

// The Run value's data: `appExe` in double quotes, a space and "--background".
std::string runValueData(std::string_view appExe);

#ifdef _WIN32
// Sets the REG_SZ value `name` of the Run key to `text` (the key is created
// when missing). A text holding a NUL character is refused.
base::Error setRunValue(std::string_view name, std::string_view text);
// Removes the value `name` of the Run key; an absent value counts as removed.
base::Error deleteRunValue(std::string_view name);
// Sets the Run value "Vantral" to runValueData(appExe) when `on`, else removes it.
base::Error applyAutostart(const paths& p, bool on);
#endif

}  // namespace vantral::launcher::app
