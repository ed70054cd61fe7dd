// The answering peer connection's signalling rules, over a real agent on
// loopback (no remote peer answers): the answer follows the offer's role,
// mid and SCTP form; trickled candidates are checked against the offer's
// m-line and ICE session; gathering reports loopback host candidates in the
// standard form and then its end; close() is final and idempotent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/peer_connection.h"

namespace vantral::webrtc {
namespace {

using namespace std::chrono_literals;

std::string offer(std::string_view setup) {
    return std::string(
               "v=0\r\n"
               "o=- 319538856445711065 2 IN IP4 127.0.0.1\r\n"
               "s=-\r\n"
               "t=0 0\r\n"
               "a=group:BUNDLE dc\r\n"
               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
               "c=IN IP4 0.0.0.0\r\n"
               "a=ice-ufrag:T2gU\r\n"
               "a=ice-pwd:lDqiq/H5WvMp+ZxsKaxCiz2k\r\n"
               "a=fingerprint:sha-256 "
               "57:81:ED:E5:E9:19:10:81:CF:12:3E:D6:D4:DD:3B:38:63:D6:98:FE:C3:08:0F:BB:77:70:BB:55:D2:BE:44:A2\r\n"
               "a=setup:") +
           std::string(setup) +
           "\r\n"
           "a=mid:dc\r\n"
           "a=sctp-port:5000\r\n"
           "a=max-message-size:262144\r\n";
}

std::shared_ptr<peerConnection> loopbackPeer() {
    peerConfig cfg;
    cfg.includeLoopback = true;
    cfg.hostAddresses = {"127.0.0.1"};
    auto pc = peerConnection::create(cfg);
    EXPECT_TRUE(pc) << pc.error().message();
    return pc ? *pc : nullptr;
}

TEST(PeerConnection, AnswerFollowsTheOffer) {
    struct Case {
        const char* setup;
        const char* answered;
    } cases[] = {{"actpass", "a=setup:active"}, {"passive", "a=setup:active"}, {"active", "a=setup:passive"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        auto pc = loopbackPeer();
        ASSERT_TRUE(pc);
        ASSERT_FALSE(pc->setRemoteDescription(offer(c.setup)));
        auto answer = pc->createAnswer();
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_NE(answer->find(c.answered), std::string::npos) << *answer;
        EXPECT_NE(answer->find("a=mid:dc"), std::string::npos);
        EXPECT_NE(answer->find("a=group:BUNDLE dc"), std::string::npos);
        EXPECT_NE(answer->find("a=max-message-size:262144"), std::string::npos);
        EXPECT_TRUE(pc->setRemoteDescription(offer(c.setup))) << "a second offer is refused";
        pc->close();
    }
}

TEST(PeerConnection, SignallingRules) {
    auto pc = loopbackPeer();
    ASSERT_TRUE(pc);
    const std::string cand = "candidate:1 1 udp 2122260223 127.0.0.1 50415 typ host";
    EXPECT_TRUE(pc->addRemoteCandidate(cand, "dc", 0, std::nullopt)) << "no offer yet";
    EXPECT_FALSE(pc->createAnswer()) << "no offer yet";
    EXPECT_TRUE(pc->setRemoteDescription("v=0\r\n")) << "not an offer with a data m-line";
    ASSERT_FALSE(pc->setRemoteDescription(offer("actpass")));

    EXPECT_TRUE(pc->setLocalDescription(offer("actpass"))) << "not this peer's answer";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> mid;
        std::optional<std::uint16_t> index;
        std::optional<std::string> ufrag;
        bool ok;
    } cases[] = {
        {"by mid", cand, "dc", std::nullopt, std::nullopt, true},
        {"by index", cand, std::nullopt, 0, std::nullopt, true},
        {"with the offer's ufrag", cand, "dc", 0, "T2gU", true},
        {"end of candidates", "", "dc", 0, std::nullopt, true},
        {"a name is skipped", "candidate:1 1 udp 2122260223 abc.local 50415 typ host", "dc", 0, std::nullopt, true},
        {"unknown mid", cand, "audio", 0, std::nullopt, false},
        {"no such m-line", cand, std::nullopt, 3, std::nullopt, false},
        {"another ICE session", cand, "dc", 0, "XXXX", false},
        {"malformed", "candidate:1 1 udp", "dc", 0, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!pc->addRemoteCandidate(c.text, c.mid, c.index, c.ufrag), c.ok) << c.name;
    pc->close();
    EXPECT_TRUE(pc->addRemoteCandidate(cand, "dc", 0, std::nullopt)) << "closed";
    pc->close();  // idempotent
    EXPECT_EQ(pc->state(), peerState::closed);
}

TEST(PeerConnection, GathersLoopbackCandidatesThenEnds) {
    auto pc = loopbackPeer();
    ASSERT_TRUE(pc);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<peerCandidate> got;
    bool ended = false;
    std::vector<peerState> states;
    pc->onLocalCandidate([&](std::optional<peerCandidate> c) {
        {
            std::lock_guard lock(mu);
            if (c) got.push_back(*c);
            else ended = true;
        }
        cv.notify_all();
    });
    pc->onStateChange([&](peerState s) {
        std::lock_guard lock(mu);
        states.push_back(s);
    });
    ASSERT_FALSE(pc->setRemoteDescription(offer("actpass")));
    auto answer = pc->createAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find("a=candidate:"), std::string::npos) << "nothing gathered before the local description";
    ASSERT_FALSE(pc->setLocalDescription(*answer));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ended; }));
        ASSERT_FALSE(got.empty());
        for (const peerCandidate& c : got) {
            EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
            EXPECT_NE(c.candidate.find(" 127.0.0.1 "), std::string::npos) << c.candidate;
            EXPECT_EQ(c.sdpMid, "dc");
            EXPECT_EQ(c.sdpMLineIndex, 0);
        }
        EXPECT_EQ(states, std::vector<peerState>{peerState::connecting});
    }
    auto local = pc->localDescription();
    ASSERT_TRUE(local);
    EXPECT_NE(local->find("a=" + got[0].candidate), std::string::npos);
    EXPECT_NE(local->find("a=end-of-candidates"), std::string::npos);
    pc->close();
    EXPECT_FALSE(pc->selectedPair());
}

}  // namespace
}  // namespace vantral::webrtc
