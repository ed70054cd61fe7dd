// Vantral.exe: the launcher program (a Windows GUI program without a console).
#include <windows.h>

#include "launcher/app/entry.h"
#include "launcher/core/supervisor.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    vantral::launcher::app::launcherSettings settings;
#ifdef VANTRAL_LAUNCHER_SERVER
    settings.server = VANTRAL_LAUNCHER_SERVER;
#else
    settings.server = vantral::launcher::core::defaultServerEndpoint();
#endif
    return vantral::launcher::app::launcherMain(settings);
}
