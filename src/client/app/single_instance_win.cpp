/*
 * Takes the single-instance name as a named mutex, created already owned by the calling thread;
 * the lock releases and closes it once.
 */
#include <windows.h>

#include "base/sys_error.h"
#include "base/utf.h"
#include "client/app/single_instance.h"

namespace vantral::client {
namespace {

class windowsSingleInstanceLock : public singleInstanceLock {
public:
    explicit windowsSingleInstanceLock(HANDLE h) : h_(h) {}
    ~windowsSingleInstanceLock() override { Release(); }
    void Release() override {
        if (h_ == nullptr) return;
        ReleaseMutex(h_);
        CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_;
};

}  // namespace

base::Result<std::unique_ptr<singleInstanceLock>> acquireSingleInstance(std::string_view name) {
    HANDLE h = CreateMutexW(nullptr, TRUE, base::widen(name).c_str());
    // Read at once: when the name already exists, CreateMutexW still returns a handle to it, and
    // that handle is closed before reporting already running.
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
        if (h != nullptr) CloseHandle(h);
        return base::fail(errAlreadyRunning());
    }
    if (h == nullptr) return base::fail(base::winError("CreateMutex", err));
    return std::make_unique<windowsSingleInstanceLock>(h);
}

}  // namespace vantral::client
