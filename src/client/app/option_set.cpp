/*
 * Registers named options that each point at a variable the caller owns. It then parses an
 * argument list into those variables and renders a sorted usage text. Each add call stores the
 * default into its variable and keeps display text for usage. parse looks each name up with find
 * and writes through the pointer of the option's kind, so the variables must outlive the set.
 */
#include "client/app/option_set.h"

#include <algorithm>

#include "base/format.h"

namespace vantral::client {

// Any other text, including an empty one, returns false and leaves *out as it was.
bool parseFlagValue(std::string_view text, bool* out) {
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
        *out = false;
        return true;
    }
    return false;
}

// The variable holds its default from this call on, so an option that parse never sees keeps it.
void OptionSet::addFlag(std::string name, bool* value, bool defaultValue, std::string help) {
    *value = defaultValue;
    options_.push_back({std::move(name), Kind::flag, std::move(help), defaultValue ? "true" : "false", value});
}

void OptionSet::addText(std::string name, std::string* value, std::string defaultValue, std::string help) {
    *value = defaultValue;
    Option o{std::move(name), Kind::text, std::move(help), base::quote(defaultValue)};
    o.text = value;
    options_.push_back(std::move(o));
}

void OptionSet::addDuration(std::string name, base::Duration* value, base::Duration defaultValue, std::string help) {
    *value = defaultValue;
    Option o{std::move(name), Kind::duration, std::move(help), base::durationText(defaultValue)};
    o.duration = value;
    options_.push_back(std::move(o));
}

// Linear scan by exact name: when a name is registered twice, the first registration wins here,
// while usage lists both.
OptionSet::Option* OptionSet::find(std::string_view name) {
    for (auto& o : options_) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// Walks args left to right and stops at the first non-option. For example {"-server=x", "--quiet",
// "run"} sets server to x and quiet to true, and leaves rest as {"run"}.
OptionSet::ParseResult OptionSet::parse(const std::vector<std::string>& args) {
    ParseResult r;
    std::size_t i = 0;
    auto failWith = [&](std::string complaint) {
        r.outcome = Outcome::error;
        r.complaint = std::move(complaint);
        return r;
    };
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" or any argument not starting with a dash ends the options and is kept in
        // rest.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        // Rejects forms such as "---x", "-=v" and "--=v".
        if (name.empty() || name[0] == '-' || name[0] == '=') return failWith(base::format("bad flag syntax: %s", arg));
        ++i;
        bool hasValue = false;
        std::string_view value;
        // Only the first '=' splits, so "-a=b=c" gives the value "b=c".
        if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        Option* opt = find(name);
        if (!opt) {
            // A help request counts only when no option is registered under that name.
            if (name == "help" || name == "h") {
                r.outcome = Outcome::help;
                return r;
            }
            return failWith(base::format("flag provided but not defined: -%s", name));
        }
        // A flag never takes the next argument, so "-quiet false" sets quiet and then stops
        // parsing at "false", which lands in rest.
        if (opt->kind == Kind::flag) {
            if (!hasValue) {
                *opt->flag = true;
            } else if (!parseFlagValue(value, opt->flag)) {
                return failWith(base::format("invalid boolean value %q for -%s: parse error", value, name));
            }
            continue;
        }
        if (!hasValue) {
            // The next argument is taken as the value even when it starts with a dash.
            if (i >= args.size()) return failWith(base::format("flag needs an argument: -%s", name));
            value = args[i++];
        }
        if (opt->kind == Kind::text) {
            *opt->text = std::string(value);
        } else {
            auto d = base::parseDuration(value);
            if (!d) return failWith(base::format("invalid value %q for flag -%s: parse error", value, name));
            *opt->duration = *d;
        }
    }
    // When "--" ended parsing, i already points past it, so the marker is not in rest.
    r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return r;
}

std::string OptionSet::usage(std::string_view program) const {
    std::vector<const Option*> sorted;
    for (const auto& o : options_) sorted.push_back(&o);
    std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
    std::string out = base::format("Usage of %s:\n", program);
    for (const Option* o : sorted) {
        out += "  -" + o->name;
        if (o->kind == Kind::text) out += " string";
        if (o->kind == Kind::duration) out += " duration";
        out += "\n    \t" + o->help + " (default " + o->defaultText + ")\n";
    }
    return out;
}

}  // namespace vantral::client
