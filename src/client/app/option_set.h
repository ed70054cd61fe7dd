// A command-line option parser with flag, text and duration options.
//
// Syntax: an option is one or two dashes and its name (-reconnect and
// --reconnect are the same); a value follows after "=" or as the next
// argument; a flag takes no separate value (--reconnect sets it,
// --reconnect=false clears it). Parsing stops at the first argument that is
// not an option, or after a lone "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace vantral::client {

class OptionSet {
public:
    void addFlag(std::string name, bool* value, bool defaultValue, std::string help);
    void addText(std::string name, std::string* value, std::string defaultValue, std::string help);
    void addDuration(std::string name, base::Duration* value, base::Duration defaultValue, std::string help);

    enum class Outcome { ok, help, error };
    struct ParseResult {
        Outcome outcome = Outcome::ok;
        std::string complaint;  // for Outcome::error
        std::vector<std::string> rest;  // arguments after the options
    };
    ParseResult parse(const std::vector<std::string>& args);

    // "Usage of <program>:" and every option with its help text and default.
    std::string usage(std::string_view program) const;

private:
    enum class Kind { flag, text, duration };
    struct Option {
        std::string name;
        Kind kind;
        std::string help;
        std::string defaultText;
        bool* flag = nullptr;
        std::string* text = nullptr;
        base::Duration* duration = nullptr;
    };
    Option* find(std::string_view name);
    std::vector<Option> options_;
};

// Parses a flag value: 1, t, T, true, TRUE, True and 0, f, F, false, FALSE, False.
bool parseFlagValue(std::string_view text, bool* out);

}  // namespace vantral::client
