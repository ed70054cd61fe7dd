// The launcher's install tree under the per-user local application data
// folder, and the comparison of two paths naming one location.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::launcher {

// The nine paths of the install tree, made once at start-up and passed by value.
struct paths {
    std::string root;         // <LOCALAPPDATA>\Vantral
    std::string appDir;       // root\app
    std::string appExe;       // appDir\Vantral.exe
    std::string coreDir;      // root\core
    std::string clientLog;    // root\client.log (the client writes it, given as "--log-file")
    std::string launcherLog;  // root\launcher.log
    std::string choiceFile;   // root\login-at-startup.choice
    std::string versionFile;  // root\installed.version
    std::string manifest;     // root\ui.manifest
};

// The install tree under the folder named by the environment variable
// "LOCALAPPDATA". Nothing is created.
base::Result<paths> resolvePaths();
// The install tree under `localAppData`. An empty value fails with
// "找不到当前用户的本地应用数据目录", and so does a relative one: a tree that
// moved with the working directory would never be recognised as the place
// the running program was installed to.
base::Result<paths> resolvePaths(std::string_view localAppData);

// Creates root, appDir and coreDir (and missing parents), refusing each one
// that is a link or reparse point before and after creating it. The first
// error is returned unchanged.
base::Error ensureDirs(const paths& p);

// `path` cleaned lexically by Windows rules: '/' and '\' both separate,
// a volume ("C:", "\\server\share", "\\?\C:") is kept, repeated separators
// collapse, "." elements go, ".." removes the element before it (at the root
// it is dropped), a trailing separator goes; the result uses '\' and is "."
// for an empty relative path.
std::string cleanPath(std::string_view path);

// Whether two paths name the same location: both cleaned lexically, then
// compared under Unicode simple case folding. Links, short names and other
// spellings of one location are not resolved. The launcher's paths are
// Windows paths; the same rules apply in every build.
bool sameFile(std::string_view a, std::string_view b);

}  // namespace vantral::launcher
