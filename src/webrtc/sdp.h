// Session descriptions for a data-channel-only peer that always answers:
// the offer's application m-line is read (ICE credentials, the DTLS
// fingerprint and role, the SCTP port and message size, inline candidates)
// and the answer is written from our own values. Everything else in the
// offer is ignored; media m-lines are refused in the answer (port 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantral::webrtc {

// A SHA-256 certificate fingerprint.
using fingerprint = std::array<std::uint8_t, 32>;

// "AB:CD:..." (upper-case hexadecimal pairs joined by colons).
std::string fingerprintText(const fingerprint& fp);
// The inverse of fingerprintText (either case); false when malformed.
bool parseFingerprintText(std::string_view text, fingerprint& out);

// The offer's a=setup value.
enum class setupRole { actpass, active, passive };

// An m-line of the offer that is not the data channel one (answered refused).
struct otherMedia {
    std::string media;  // "audio", "video", ...
    std::string proto;
    std::string formats;
    std::string mid;
};

struct offerDescription {
    std::string iceUfrag;
    std::string icePwd;
    fingerprint remoteFingerprint{};
    setupRole setup = setupRole::actpass;
    std::string mid;                      // of the application m-line ("" when absent)
    std::size_t mLineIndex = 0;           // position of the application m-line
    bool legacySctpmap = false;           // "DTLS/SCTP 5000" with a=sctpmap
    bool bundled = false;                 // the offer's BUNDLE group holds our mid
    std::uint16_t sctpPort = 5000;
    std::uint64_t maxMessageSize = 65536;  // the default when the offer names none
    std::vector<std::string> candidates;   // "candidate:..." texts, in order
    bool endOfCandidates = false;
    std::vector<otherMedia> others;        // in m-line order, with their positions below
    std::vector<std::size_t> otherIndexes;
};

// The offer's size limit: anything longer is refused unread.
inline constexpr std::size_t kMaxSdpBytes = 256 * 1024;

// Reads an offer. A malformed offer, or one without a usable application
// m-line, fails with "sdp: <what>".
base::Result<offerDescription> parseOffer(std::string_view sdp);

// Our side of the answer.
struct answerParams {
    std::string iceUfrag;
    std::string icePwd;
    fingerprint localFingerprint{};
    std::uint16_t sctpPort = 5000;
    std::uint64_t maxMessageSize = 262144;
    std::vector<std::string> candidates;  // "candidate:..." texts
    bool endOfCandidates = false;
    std::uint64_t sessionId = 1;
};

// True when we take the DTLS client role for this offer: a=setup:active in
// the answer unless the offer itself is active.
bool answerIsDtlsClient(const offerDescription& offer);

std::string writeAnswer(const offerDescription& offer, const answerParams& params);

}  // namespace vantral::webrtc
