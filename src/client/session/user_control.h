// The keyboard control of one connection: "q" stops the client, "d" ends
// the assistance session.
#pragma once

#include "base/signal.h"
#include "client/console/user_input.h"
#include "client/session/client_state.h"

namespace vantral::client {

void userControlLoop(clientState& state, LineQueue& lines, const base::Signal& done);

}  // namespace vantral::client
