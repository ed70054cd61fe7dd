// The operator's WebRTC peer of one assistance session: answers the offer,
// trickles candidates through the server, accepts the three data channels
// ("terminal", "control-v1", "screen-v1"), installs them in the transport
// switch once all are open and the selected pair's mode is known, and
// reports "rtc_connected"; reports a failure ("rtc_failed") at most once, a
// lasting disconnection after 2.5 seconds. The install, its report and the
// delayed failure run on a thread of the peer's own (its worker, ended by
// its close), never on the stack's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/ports/ports.h"
#include "client/transport/rtc_stack.h"
#include "client/transport/transport_switch.h"
#include "protocol/message.h"

namespace vantral::client {

// The data channel labels.
inline constexpr std::string_view kTerminalChannel = "terminal";
inline constexpr std::string_view kControlChannel = "control-v1";
inline constexpr std::string_view kScreenChannel = "screen-v1";

// How long a disconnected peer may take to heal before it counts as failed.
inline constexpr std::chrono::milliseconds kRTCDisconnectGrace{2500};

// Back-pressure of the terminal and screen channels: a send that finds more
// than kRTCSendHighWater bytes waiting in its channel waits until no more
// than kRTCSendLowWater are left. A channel that does not get there within
// the patience (as long as a WebSocket write may take) counts as failed:
// that send and every later one on it fail.
inline constexpr std::size_t kRTCSendHighWater = 128 * 1024;
inline constexpr std::size_t kRTCSendLowWater = 32 * 1024;
inline constexpr std::chrono::milliseconds kRTCSendPatience{10000};

// How long the install of the three open channels waits for the selected
// pair's mode to be known for sure (a peer-reflexive remote candidate whose
// signalled form has not come yet may be the peer's relayed address). Past
// it the channels are installed with what is known, and a pair known for
// sure later still sets the mode.
inline constexpr std::chrono::milliseconds kRTCModeSettle{1000};

// What a peer needs of its session. The functions are called on the
// stack's threads; none of them may be called with a lock held that the
// session's own calls into the peer take.
struct rtcSessionHost {
    std::shared_ptr<messageWriter> ws;
    std::string sessionID;  // the operator session at the peer's creation
    std::shared_ptr<linkMetrics> metrics;
    std::function<linkMode()> metricsMode;
    std::function<std::shared_ptr<clientTransportSwitch>()> transport;
    std::function<void(std::string_view)> writeTerminal;
    bool noStdin = false;
    std::chrono::milliseconds sendPatience = kRTCSendPatience;
    std::chrono::milliseconds modeSettle = kRTCModeSettle;
};

// Makes the peer over a stack peer connection made with the ICE servers of
// the session. A creation error is returned.
base::Result<std::shared_ptr<clientRTC>> newClientRTC(rtcSessionHost host,
                                                      const std::vector<protocol::ICEServer>& iceServers,
                                                      const rtcStackFactory& stack);

}  // namespace vantral::client
