// The launcher's version text, fixed when it is built: a date, the words
// "windows-gui" and "v" with major, minor and patch numbers. It is written
// into every log line and into the version record, and compared by its
// trailing "v" part only.
#pragma once

#include <string_view>

namespace vantral::launcher {

inline constexpr std::string_view kLauncherVersion = "20261105-windows-gui-v2.0.0";

}  // namespace vantral::launcher
