// The shell option turned into the command line of the terminal's shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantral::client {

struct shellCommand {
    std::string program;
    std::vector<std::string> args;
};

// cmd / powershell get a UTF-8 console set-up; any other text is split at white space.
shellCommand windowsShellCommand(std::string_view option);
// Quotes one argument by the Windows command-line convention.
std::string windowsQuoteArg(std::string_view arg);
std::string windowsCommandLine(const std::vector<std::string>& args);
std::string windowsShellCommandLine(std::string_view option);

// On Linux: empty means the user's $SHELL (else /bin/sh); other text is split
// at white space. Gives the program first, then its arguments.
std::vector<std::string> posixShellArgv(std::string_view option, std::string_view shellEnv);

}  // namespace vantral::client
