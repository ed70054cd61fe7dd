// ICE candidates and their text form ("candidate:..." as in SDP "a=" lines
// and trickled candidates).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantral::webrtc {

struct iceCandidate {
    std::string foundation;
    int component = 1;
    std::string transport = "udp";  // "udp" or "tcp", lower case
    std::uint32_t priority = 0;
    std::string address;  // an IP literal, or a name (".local" mDNS names of browsers)
    std::uint16_t port = 0;
    std::string type;     // "host", "srflx", "prflx" or "relay"
    std::string relatedAddress;  // raddr, empty when absent
    std::uint16_t relatedPort = 0;
    std::string tcptype;  // "active", "passive", "so" for tcp; empty for udp
    // Further name/value pairs ("generation 0", "ufrag x", "network-id 1"),
    // kept in order so a candidate's text survives a round trip.
    std::vector<std::pair<std::string, std::string>> extensions;

    friend bool operator==(const iceCandidate&, const iceCandidate&) = default;
};

// Parses "candidate:..." (with or without a leading "a="). A malformed text
// is an error ("ice candidate: ...").
base::Result<iceCandidate> parseCandidate(std::string_view text);
// The text form without "a=": "candidate:<foundation> <component> ...".
std::string formatCandidate(const iceCandidate& c);

// Type preferences (RFC 8445 5.1.2.2) and the priority formula.
inline constexpr std::uint32_t kHostPreference = 126;
inline constexpr std::uint32_t kPeerReflexivePreference = 110;
inline constexpr std::uint32_t kServerReflexivePreference = 100;
inline constexpr std::uint32_t kRelayPreference = 0;
std::uint32_t candidatePriority(std::uint32_t typePreference, std::uint32_t localPreference, int component);
std::uint32_t typePreference(std::string_view type);

}  // namespace vantral::webrtc
