// The first message of every connection: who this client is.
#pragma once

#include <string>

#include "client/session/client_options.h"
#include "protocol/message.h"

namespace vantral::client {

// The user's name: USERNAME, then USER (trimmed), then on Linux the account
// the process runs as, else "unknown".
std::string currentUsername();

// "client_register" for this connection.
protocol::Message registration(const clientOptions& opts, const std::string& host);

}  // namespace vantral::client
