// A running shell in a pseudo console: ConPTY in a kill-on-close job on
// Windows, a pty with the shell in its own session on Linux. Output is
// copied to the transport in blocks of up to 8192 bytes; the end of the
// shell is announced once ("client_session_ended", "shell 已关闭"); Close
// ends the shell and everything it started, in bounded time.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "client/ports/ports.h"
#include "protocol/message.h"

namespace vantral::client {

inline constexpr std::size_t kTerminalReadBlock = 8192;
inline constexpr std::uint16_t kInitialCols = 80;
inline constexpr std::uint16_t kInitialRows = 24;

// The end notice of a terminal session.
protocol::Message sessionEndedNotice();

base::Result<std::shared_ptr<terminalSession>> startConPTYTerminalSession(
    const std::string& shell, std::shared_ptr<terminalTransport> transport);

}  // namespace vantral::client
