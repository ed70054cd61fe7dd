#include "client/transport/peer.h"

namespace vantral::client {

base::Result<std::shared_ptr<clientRTC>> newClientRTC(const protocol::Message&, const std::vector<protocol::ICEServer>&) {
    return base::fail(base::Error::New("WebRTC is not available in this build"));
}

}  // namespace vantral::client
