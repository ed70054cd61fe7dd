// One launcher window per logon session: the instance mutex
// "Local\Vantral.GUI.2", and the show request posted to the running window
// once its process is verified to run the installed executable.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <chrono>

#include "base/error.h"
#include "base/handle.h"
#include "launcher/paths.h"

namespace vantral::launcher::app {

// Whether the instance mutex exists (OpenMutexW with SYNCHRONIZE).
bool peerRunning();

// What createInstanceMutex found.
struct instanceMutex {
    base::UniqueHandle handle;  // empty when another instance won the race
    bool alreadyExists = false;
};
// Creates the instance mutex (not initially owned). When the system reports
// that it already existed the handle is closed again and alreadyExists is set.
base::Result<instanceMutex> createInstanceMutex();

// Looks for the window of class "Vantral.Main.2" up to `attempts` times,
// `wait` apart. A window whose process does not run `appExe` (or whose image
// path cannot be read) is logged and gets nothing: false at once. Otherwise
// the window's process may take the foreground, the show request is posted,
// and the answer is true. No window within the attempts: false.
bool signalExisting(const paths& p, int attempts = 30, std::chrono::milliseconds wait = std::chrono::milliseconds(100));

}  // namespace vantral::launcher::app
#endif
