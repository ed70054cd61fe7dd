// What one connection needs of the command line and of the values the
// process made once at start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "client/console/user_input.h"
#include "client/terminal/terminal_control.h"
#include "client/transport/rtc_stack.h"
#include "desktop/backend.h"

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
    // Makes each assistance session's desktop; empty: the platform's
    // (desktop::New). Never set by an option.
    std::function<std::unique_ptr<desktop::Backend>()> desktopFactory;
    // The WebRTC stack of each peer; empty: the build's (defaultRTCStack).
    // Never set by an option.
    rtcStackFactory rtcStack;
};

}  // namespace vantral::client
