// Any STUN message the parser accepts re-encodes to a message that parses to
// the same attributes; integrity checks and attribute readers never read
// outside the input; candidate text never crashes the parser; ChannelData
// that parses stays inside the input and re-encodes (padded or not) to a
// frame of the length a stream reader cuts at, with the same channel and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtc/candidate.h"
#include "webrtc/stun.h"

using namespace vantral::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)parseCandidate(input);
    if (auto cd = stun::parseChannelData(input)) {
        if (cd->data.data() < input.data() || cd->data.data() + cd->data.size() > input.data() + input.size())
            std::abort();
        for (const bool padded : {false, true}) {
            const auto frame = stun::encodeChannelData(cd->channel, cd->data, padded);
            const auto back = stun::parseChannelData(frame);
            if (!back || back->channel != cd->channel || back->data != cd->data) std::abort();
            if (padded && stun::streamFrameLength(frame) != frame.size()) std::abort();
        }
    }
    (void)stun::streamFrameLength(input);
    auto msg = stun::parse(input);
    if (!msg) return 0;
    (void)stun::verifyIntegrity(input, *msg, "key");
    (void)msg->error();
    (void)msg->u32(stun::attr::priority);
    (void)msg->u64(stun::attr::iceControlling);
    for (const auto type : {stun::attr::xorMappedAddress, stun::attr::xorPeerAddress, stun::attr::xorRelayedAddress})
        (void)msg->xorAddress(type);
    bool oversized = false;
    for (const auto& a : msg->attributes) oversized = oversized || a.value.size() > 0xFFFF;
    if (oversized) std::abort();
    const auto again = stun::parse(stun::encode(*msg, "k", true));
    if (!again || again->attributes.size() != msg->attributes.size()) std::abort();
    for (std::size_t i = 0; i < msg->attributes.size(); ++i)
        if (again->attributes[i].type != msg->attributes[i].type || again->attributes[i].value != msg->attributes[i].value)
            std::abort();
    return 0;
}
