// Self-install: a copy of the launcher started from outside the install tree
// copies itself to `appExe` (unless a newer copy it can verify is there),
// keeps the version record beside it, applies the start-at-login choice and
// starts the installed copy with its own arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/paths.h"

namespace vantral::launcher::app {

// The one refusal to touch an installed copy that cannot be matched to its
// version record; recognised by identity (Error::is).
const base::Error& errUnverifiedInstall();

// Installs the executable at `selfPath` as `appExe` of `p`, by these rules:
// an installed copy identical to it stays (its record is rewritten when it is
// missing, damaged or stale: a failure there is only logged); a different
// installed copy whose record is missing, damaged or does not match its bytes
// is refused with errUnverifiedInstall(); one whose record says it is newer
// stays (logged); otherwise, and when nothing is installed, the bytes are
// written atomically, then the record. Returns whether `appExe` was replaced.
base::Result<bool> installSelf(const paths& p, std::string_view selfPath);

#ifdef _WIN32
// installSelf, then (when `appExe` exists) applies the saved start-at-login
// choice and starts `appExe` detached with `args` (the arguments this process
// received after its program name, unchanged) and its standard handles on
// the null device. Errors other than errUnverifiedInstall() read
// "无法安装或更新到 <appDir>：<reason>" with the advice to stop a running copy.
base::Error installAndRelaunch(const paths& p, std::string_view selfPath, std::span<const std::string> args);
#endif

}  // namespace vantral::launcher::app
