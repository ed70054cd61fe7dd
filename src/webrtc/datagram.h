// The seam between the ICE layer and DTLS: a datagram path to the remote
// peer. ICE provides one (the selected candidate pair); tests provide
// in-memory or loopback-socket ones.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vantral::webrtc {

class datagramTransport {
public:
    virtual ~datagramTransport() = default;
    // Sends one datagram over the current path. Fails when there is no path
    // (not yet connected, or closed); never blocks on the network.
    virtual base::Error Send(std::string_view datagram) = 0;
    // Installs the receiver of the datagrams that are not ICE's own (DTLS
    // records). Called on the transport's thread, one datagram at a time;
    // the receiver must not call Send re-entrantly from inside itself with a
    // lock of its own held that Send could need. Replaces any earlier one;
    // an empty function stops delivery.
    virtual void setReceiver(std::function<void(std::string_view)> receiver) = 0;
};

}  // namespace vantral::webrtc
