/*
 * Scans the arguments for an exact, case-sensitive match of the background option; an empty span
 * gives false.
 */
#include "launcher/app/command_line.h"

#include "launcher/app/texts.h"

namespace vantral::launcher::app {

bool hasBackgroundOption(std::span<const std::string> args) {
    for (const std::string& a : args) {
        if (a == kBackgroundOption) return true;
    }
    return false;
}

}  // namespace vantral::launcher::app
