// The launcher's main window: one small fixed-size Win32 window on the main
// thread that shows the supervisor's state and is the user's only way to
// stop the client. Closing it minimises it; "停止并退出" ends the launcher.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string_view>

#include "base/error.h"
#include "launcher/core/supervisor.h"
#include "launcher/paths.h"

namespace vantral::launcher::app {

// Writes the common-controls manifest ("ui.manifest"), activates it for the
// rest of the process and initialises the common controls. Best effort: on
// any failure the window keeps the classic look.
void enableVisualStyles(const paths& p);

// Registers the window class, creates and shows the window (minimised and
// inactive when `background`), starts the first client and runs the message
// loop until the window ends; then shuts the supervisor down.
base::Error runUI(const paths& p, core::supervisor& sup, bool background);

// MessageBoxW with the title "Vantral".
int messageBox(HWND owner, std::string_view text, UINT flags);

// Puts `text` on the clipboard as CF_UNICODETEXT; false when anything fails.
bool setClipboardText(HWND owner, std::string_view text);

}  // namespace vantral::launcher::app
#endif
