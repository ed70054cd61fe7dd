// The SCTP association over DTLS: closing one side (SCTP ABORT, then DTLS
// close_notify, as the peer connection closes) ends the other side's
// association, with every channel closed; the DCEP OPEN reader against
// well-formed and malformed messages.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sctp_test_stack.h"

namespace vantral::webrtc {
namespace {

TEST(Sctp, ClosingOneSideEndsThePeersAssociationAndChannels) {
    testing::stackPair p;
    p.start();
    auto [ch, remote] = p.openChannel("terminal");
    ASSERT_TRUE(remote);
    std::atomic<bool> remoteClosed{false};
    remote->onClose([&] { remoteClosed = true; });

    p.s[0].host->close();  // ABORT
    p.s[0].dtls->close();  // close_notify
    ASSERT_TRUE(p.s[1].waitFor([&] { return p.s[1].closed.has_value(); }));
    EXPECT_TRUE(*p.s[1].closed);
    // The peer connection closes its host when DTLS ends; so does this side here.
    p.s[1].host->close();
    EXPECT_TRUE(remoteClosed.load() || remote->readyState() == dataChannel::state::closed);
    EXPECT_EQ(remote->readyState(), dataChannel::state::closed);
    EXPECT_EQ(ch->readyState(), dataChannel::state::closed);
    EXPECT_FALSE(p.s[0].closed.has_value()) << "our own close reports nothing";
}

// The peer's DTLS close_notify without an ABORT before it (a browser tab
// that goes away) ends the association and its channels at once, not when
// SCTP's timers give up minutes later.
TEST(Sctp, ClosingDtlsAloneEndsThePeersChannelsAtOnce) {
    testing::stackPair p;
    p.start();
    auto [ch, remote] = p.openChannel("terminal");
    ASSERT_TRUE(remote);
    std::atomic<bool> remoteClosed{false};
    remote->onClose([&] { p.s[1].note([&] { remoteClosed = true; }); });

    p.s[0].dtls->close();  // close_notify only
    ASSERT_TRUE(p.s[1].waitFor([&] { return remoteClosed.load(); }));
    EXPECT_EQ(remote->readyState(), dataChannel::state::closed);
}

// A channel handler that throws leaves the association's drain: the next
// message is still delivered, not held behind a drainer that never ends.
TEST(Sctp, AHandlerThatThrowsDoesNotStopDelivery) {
    testing::stackPair p;
    p.start();
    auto [ch, remote] = p.openChannel("terminal");
    ASSERT_TRUE(remote);
    std::vector<std::string> got;
    remote->onMessage([&](bool, std::string_view data) {
        if (data == "throw") throw std::runtime_error("handler fault");
        p.s[1].note([&] { got.emplace_back(data); });
    });
    ASSERT_FALSE(ch->send("throw"));
    ASSERT_TRUE(p.s[1].waitFor([&] { return p.s[1].faults == 1; }));
    ASSERT_FALSE(ch->send("after"));
    EXPECT_TRUE(p.s[1].waitFor([&] { return !got.empty(); })) << "nothing delivered after the fault";
    std::lock_guard lock(p.s[1].mu);
    EXPECT_EQ(got, std::vector<std::string>{"after"});
}

TEST(Sctp, DcepOpenMessages) {
    dcepOpen open;
    open.channelType = 0x81;
    open.priority = 256;
    open.reliability = 0x01020304;
    open.label = "screen-v1";
    open.protocol = "mux";
    const std::string wire = writeDcepOpen(open);
    EXPECT_EQ(wire.size(), 12u + 9 + 3);
    EXPECT_EQ(wire.substr(0, 12), std::string("\x03\x81\x01\x00\x01\x02\x03\x04\x00\x09\x00\x03", 12));
    dcepOpen back;
    ASSERT_TRUE(parseDcepOpen(wire, back));
    EXPECT_EQ(back.channelType, 0x81);
    EXPECT_EQ(back.priority, 256);
    EXPECT_EQ(back.reliability, 0x01020304u);
    EXPECT_EQ(back.label, "screen-v1");
    EXPECT_EQ(back.protocol, "mux");

    struct Case {
        const char* name;
        std::string wire;
    } bad[] = {
        {"empty", ""},
        {"ack", "\x02"},
        {"short header", wire.substr(0, 11)},
        {"label past the end", wire.substr(0, 12 + 5)},
        {"protocol past the end", wire.substr(0, wire.size() - 1)},
        {"unknown channel type", std::string(wire).replace(1, 1, "\x03")},
    };
    for (const Case& c : bad) EXPECT_FALSE(parseDcepOpen(c.wire, back)) << c.name;
}

}  // namespace
}  // namespace vantral::webrtc
