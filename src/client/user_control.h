// The keyboard control of one connection: "q" stops the client, "d" ends
// the assistance session.
#pragma once

#include "base/signal.h"
#include "client/client_state.h"
#include "client/options.h"

namespace vantral::client {

void userControlLoop(messageWriter& conn, clientState& state, LineQueue& lines, const base::Signal& done);

}  // namespace vantral::client
