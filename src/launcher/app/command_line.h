// The launcher's arguments: the one option it reads. (The command line that
// passes them on to the installed copy is core's commandLine.)
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantral::launcher::app {

// Whether some argument after the program name is exactly "--background"
// (`args` holds the arguments after the program name).
bool hasBackgroundOption(std::span<const std::string> args);

}  // namespace vantral::launcher::app
