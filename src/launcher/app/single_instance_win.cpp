#include "launcher/app/single_instance.h"

#include <string>
#include <thread>

#include "base/utf.h"
#include "base/win/error.h"
#include "launcher/app/texts.h"
#include "launcher/core/core_files.h"
#include "launcher/launcher_log.h"

namespace vantral::launcher::app {

bool peerRunning() {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, std::wstring(kInstanceMutex).c_str());
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
}

base::Result<instanceMutex> createInstanceMutex() {
    HANDLE h = CreateMutexW(nullptr, FALSE, std::wstring(kInstanceMutex).c_str());
    const DWORD code = GetLastError();
    if (h == nullptr) return base::fail(base::win::codeError(code));
    instanceMutex m;
    m.handle.reset(h);
    if (code == ERROR_ALREADY_EXISTS) {
        m.handle.reset();
        m.alreadyExists = true;
    }
    return m;
}

bool signalExisting(const paths& p, int attempts, std::chrono::milliseconds wait) {
    const std::wstring cls(kWindowClass);
    for (int i = 0; i < attempts; ++i) {
        HWND w = FindWindowW(cls.c_str(), nullptr);
        if (w == nullptr) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        base::Result<std::string> image = core::processImagePath(pid);
        if (!image || !sameFile(*image, p.appExe)) {
            const base::Error err = image ? base::Error() : image.error();
            logf(p, kLogForeignWindow, base::narrow(cls), image ? *image : std::string(), err);
            return false;
        }
        AllowSetForegroundWindow(pid);
        PostMessageW(w, kShowMessage, 0, 0);
        return true;
    }
    return false;
}

}  // namespace vantral::launcher::app
