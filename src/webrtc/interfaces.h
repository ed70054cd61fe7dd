// The machine's interface addresses for host candidates.
#pragma once

#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace vantral::webrtc {

struct interfaceAddress {
    net::IP ip;
    bool loopback = false;
};

// Unicast addresses of the interfaces that are up, in the system's order.
base::Result<std::vector<interfaceAddress>> listInterfaceAddresses();

}  // namespace vantral::webrtc
