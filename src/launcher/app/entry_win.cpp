#include "launcher/app/entry.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "base/utf.h"
#include "base/win/error.h"
#include "launcher/app/command_line.h"
#include "launcher/app/embedded.h"
#include "launcher/app/self_install.h"
#include "launcher/app/single_instance.h"
#include "launcher/app/texts.h"
#include "launcher/app/window.h"
#include "launcher/core/core_files.h"
#include "launcher/core/packed_core.h"
#include "launcher/core/supervisor.h"
#include "launcher/launcher_log.h"
#include "launcher/paths.h"

namespace vantral::launcher::app {
namespace {

// The full path of the running executable.
base::Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return base::fail(base::Errorf("GetModuleFileName: %w", base::win::lastError()));
        if (n < buf.size()) return base::narrow(std::wstring_view(buf.data(), n));
        if (buf.size() >= 32768) return base::fail(base::Error::New("GetModuleFileName: path too long"));
        buf.resize(buf.size() * 2);
    }
}

// The arguments after the program name, as the system splits the command line.
std::vector<std::string> arguments() {
    std::vector<std::string> out;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return out;
    for (int i = 1; i < argc; ++i) out.push_back(base::narrow(argv[i]));
    LocalFree(argv);
    return out;
}

int fatal(const paths& p, const base::Error& err) {
    logf(p, kLogError, err);
    messageBox(nullptr, err.message(), MB_ICONERROR);
    return 1;
}

// The installed copy: the one running launcher of the session.
int runInstalled(const paths& p, const launcherSettings& settings, std::span<const std::string> args) {
    base::Result<instanceMutex> mutex = createInstanceMutex();
    if (!mutex) return fatal(p, mutex.error());
    if (mutex->alreadyExists) {
        (void)signalExisting(p);
        return 0;
    }
    base::Result<core::embeddedCore> embedded = loadEmbeddedCore();
    if (!embedded) return fatal(p, embedded.error());
    // The build for this machine, inflated once; the bytes live until the
    // launcher ends (the core set and the supervisor refer to them).
    const std::uint16_t arch = core::nativeProcessorArchitecture();
    base::Result<std::string> client = core::unpackCore(core::chooseBuild(arch, *embedded).data);
    if (!client) return fatal(p, client.error());
    (arch == core::kProcessorArchitectureIntel ? embedded->core386 : embedded->coreAmd64) = *client;
    base::Result<core::coreSet> cores = core::prepareCore(p, *embedded, arch);
    if (!cores) return fatal(p, cores.error());
    logf(p, kLogStarted, cores->corePath);
    enableVisualStyles(p);
    core::supervisorOptions options;
    options.server = settings.server;
    core::supervisor sup(*cores, p.clientLog, std::move(options));
    if (base::Error err = runUI(p, sup, hasBackgroundOption(args))) return fatal(p, err);
    logf(p, kLogExited);
    return 0;
}

}  // namespace

int launcherMain(const launcherSettings& settings) {
    SetProcessDPIAware();
    base::Result<paths> p = resolvePaths();
    if (!p) {
        messageBox(nullptr, p.error().message(), MB_ICONERROR);
        return 1;
    }
    if (base::Error err = ensureDirs(*p)) {
        messageBox(nullptr, err.message(), MB_ICONERROR);
        return 1;
    }
    base::Result<std::string> self = executablePath();
    if (!self) return fatal(*p, self.error());
    const std::vector<std::string> args = arguments();

    if (peerRunning()) {
        if (!signalExisting(*p)) messageBox(nullptr, kPeerWithoutWindow, MB_ICONINFORMATION);
        return 0;
    }
    if (sameFile(*self, p->appExe)) return runInstalled(*p, settings, args);

    {
        // Copies started at once (a double double-click on a slow first run)
        // install one after the other: the later one finds the same bytes
        // installed, writes nothing and starts the installed copy, which
        // then signals the running window.
        const installLock lock = installLock::acquire();
        if (base::Error err = installAndRelaunch(*p, *self, args)) return fatal(*p, err);
    }
    logf(*p, kLogInstalled, p->appExe);
    return 0;
}

}  // namespace vantral::launcher::app
