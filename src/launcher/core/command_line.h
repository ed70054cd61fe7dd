// Windows command lines: a program and its arguments as one text that the
// usual argument parser (CommandLineToArgvW, the C runtime) splits back into
// exactly these values.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantral::launcher::core {

// One argument as it stands in a command line: unchanged unless it is empty
// or holds a space, a tab or a double quote; then enclosed in double quotes,
// each inner double quote preceded by a backslash, and the backslashes just
// before a double quote or the closing quote doubled.
std::string quoteArgument(std::string_view arg);

// The program followed by the arguments, each quoted, separated by single spaces.
std::string commandLine(std::string_view program, std::span<const std::string> args);

}  // namespace vantral::launcher::core
