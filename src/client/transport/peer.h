// The operator's WebRTC peer of one assistance session.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "client/session/ports.h"
#include "protocol/message.h"

namespace vantral::client {

// Makes the peer for an operator's offer. This build has no WebRTC stack: an
// offer fails at once, so the dispatcher reports "rtc_failed" and the server
// can order the WebSocket relay.
base::Result<std::shared_ptr<clientRTC>> newClientRTC(const protocol::Message& offer,
                                                      const std::vector<protocol::ICEServer>& iceServers);

}  // namespace vantral::client
