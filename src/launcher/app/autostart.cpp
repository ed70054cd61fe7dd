/*
 * Reads and writes the start-at-login choice file and builds the Run value's data. A missing,
 * unreadable or unrecognised file counts as on, so only an explicit "off" turns starting at login
 * off.
 */
#include "launcher/app/autostart.h"

#include "base/fs.h"
#include "base/strings.h"
#include "launcher/app/texts.h"
#include "launcher/launcher_log.h"
#include "launcher/safe_write.h"

namespace vantral::launcher::app {

bool choiceFromContent(std::string_view content) { return base::trimSpace(content) != "off"; }

bool loginDesired(const paths& p) {
    base::Result<std::string> content = base::readFile(p.choiceFile);
    if (!content) return true;
    return choiceFromContent(*content);
}

void saveLoginChoice(const paths& p, bool on) {
    if (base::Error err = writeAtomic(p.choiceFile, on ? "on\n" : "off\n")) logf(p, kLogSaveChoiceFailed, err);
}

// Example: appExe C:\A B\Vantral.exe gives "C:\A B\Vantral.exe" --background; the quotes keep a
// path with spaces as one argument.
std::string runValueData(std::string_view appExe) {
    std::string data = "\"";
    data += appExe;
    data += "\" ";
    data += kBackgroundOption;
    return data;
}

}  // namespace vantral::launcher::app
