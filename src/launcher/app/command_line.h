// The launcher's arguments: the one option it reads, and the Windows command
// line with which it passes its arguments on to the installed copy.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantral::launcher::app {

// Whether some argument after the program name is exactly "--background"
// (`args` holds the arguments after the program name).
bool hasBackgroundOption(std::span<const std::string> args);

// `arg` quoted by the usual Windows rules, so that CommandLineToArgvW and the
// C runtime read it back unchanged: an empty argument, or one holding a space,
// a tab or a double quote, is put in double quotes; inside them every double
// quote gets a backslash, and backslashes before a double quote or the closing
// quote are doubled. Other arguments stay as they are.
std::string quoteWindowsArg(std::string_view arg);

// The program and the arguments, each quoted, joined by single spaces.
std::string windowsCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace vantral::launcher::app
