#include "launcher/core/command_line.h"

namespace vantral::launcher::core {

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // The backslashes before a quote are doubled, and the quote gets one of its own.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quote are doubled too.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string commandLine(std::string_view program, std::span<const std::string> args) {
    std::string out = quoteArgument(program);
    for (const std::string& a : args) {
        out.push_back(' ');
        out += quoteArgument(a);
    }
    return out;
}

}  // namespace vantral::launcher::core
