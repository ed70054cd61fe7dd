// One launcher window per logon session: the instance mutex
// "Local\Vantral.GUI.2", and the show request posted to the running window
// once its process is verified to run the installed executable.
#pragma once

#include <cstdint>

namespace vantral::launcher::app {

// What the system's answer about a named mutex means. A launcher that runs
// with other rights (elevated, "run as administrator") holds a mutex that a
// normal start may not open: access denied (ERROR_ACCESS_DENIED) then means
// that the mutex exists, so a launcher runs.
enum class mutexAnswer { absent, exists, created, failed };
// OpenMutexW: a handle means exists; access denied exists; any other
// failure absent.
mutexAnswer openAnswer(bool gotHandle, std::uint32_t error);
// CreateMutexW: a handle with ERROR_ALREADY_EXISTS exists, without it
// created; no handle with access denied exists; any other failure failed.
mutexAnswer createAnswer(bool gotHandle, std::uint32_t error);

}  // namespace vantral::launcher::app

#ifdef _WIN32
#include <windows.h>

#include <chrono>

#include "base/error.h"
#include "base/handle.h"
#include "launcher/paths.h"

namespace vantral::launcher::app {

// Whether the instance mutex exists (OpenMutexW with SYNCHRONIZE; see
// openAnswer).
bool peerRunning();

// What createInstanceMutex found.
struct instanceMutex {
    base::UniqueHandle handle;  // empty when another instance won the race
    bool alreadyExists = false;
};
// Creates the instance mutex (not initially owned). When the system reports
// that it already existed, or refuses access to it (see createAnswer), no
// handle is kept and alreadyExists is set.
base::Result<instanceMutex> createInstanceMutex();

// Serialises self-install among the copies started at once from outside the
// install tree ("Local\Vantral.Install.2"): the holder installs and starts
// the installed copy; the next one then finds the same bytes installed and
// writes nothing. Waits up to `wait` for the holder (a holder that died
// leaves the mutex to the next); after that, or when the mutex cannot be
// made, the start goes on without it (the lock is then empty).
class installLock {
public:
    static installLock acquire(std::chrono::milliseconds wait = std::chrono::seconds(30));
    installLock(installLock&&) = default;
    ~installLock();
    bool held() const { return static_cast<bool>(handle_); }

private:
    installLock() = default;
    base::UniqueHandle handle_;
};

// Looks for the window of class "Vantral.Main.2" up to `attempts` times,
// `wait` apart. A window whose process does not run `appExe` (or whose image
// path cannot be read) is logged and gets nothing: false at once. Otherwise
// the window's process may take the foreground and the show request is
// posted: the answer is whether it could be posted (a window of a launcher
// running elevated refuses a normal process's messages; that is logged).
// No window within the attempts: false.
bool signalExisting(const paths& p, int attempts = 30, std::chrono::milliseconds wait = std::chrono::milliseconds(100));

}  // namespace vantral::launcher::app
#endif
