// Session descriptions as signalling messages, and the connection mode a
// peer's selected candidate pair stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/message.h"

namespace vantral::rtcutil {

enum class sdpType { offer, pranswer, answer, rollback, unknown };

// "offer", "pranswer", "answer", "rollback"; "unknown" for anything else.
std::string_view sdpTypeName(sdpType t);

struct SessionDescription {
    sdpType type = sdpType::unknown;
    std::string sdp;

    bool operator==(const SessionDescription&) const = default;
};

// The description a message carries: "sdpType" names the type exactly
// ("offer", "pranswer", "answer", "rollback"), "sdp" is the text. The
// message's own type is not looked at. Any other "sdpType" fails with
// "unknown sdp type %q".
base::Result<SessionDescription> DescriptionFromMessage(const protocol::Message& m);

// A message of the given type holding only "type", "sdp" and "sdpType".
protocol::Message DescriptionMessage(std::string_view messageType, const SessionDescription& d);

// The candidate types ("host", "srflx", "prflx", "relay") of a peer's
// selected pair.
struct selectedPairTypes {
    std::string local;
    std::string remote;
};

// "turn" when a pair is selected and either end is a relay candidate;
// "direct" in every other case (no transport yet, no pair).
std::string_view ConnectionMode(const std::optional<selectedPairTypes>& pair);

}  // namespace vantral::rtcutil
