#include "client/transport/rtc_stack.h"

namespace vantral::client {

// The adapter over src/webrtc's peer connection comes with the stack; until
// then an offer fails with "WebRTC is not available in this build".
rtcStackFactory defaultRTCStack() { return nullptr; }

}  // namespace vantral::client
