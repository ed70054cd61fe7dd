/*
 * Makes the system calls behind the session's single-instance scheme: probing and creating the
 * instance mutex, holding the install mutex for the lifetime of an installLock, and finding and
 * signalling the running window. The meaning of each mutex answer comes from openAnswer and
 * createAnswer.
 */
#include "launcher/app/single_instance.h"

#include <string>
#include <thread>
#include <utility>

#include "base/utf.h"
#include "base/win/error.h"
#include "launcher/app/texts.h"
#include "launcher/core/core_files.h"
#include "launcher/launcher_log.h"

namespace vantral::launcher::app {

bool peerRunning() {
    base::UniqueHandle h(OpenMutexW(SYNCHRONIZE, FALSE, std::wstring(kInstanceMutex).c_str()));
    // GetLastError is read right after the call, before any later call can change it.
    const DWORD code = GetLastError();
    return openAnswer(static_cast<bool>(h), code) == mutexAnswer::exists;
}

base::Result<instanceMutex> createInstanceMutex() {
    // The code is cleared first, so the code read after the call reflects only CreateMutexW.
    SetLastError(ERROR_SUCCESS);
    base::UniqueHandle h(CreateMutexW(nullptr, FALSE, std::wstring(kInstanceMutex).c_str()));
    const DWORD code = GetLastError();
    instanceMutex m;
    switch (createAnswer(static_cast<bool>(h), code)) {
        case mutexAnswer::created:
            m.handle = std::move(h);
            return m;
        case mutexAnswer::exists:
            m.alreadyExists = true;
            return m;
        default:
            return base::fail(base::win::codeError(code));
    }
}

installLock installLock::acquire(std::chrono::milliseconds wait) {
    installLock lock;
    base::UniqueHandle h(CreateMutexW(nullptr, FALSE, std::wstring(kInstallMutex).c_str()));
    // A mutex that cannot be made gives an empty lock, and the install then goes on unserialised.
    if (!h) return lock;
    const DWORD r = WaitForSingleObject(h.get(), static_cast<DWORD>(wait.count()));
    // WAIT_ABANDONED: the last holder died; the mutex is ours all the same.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) lock.handle_ = std::move(h);
    return lock;
}

installLock::~installLock() {
    // Only a lock that won the wait owns the mutex, so only such a lock releases it.
    if (handle_) ReleaseMutex(handle_.get());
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
        // A window whose process is not the installed executable ends the search at once instead
        // of retrying.
        if (!image || !sameFile(*image, p.appExe)) {
            const base::Error err = image ? base::Error() : image.error();
            logf(p, kLogForeignWindow, base::narrow(cls), image ? *image : std::string(), err);
            return false;
        }
        AllowSetForegroundWindow(pid);
        if (!PostMessageW(w, kShowMessage, 0, 0)) {
            logf(p, kLogShowRefused, base::narrow(cls), *image, base::win::lastError());
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace vantral::launcher::app
