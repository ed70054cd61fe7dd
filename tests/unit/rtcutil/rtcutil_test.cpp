#include <gtest/gtest.h>

#include "rtcutil/rtcutil.h"

namespace vantral::rtcutil {
namespace {

TEST(Description, FromMessageAndBack) {
    for (const char* name : {"offer", "pranswer", "answer", "rollback"}) {
        protocol::Message m;
        m.Type = "rtc_offer";  // not looked at
        m.SDP = "v=0\r\n";
        m.SDPType = name;
        auto d = DescriptionFromMessage(m);
        ASSERT_TRUE(d) << name;
        EXPECT_EQ(sdpTypeName(d->type), name);
        protocol::Message back = DescriptionMessage("rtc_answer", *d);
        protocol::Message want;
        want.Type = "rtc_answer";
        want.SDP = "v=0\r\n";
        want.SDPType = name;
        EXPECT_EQ(back, want);
    }
    for (const char* bad : {"", "Offer", "answer ", "unknown"}) {
        protocol::Message m;
        m.SDPType = bad;
        auto d = DescriptionFromMessage(m);
        ASSERT_FALSE(d) << bad;
        EXPECT_EQ(d.error().message(), std::string("unknown sdp type \"") + bad + "\"");
    }
    protocol::Message quoted;
    quoted.SDPType = "a\"b";
    EXPECT_EQ(DescriptionFromMessage(quoted).error().message(), "unknown sdp type \"a\\\"b\"");
    EXPECT_EQ(DescriptionMessage("x", SessionDescription{sdpType::unknown, ""}).SDPType, "unknown");
}

TEST(Mode, RelayAtEitherEndIsTurn) {
    struct Case {
        std::optional<selectedPairTypes> pair;
        std::string_view want;
    };
    const Case cases[] = {
        {std::nullopt, "direct"},
        {selectedPairTypes{"host", "host"}, "direct"},
        {selectedPairTypes{"srflx", "prflx"}, "direct"},
        {selectedPairTypes{"relay", "host"}, "turn"},
        {selectedPairTypes{"host", "relay"}, "turn"},
        {selectedPairTypes{"", ""}, "direct"},
    };
    for (const Case& c : cases) EXPECT_EQ(ConnectionMode(c.pair), c.want);
}

}  // namespace
}  // namespace vantral::rtcutil
