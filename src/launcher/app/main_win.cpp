// Vantral.exe: the launcher program (a Windows GUI program without a console).
#include <windows.h>

#include "launcher/app/entry.h"
#include "launcher/core/supervisor.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything loads a library: only the system folder is searched,
    // never the folder this copy was started from (a download folder may
    // hold anything). The libraries outside the system's KnownDLLs are
    // delay-loaded (see app/CMakeLists.txt), so they load under this rule.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    vantral::launcher::app::launcherSettings settings;
#ifdef VANTRAL_LAUNCHER_SERVER
    settings.server = VANTRAL_LAUNCHER_SERVER;
#else
    settings.server = vantral::launcher::core::defaultServerEndpoint();
#endif
    return vantral::launcher::app::launcherMain(settings);
}
