#include "rtcutil/rtcutil.h"

#include "base/format.h"

namespace vantral::rtcutil {
namespace {

struct typeName {
    sdpType type;
    std::string_view name;
};
constexpr typeName kTypeNames[] = {
    {sdpType::offer, "offer"},
    {sdpType::pranswer, "pranswer"},
    {sdpType::answer, "answer"},
    {sdpType::rollback, "rollback"},
};

}  // namespace

std::string_view sdpTypeName(sdpType t) {
    for (const typeName& n : kTypeNames) {
        if (n.type == t) return n.name;
    }
    return "unknown";
}

base::Result<SessionDescription> DescriptionFromMessage(const protocol::Message& m) {
    for (const typeName& n : kTypeNames) {
        if (n.name == m.SDPType) return SessionDescription{n.type, m.SDP};
    }
    return base::fail(base::Errorf("unknown sdp type %q", m.SDPType));
}

protocol::Message DescriptionMessage(std::string_view messageType, const SessionDescription& d) {
    protocol::Message m;
    m.Type = std::string(messageType);
    m.SDP = d.sdp;
    m.SDPType = std::string(sdpTypeName(d.type));
    return m;
}

std::string_view ConnectionMode(const std::optional<selectedPairTypes>& pair) {
    if (pair && (pair->local == "relay" || pair->remote == "relay")) return "turn";
    return "direct";
}

}  // namespace vantral::rtcutil
