// The client's command line, its defaults and the process-wide values made
// once at start (device id, run id, trusted-device key).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"
#include "client/app/option_set.h"
#include "client/session/client_options.h"

namespace vantral::client {

// The command line as parsed: the fields of clientOptions that options set,
// and the options that only the start-up uses.
struct parsedOptions {
    clientOptions client;
    std::string deviceIDFile;
    std::string deviceKeyFile;
    bool allowSleep = false;
};

// Defines every option with its default and help text on `set`, writing into `out`.
void defineOptions(OptionSet& set, parsedOptions& out, bool agentMode);

// Agent mode from the program name as invoked.
bool defaultAgentMode(std::string_view programName);
std::string defaultLogFile(bool agentMode);
std::string defaultDeviceIDFile();
std::string defaultTaskDataDir();
// The per-user configuration directory (falls back to the temporary directory).
std::string configDir();
std::string defaultServerURL();
bool defaultAllowInsecure();
std::string defaultShell();

base::Result<std::string> newClientRunID();

// Reads the trusted-device key file: a regular file (not a link) holding 64
// hexadecimal digits after trimming. Its errors never name the path.
base::Result<std::string> readDeviceKey(std::string_view path);

}  // namespace vantral::client
