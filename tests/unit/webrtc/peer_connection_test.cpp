// The answering peer connection's signalling rules, over a real agent on
// loopback (no remote peer answers): the answer follows the offer's role,
// mid and SCTP form; trickled candidates are checked against the offer's
// m-line and ICE session; gathering reports loopback host candidates in the
// standard form and then its end; close() is final and idempotent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/timer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/stun.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {
namespace {

using namespace std::chrono_literals;

// Builds a minimal browser-style data-channel offer with ICE ufrag T2gU. Only its a=setup value
// varies. The fixed ufrag and pwd are reused below to match candidates and to sign STUN responses.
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
        // These calls return an error value that is false on success. ASSERT_FALSE therefore means
        // the offer was accepted.
        ASSERT_FALSE(pc->setRemoteDescription(offer(c.setup)));
        auto answer = pc->createAnswer();
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_NE(answer->find(c.answered), std::string::npos) << *answer;
        EXPECT_NE(answer->find("a=mid:dc"), std::string::npos);
        EXPECT_NE(answer->find("a=group:BUNDLE dc"), std::string::npos);
        EXPECT_NE(answer->find("a=max-message-size:262144"), std::string::npos);
        // Only one offer is accepted per connection. A repeat returns an error even when it is
        // identical.
        EXPECT_TRUE(pc->setRemoteDescription(offer(c.setup))) << "a second offer is refused";
        pc->close();
    }
}

TEST(PeerConnection, SignallingRules) {
    auto pc = loopbackPeer();
    ASSERT_TRUE(pc);
    const std::string cand = "candidate:1 1 udp 2122260223 127.0.0.1 50415 typ host";
    // Until an offer has been applied there is no m-line or ICE session to match a candidate
    // against, so the candidate is refused.
    EXPECT_TRUE(pc->addRemoteCandidate(cand, "dc", 0, std::nullopt)) << "no offer yet";
    EXPECT_FALSE(pc->createAnswer()) << "no offer yet";
    EXPECT_TRUE(pc->setRemoteDescription("v=0\r\n")) << "not an offer with a data m-line";
    ASSERT_FALSE(pc->setRemoteDescription(offer("actpass")));

    // setLocalDescription accepts only the answer this peer produced, so feeding it the remote
    // offer is an error.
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
    // The call returns no error on success, so !result equals ok for accepted rows. An empty text
    // marks the end of candidates. A ".local" name is accepted but not used. Index 3 names no
    // m-line because the offer has only index 0, and a ufrag other than T2gU names another ICE
    // session.
    for (const Case& c : cases)
        EXPECT_EQ(!pc->addRemoteCandidate(c.text, c.mid, c.index, c.ufrag), c.ok) << c.name;
    pc->close();
    // After close() every candidate is refused, even one that was accepted before.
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
    // Both callbacks may run on other threads, so results are collected under mu and the waiting
    // test thread is woken through cv.
    pc->onLocalCandidate([&](std::optional<peerCandidate> c) {
        {
            std::lock_guard lock(mu);
            if (c) got.push_back(*c);
            else ended = true;
        }
        cv.notify_all();
    });
    pc->onStateChange([&](peerState s) {
        {
            std::lock_guard lock(mu);
            states.push_back(s);
        }
        cv.notify_all();
    });
    ASSERT_FALSE(pc->setRemoteDescription(offer("actpass")));
    auto answer = pc->createAnswer();
    ASSERT_TRUE(answer);
    // Candidates appear only after setLocalDescription starts gathering. An answer created before
    // that carries none.
    EXPECT_EQ(answer->find("a=candidate:"), std::string::npos) << "nothing gathered before the local description";
    ASSERT_FALSE(pc->setLocalDescription(*answer));
    {
        std::unique_lock lock(mu);
        // A nullopt candidate signals the end of gathering. Both that and at least one state
        // change must arrive within 20s.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ended && !states.empty(); }));
        ASSERT_FALSE(got.empty());
        for (const peerCandidate& c : got) {
            EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
            EXPECT_NE(c.candidate.find(" 127.0.0.1 "), std::string::npos) << c.candidate;
            EXPECT_EQ(c.sdpMid, "dc");
            EXPECT_EQ(c.sdpMLineIndex, 0);
        }
        // With no remote peer answering checks, exactly one transition, to connecting, is expected
        // by the time gathering ends.
        EXPECT_EQ(states, std::vector<peerState>{peerState::connecting});
    }
    auto local = pc->localDescription();
    ASSERT_TRUE(local);
    // After gathering, the local description must carry each candidate as an "a=" line plus
    // end-of-candidates.
    EXPECT_NE(local->find("a=" + got[0].candidate), std::string::npos);
    EXPECT_NE(local->find("a=end-of-candidates"), std::string::npos);
    pc->close();
    EXPECT_FALSE(pc->selectedPair());
}

// The controlling side of the offer's ICE session on one loopback socket:
// it nominates our host candidate and answers our checks, and takes no part
// in DTLS (our ClientHello goes unanswered).
struct silentOfferer {
    // Loopback socket that plays the offerer's side of ICE toward the peer's host candidate.
    std::unique_ptr<udpSocket> sock;
    // ICE credentials of the answering peer, read from its answer. They form the username and sign
    // the nomination.
    std::string ourUfrag, ourPwd;
    // Address of the peer's host candidate, taken from the first gathered candidate.
    transportAddress target;

    // Sends one controlling-side binding request with USE-CANDIDATE. The username is the
    // receiver's ufrag, then ':', then the offer's T2gU, and the message is signed with the
    // receiver's password. It is called repeatedly because a request can be lost or arrive before
    // the peer is ready.
    void nominate() {
        stun::message m;
        m.id = stun::newTransactionId();
        m.add(stun::attr::username, ourUfrag + ":T2gU");
        m.addU32(stun::attr::priority, 1853824767);
        m.addU64(stun::attr::iceControlling, 1);
        m.add(stun::attr::useCandidate, "");
        (void)sock->sendTo(stun::encode(m, ourPwd), target);
    }
    // Polls the socket in 10ms slices until the limit and answers every STUN request with a
    // success. The response echoes the transaction id and reports the sender's address as
    // XOR-MAPPED-ADDRESS. It is signed with the offer's a=ice-pwd, which the peer uses to verify
    // responses from this side.
    void answerChecks(std::chrono::milliseconds limit) {
        std::vector<char> buf(4096);
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            std::vector<bool> ready;
            const net::sys::Socket fds[] = {sock->native()};
            // On a wait error or timeout the loop simply retries until the deadline.
            if (waitReadable(fds, 10ms, ready) || !ready[0]) continue;
            transportAddress from;
            auto r = sock->recvFrom(buf.data(), buf.size(), from);
            if (!r || !*r) continue;
            const std::string raw(buf.data(), **r);
            // Anything that is not STUN, such as the peer's DTLS ClientHello, is dropped. This
            // leaves the handshake unanswered until its timeout.
            if (!stun::looksLikeStun(raw)) continue;
            auto msg = stun::parse(raw);
            if (!msg || msg->cls != stun::messageClass::request) continue;
            stun::message ok;
            ok.cls = stun::messageClass::success;
            ok.id = msg->id;
            ok.addXorAddress(stun::attr::xorMappedAddress, from);
            (void)sock->sendTo(stun::encode(ok, "lDqiq/H5WvMp+ZxsKaxCiz2k"), from);
        }
    }
};

// Returns the text after key up to CRLF, or an empty string if key is absent. Without a CRLF, find
// gives npos, so substr takes the rest of the string. For example, "a=ice-ufrag:" in
// "...a=ice-ufrag:Ab12\r\n" gives "Ab12".
std::string sdpValue(const std::string& sdp, std::string_view key) {
    const auto at = sdp.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return sdp.substr(from, sdp.find("\r\n", from) - from);
}

// A DTLS handshake that times out fails the peer from the process timer
// thread: the state handler runs on the peer's own thread instead, and while
// it takes its time the timer thread goes on with other work.
TEST(PeerConnection, StateEventsRunOnThePeersOwnThread) {
    peerConfig cfg;
    cfg.includeLoopback = true;
    cfg.hostAddresses = {"127.0.0.1"};
    // A short handshake timeout makes the failed state arrive in about 1.5s once a pair is
    // selected, since the offerer never answers DTLS.
    cfg.dtlsHandshakeTimeout = 1500ms;
    auto made = peerConnection::create(cfg);
    ASSERT_TRUE(made) << made.error().message();
    auto pc = *made;

    std::mutex mu;
    std::condition_variable cv;
    std::optional<peerCandidate> host;
    // Records which thread delivered each state, for comparison with the timer thread and the test
    // thread.
    std::vector<std::pair<peerState, std::thread::id>> states;
    // Holds the failed handler blocked until the test has shown the timer thread still runs tasks.
    bool release = false;
    pc->onLocalCandidate([&](std::optional<peerCandidate> c) {
        std::lock_guard lock(mu);
        if (c && !host) host = c;
        cv.notify_all();
    });
    pc->onStateChange([&](peerState s) {
        std::unique_lock lock(mu);
        states.emplace_back(s, std::this_thread::get_id());
        cv.notify_all();
        // A slow handler (as a report written to a stalled server).
        if (s == peerState::failed) cv.wait_for(lock, 20s, [&] { return release; });
    });
    ASSERT_FALSE(pc->setRemoteDescription(offer("actpass")));
    auto answer = pc->createAnswer();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(pc->setLocalDescription(*answer));

    silentOfferer offerer;
    auto sock = udpSocket::bind(*makeAddress("127.0.0.1", 0));
    ASSERT_TRUE(sock);
    offerer.sock = std::move(*sock);
    offerer.ourUfrag = sdpValue(*answer, "a=ice-ufrag:");
    offerer.ourPwd = sdpValue(*answer, "a=ice-pwd:");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return host.has_value(); }));
        const auto parts = host->candidate;
        // "candidate:F 1 udp PRIO ADDR PORT typ host"
        std::vector<std::string> words;
        for (std::size_t at = 0; at != std::string::npos;) {
            const auto next = parts.find(' ', at);
            words.push_back(parts.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 1;
        }
        ASSERT_GE(words.size(), 6u);
        offerer.target = *makeAddress(words[4], static_cast<std::uint16_t>(std::stoi(words[5])));
    }
    // Alternates a nomination with 100ms of answering checks until the peer selects a pair or 20s
    // pass.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !pc->selectedPair() && std::chrono::steady_clock::now() < until;) {
        offerer.nominate();
        offerer.answerChecks(100ms);
    }
    ASSERT_TRUE(pc->selectedPair());

    // The timer thread's identity, from a task of its own.
    std::promise<std::thread::id> timerThread;
    base::TimerQueue::global().schedule(base::TimerQueue::Clock::now(),
                                        [&] { timerThread.set_value(std::this_thread::get_id()); });
    // Blocks until the global queue runs the task, which yields the id of the timer thread.
    const auto timerId = timerThread.get_future().get();
    {
        std::unique_lock lock(mu);
        // Waits for failed, which follows the DTLS timeout. Every recorded state must come from
        // neither the timer thread nor the test thread.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] {
            return !states.empty() && states.back().first == peerState::failed;
        }));
        for (const auto& [s, id] : states) {
            EXPECT_NE(id, timerId) << peerStateName(s);
            EXPECT_NE(id, std::this_thread::get_id()) << peerStateName(s);
        }
    }
    // The failure's handler still runs: the timer thread is free meanwhile.
    std::promise<void> ran;
    auto ranFuture = ran.get_future();
    // This task is scheduled while the failed handler is still blocked on release. If handlers ran
    // on the timer thread, the task could not run within 10s.
    base::TimerQueue::global().schedule(base::TimerQueue::Clock::now(), [&] { ran.set_value(); });
    EXPECT_EQ(ranFuture.wait_for(10s), std::future_status::ready);
    {
        std::lock_guard lock(mu);
        // Releasing the handler lets the peer's thread finish before close().
        release = true;
    }
    cv.notify_all();
    pc->close();
    if (ranFuture.wait_for(20s) != std::future_status::ready) std::abort();  // the promise must not outlive the test
}

}  // namespace
}  // namespace vantral::webrtc
