// Handles each text frame from the server, one at a time in arrival order.
#pragma once

#include <string_view>

#include "client/session/client_state.h"

namespace vantral::client {

void handleServerMessage(clientState& state, std::string_view frame);

}  // namespace vantral::client
