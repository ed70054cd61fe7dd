// What one connection needs of the command line and of the values the
// process made once at start.
#pragma once

#include <memory>
#include <string>

#include "base/duration.h"
#include "client/console/user_input.h"
#include "client/terminal/terminal_control.h"

namespace vantral::client {

struct clientOptions {
    std::string deviceKey;
    std::string serverURL;
    std::string shell;
    bool reconnect = false;
    base::Duration reconnectDelay{};
    base::Duration maxReconnectDelay{};
    bool noStdin = false;
    bool quiet = false;
    std::string logFile;
    bool singleInstance = false;
    std::string deviceID;
    std::string clientRunID;
    std::string taskDataDir;
    bool allowInsecure = false;
    std::string caFile;
    std::string reconnectReason;
    std::shared_ptr<LineQueue> userInput;  // absent with "no-stdin"
    terminalFactoryFunc terminalFactory;   // empty: the pseudo console; never set by an option
    base::Duration readWatchdog{};          // zero: 45 seconds; never set by an option
};

}  // namespace vantral::client
