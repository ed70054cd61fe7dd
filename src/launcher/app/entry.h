// The start of the launcher program: bring the running launcher window of
// this logon session to the front, or install this copy and hand over to the
// installed one, or (as the installed copy) become the session's launcher:
// prepare the client files, create the supervisor and run the window.
#pragma once

#ifdef _WIN32
#include <string>

namespace vantral::launcher::app {

struct launcherSettings {
    // The client's "--server" endpoint.
    std::string server;
};

// The whole program on the calling (main) thread; returns the process's exit
// status: 0, or 1 after a fatal error (logged and shown in an error box).
int launcherMain(const launcherSettings& settings);

}  // namespace vantral::launcher::app
#endif
