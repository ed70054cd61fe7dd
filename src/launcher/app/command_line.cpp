#include "launcher/app/command_line.h"

#include "launcher/app/texts.h"

namespace vantral::launcher::app {

bool hasBackgroundOption(std::span<const std::string> args) {
    for (const std::string& a : args) {
        if (a == kBackgroundOption) return true;
    }
    return false;
}

std::string quoteWindowsArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windowsCommandLine(std::string_view program, std::span<const std::string> args) {
    std::string line = quoteWindowsArg(program);
    for (const std::string& a : args) {
        line += ' ';
        line += quoteWindowsArg(a);
    }
    return line;
}

}  // namespace vantral::launcher::app
