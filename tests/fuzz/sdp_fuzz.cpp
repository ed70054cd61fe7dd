// Any offer the parser accepts gives an answer that parses back with our
// own values in it; nothing the network sends may crash the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtc/sdp.h"

using namespace vantral::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto offer = parseOffer(input);
    if (!offer) return 0;
    answerParams ours;
    ours.iceUfrag = "abcd";
    ours.icePwd = "0123456789abcdefghijklmn";
    ours.localFingerprint[0] = 0x5a;
    const auto back = parseOffer(writeAnswer(*offer, ours));
    if (!back || back->iceUfrag != ours.iceUfrag || back->remoteFingerprint != ours.localFingerprint) std::abort();
    return 0;
}
