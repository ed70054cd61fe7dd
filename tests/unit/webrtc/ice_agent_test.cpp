#include "webrtc/ice_agent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "webrtc/stun.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded.
constexpr auto kWait = 20s;

iceTimers shortTimers() {
    iceTimers t;
    t.pacing = 5ms;
    t.checkRto = 100ms;
    t.consentInterval = 200ms;
    t.consentDisconnected = 1000ms;
    t.consentFailed = 2500ms;
    t.connectTimeout = 15s;
    t.serverTimeout = 3s;
    t.serverRto = 100ms;
    return t;
}

// Everything one agent reports, with waits for conditions.
struct observer {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<iceState> states;
    std::vector<iceCandidate> candidates;
    bool gatheringDone = false;
    std::vector<std::string> received;

    void attach(iceAgent& a) {
        a.onStateChange([this](iceState s) {
            std::lock_guard lk(mu);
            states.push_back(s);
            cv.notify_all();
        });
        a.setReceiver([this](std::string_view d) {
            std::lock_guard lk(mu);
            received.emplace_back(d);
            cv.notify_all();
        });
    }
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, kWait, [&] { return pred(); });
    }
    bool reached(iceState s) {
        return waitFor([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
    }
};

struct agentPair {
    std::unique_ptr<iceAgent> ours, theirs;  // controlled, controlling
    observer o, t;
};

// Connects our controlled agent to a controlling one over 127.0.0.1.
// With `hideTheirs`, their candidates never reach us (as with mDNS names):
// we learn their address from their checks only.
void connect(agentPair& p, bool hideTheirs, const std::function<void(iceOptions&)>& ourOptions = {}) {
    iceOptions a;
    a.hostAddresses = {"127.0.0.1"};
    a.timers = shortTimers();
    iceOptions b = a;
    b.controlling = true;
    if (ourOptions) ourOptions(a);
    auto ours = iceAgent::create(a);
    ASSERT_TRUE(ours) << ours.error().message();
    auto theirs = iceAgent::create(b);
    ASSERT_TRUE(theirs) << theirs.error().message();
    p.ours = std::move(*ours);
    p.theirs = std::move(*theirs);
    p.o.attach(*p.ours);
    p.t.attach(*p.theirs);
    p.ours->setRemoteCredentials(p.theirs->localUfrag(), p.theirs->localPwd());
    p.theirs->setRemoteCredentials(p.ours->localUfrag(), p.ours->localPwd());
    iceAgent* theirsRaw = p.theirs.get();
    iceAgent* oursRaw = p.ours.get();
    observer* o = &p.o;
    p.ours->startGathering([theirsRaw, o](std::optional<iceCandidate> c) {
        std::lock_guard lk(o->mu);
        if (c) {
            o->candidates.push_back(*c);
            EXPECT_FALSE(theirsRaw->addRemoteCandidate("a=" + formatCandidate(*c)));
        } else {
            o->gatheringDone = true;
        }
        o->cv.notify_all();
    });
    p.theirs->startGathering([oursRaw, hideTheirs](std::optional<iceCandidate> c) {
        if (!c) return;
        if (hideTheirs) {
            iceCandidate named = *c;
            named.address = "0f1e2d3c-aaaa-bbbb-cccc-0123456789ab.local";
            EXPECT_FALSE(oursRaw->addRemoteCandidate(formatCandidate(named)));  // ignored, not an error
        } else {
            EXPECT_FALSE(oursRaw->addRemoteCandidate(*c));
        }
    });
    ASSERT_TRUE(p.o.reached(iceState::connected));
    ASSERT_TRUE(p.t.reached(iceState::connected));
}

TEST(IceAgent, ConnectsCarriesDatagramsAndNoticesConsentLoss) {
    for (bool hideTheirs : {false, true}) {
        SCOPED_TRACE(hideTheirs ? "their candidates hidden" : "their candidates given");
        agentPair p;
        connect(p, hideTheirs);
        if (HasFatalFailure()) return;

        {
            std::lock_guard lk(p.o.mu);
            ASSERT_TRUE(p.o.gatheringDone);
            ASSERT_EQ(p.o.candidates.size(), 1u);
            EXPECT_EQ(p.o.candidates[0].type, "host");
            EXPECT_EQ(p.o.candidates[0].address, "127.0.0.1");
        }
        // Their check may come before their trickled candidate: the pair's
        // remote turns from prflx to host once the candidate arrives.
        const std::string wantRemote = hideTheirs ? "prflx" : "host";
        auto sel = p.ours->selected();
        for (auto until = std::chrono::steady_clock::now() + kWait;
             sel && sel->remote.type != wantRemote && std::chrono::steady_clock::now() < until; sel = p.ours->selected())
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(sel);
        EXPECT_EQ(sel->local.type, "host");
        EXPECT_EQ(sel->remote.type, wantRemote);
        EXPECT_EQ(sel->remote.address, "127.0.0.1");
        EXPECT_EQ(p.ours->state(), iceState::connected);

        // Datagrams both ways, DTLS-looking first bytes included.
        const std::string toThem = std::string("\x16\xfe\xfd", 3) + "to them";
        const std::string toUs = std::string("\x17\xfe\xfd", 3) + std::string(1200, 'u');
        for (int i = 0; i < 3; ++i) {
            ASSERT_FALSE(p.ours->Send(toThem));
            ASSERT_FALSE(p.theirs->Send(toUs));
        }
        ASSERT_TRUE(p.t.waitFor([&] { return !p.t.received.empty(); }));
        ASSERT_TRUE(p.o.waitFor([&] { return !p.o.received.empty(); }));
        EXPECT_EQ(p.t.received[0], toThem);
        EXPECT_EQ(p.o.received[0], toUs);

        // Consent: still connected after several consent rounds.
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(p.ours->state(), iceState::connected);

        // The other side vanishes: disconnected, then failed, in that order.
        p.theirs->close();
        ASSERT_TRUE(p.o.reached(iceState::failed));
        {
            std::lock_guard lk(p.o.mu);
            const std::vector<iceState> want = {iceState::connected, iceState::disconnected, iceState::failed};
            EXPECT_EQ(p.o.states, want);
        }
        EXPECT_TRUE(p.ours->Send("late"));  // no path any more
        p.ours->close();
        p.ours->close();  // idempotent
        EXPECT_EQ(p.ours->state(), iceState::closed);
        EXPECT_TRUE(p.ours->Send("closed"));
    }
}

// A pair selected on a peer-reflexive remote candidate: once the peer's
// candidate for that address is signalled, the pair's remote takes its type
// and the change is reported (what the client's mode waits for).
TEST(IceAgent, ReportsTheSelectedPairTakingTheSignalledType) {
    agentPair p;
    connect(p, /*hideTheirs=*/true);
    if (HasFatalFailure()) return;
    auto sel = p.ours->selected();
    ASSERT_TRUE(sel);
    ASSERT_EQ(sel->remote.type, "prflx");
    std::vector<std::string> seen;  // the remote's type at each report
    iceAgent* ours = p.ours.get();
    p.ours->onSelectedChange([&, ours] {
        auto now = ours->selected();
        std::lock_guard lk(p.o.mu);
        seen.push_back(now ? now->remote.type : "none");
        p.o.cv.notify_all();
    });
    auto theirs = p.theirs->localCandidates();
    ASSERT_EQ(theirs.size(), 1u);
    ASSERT_FALSE(p.ours->addRemoteCandidate(theirs[0]));
    ASSERT_TRUE(p.o.waitFor([&] { return !seen.empty(); })) << "no report of the change";
    {
        std::lock_guard lk(p.o.mu);
        EXPECT_EQ(seen, std::vector<std::string>{"host"});
    }
    EXPECT_EQ(p.ours->selected()->remote.type, "host");
    p.ours->close();
}

// A test-side STUN sender: checks with chosen credentials and roles against
// our agent, answered or dropped.
TEST(IceAgent, AnswersOnlyValidChecks) {
    iceOptions opt;
    opt.hostAddresses = {"127.0.0.1"};
    opt.timers = shortTimers();
    auto made = iceAgent::create(opt);
    ASSERT_TRUE(made);
    auto& agent = **made;
    agent.setRemoteCredentials("peer", "peer-password-0123456789");
    std::mutex mu;
    std::condition_variable cv;
    std::optional<iceCandidate> host;
    agent.startGathering([&](std::optional<iceCandidate> c) {
        std::lock_guard lk(mu);
        if (c) host = c;
        cv.notify_all();
    });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return host.has_value(); }));
    }
    const auto target = *makeAddress(host->address, host->port);
    auto sock = udpSocket::bind(*makeAddress("127.0.0.1", 0));
    ASSERT_TRUE(sock);

    struct Case {
        const char* name;
        std::string username;
        std::string key;
        bool controlling;           // ICE-CONTROLLING, else ICE-CONTROLLED
        std::uint64_t tieBreaker;
        int want;                   // 0: no answer, 200: success, 487: role conflict, 420: unknown attribute
        bool fingerprint = true;
        std::uint16_t extra = 0;    // an attribute of this type added (4 bytes)
    };
    const std::string good = agent.localUfrag() + ":peer";
    const Case cases[] = {
        {"valid", good, agent.localPwd(), true, 1, 200},
        {"wrong password", good, "not-the-password-at-all!", true, 1, 0},
        {"no integrity", good, "", true, 1, 0},
        {"wrong local ufrag", "nobody:peer", agent.localPwd(), true, 1, 0},
        {"wrong remote ufrag", agent.localUfrag() + ":other", agent.localPwd(), true, 1, 0},
        {"both controlled, theirs larger", good, agent.localPwd(), false, ~0ull, 487},
        {"no fingerprint", good, agent.localPwd(), true, 1, 0, false},
        {"unknown comprehension-required attribute", good, agent.localPwd(), true, 1, 420, true, 0x0777},
        {"unknown comprehension-required, unauthenticated", good, "", true, 1, 0, true, 0x0777},
        {"unknown comprehension-optional attribute", good, agent.localPwd(), true, 1, 200, true, 0xC057},
    };
    std::vector<char> buf(2048);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stun::message m;
        m.id = stun::newTransactionId();
        m.add(stun::attr::username, c.username);
        m.addU32(stun::attr::priority, 1853824767);
        m.addU64(c.controlling ? stun::attr::iceControlling : stun::attr::iceControlled, c.tieBreaker);
        if (c.extra) m.add(c.extra, "abcd");
        ASSERT_FALSE((*sock)->sendTo(stun::encode(m, c.key, c.fingerprint), target));
        // Wait for the answer; an unanswered check waits the whole second.
        std::optional<stun::message> answer;
        std::string raw;
        const auto until = std::chrono::steady_clock::now() + (c.want ? kWait : 1s);
        while (!answer && std::chrono::steady_clock::now() < until) {
            std::vector<bool> ready;
            const net::sys::Socket fds[] = {(*sock)->native()};
            ASSERT_FALSE(waitReadable(fds, 50ms, ready));
            transportAddress from;
            auto r = (*sock)->recvFrom(buf.data(), buf.size(), from);
            ASSERT_TRUE(r);
            if (!*r) continue;
            raw.assign(buf.data(), **r);
            auto parsed = stun::parse(raw);
            ASSERT_TRUE(parsed);
            if (parsed->id != m.id) continue;  // our agent's own checks towards us
            answer = *parsed;
        }
        if (c.want == 0) {
            EXPECT_FALSE(answer);
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_TRUE(stun::verifyIntegrity(raw, *answer, agent.localPwd()));
        if (c.want == 200) {
            EXPECT_EQ(answer->cls, stun::messageClass::success);
            EXPECT_EQ(answer->xorAddress(stun::attr::xorMappedAddress)->toString(), (*sock)->localAddress().toString());
        } else {
            EXPECT_EQ(answer->cls, stun::messageClass::error);
            ASSERT_TRUE(answer->error());
            EXPECT_EQ(answer->error()->first, c.want);
            if (c.want == 420) {
                const auto* unknown = answer->find(stun::attr::unknownAttributes);
                ASSERT_TRUE(unknown);
                EXPECT_EQ(unknown->value, std::string("\x07\x77", 2));
            }
        }
    }
    agent.close();
}

// A server name whose lookup never ends holds nothing up: checks are
// answered, the pair is selected, consent goes on, and only the end of
// gathering waits for the name. Closing does not wait for the lookup.
TEST(IceAgent, ServerNameLookupsNeverHoldTheAgent) {
    // Shared with the lookup worker, which may still be leaving the lookup
    // when the test ends.
    struct lookupState {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        std::vector<std::string> asked;
    };
    auto state = std::make_shared<lookupState>();
    auto& [mu, cv, release, asked] = *state;
    auto resolver = [state](const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point) {
        std::unique_lock lk(state->mu);
        state->asked.push_back(host + ":" + std::to_string(port));
        state->cv.notify_all();
        state->cv.wait(lk, [&] { return state->release; });
        return std::vector<transportAddress>{};
    };
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed during the lookup" : "lookup answered late");
        {
            std::lock_guard lk(mu);
            release = false;
            asked.clear();
        }
        agentPair p;
        connect(p, false, [&](iceOptions& o) {
            o.servers = {iceServer{{"stun:stun.example.invalid:3479"}, "", ""}};
            o.resolve = resolver;
        });
        if (HasFatalFailure()) return;
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return !asked.empty(); }));
            EXPECT_EQ(asked, std::vector<std::string>{"stun.example.invalid:3479"});
        }
        ASSERT_FALSE(p.ours->Send("over the pair"));
        ASSERT_TRUE(p.t.waitFor([&] { return !p.t.received.empty(); }));
        std::this_thread::sleep_for(600ms);  // several consent rounds
        EXPECT_EQ(p.ours->state(), iceState::connected);
        {
            std::lock_guard lk(p.o.mu);
            EXPECT_FALSE(p.o.gatheringDone);
        }
        if (closeFirst) {
            p.ours->close();
            EXPECT_EQ(p.ours->state(), iceState::closed);
        }
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
        if (!closeFirst) {
            ASSERT_TRUE(p.o.waitFor([&] { return p.o.gatheringDone; }));
            EXPECT_EQ(p.ours->state(), iceState::connected);
        }
    }
}

// A controlling peer of the test's own on one loopback socket: it sends
// checks with the session's credentials and answers the agent's checks.
struct rawPeer {
    static constexpr const char* kUfrag = "peer";
    static constexpr const char* kPwd = "peer-password-0123456789";
    std::unique_ptr<udpSocket> sock;
    std::vector<std::string> data;  // what else the agent sent here
    int answers = 0;                // answers to our checks

    static rawPeer bind(const char* ip = "127.0.0.1") {
        rawPeer p;
        auto s = udpSocket::bind(*makeAddress(ip, 0));
        if (s) p.sock = std::move(*s);
        return p;
    }
    transportAddress address() const { return sock->localAddress(); }
    std::string candidate(std::uint32_t priority = 2130706431) const {
        return fmt::format("candidate:1 1 udp {} {} {} typ host", priority, address().host(), address().port);
    }
    void check(iceAgent& agent, const transportAddress& target, bool useCandidate) {
        stun::message m;
        m.id = stun::newTransactionId();
        m.add(stun::attr::username, agent.localUfrag() + ":" + kUfrag);
        m.addU32(stun::attr::priority, 1853824767);
        m.addU64(stun::attr::iceControlling, 1);
        if (useCandidate) m.add(stun::attr::useCandidate, "");
        (void)sock->sendTo(stun::encode(m, agent.localPwd()), target);
    }
    // Reads for `limit`: answers the agent's checks, counts answers to ours.
    void pump(std::chrono::milliseconds limit) {
        std::vector<char> buf(4096);
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            std::vector<bool> ready;
            const net::sys::Socket fds[] = {sock->native()};
            if (waitReadable(fds, 10ms, ready) || !ready[0]) continue;
            transportAddress from;
            auto r = sock->recvFrom(buf.data(), buf.size(), from);
            if (!r || !*r) continue;
            const std::string raw(buf.data(), **r);
            std::optional<stun::message> msg;
            if (stun::looksLikeStun(raw))
                if (auto parsed = stun::parse(raw)) msg = *parsed;
            if (!msg) {
                data.push_back(raw);
                continue;
            }
            if (msg->cls == stun::messageClass::request) {
                stun::message ok;
                ok.cls = stun::messageClass::success;
                ok.id = msg->id;
                ok.addXorAddress(stun::attr::xorMappedAddress, from);
                (void)sock->sendTo(stun::encode(ok, kPwd), from);
            } else {
                ++answers;
            }
        }
    }
};

// Our agent on the given host addresses, its remote credentials the raw
// peers'; returns its first host candidate's address.
std::optional<transportAddress> startAgent(iceAgent& agent) {
    agent.setRemoteCredentials(rawPeer::kUfrag, rawPeer::kPwd);
    auto host = std::make_shared<std::optional<iceCandidate>>();
    auto mu = std::make_shared<std::mutex>();
    agent.startGathering([host, mu](std::optional<iceCandidate> c) {
        std::lock_guard lk(*mu);
        if (c && !*host) *host = c;
    });
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
        {
            std::lock_guard lk(*mu);
            if (*host) return makeAddress((*host)->address, (*host)->port);
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Data reaches the layer above only from an address a check proved, and
// before a pair is selected the answer goes back where the data came from
// (a DTLS server's first flight).
TEST(IceAgent, DataOnlyFromProvedAddresses) {
    iceOptions opt;
    opt.hostAddresses = {"127.0.0.1"};
    opt.timers = shortTimers();
    opt.timers.checkRto = 5s;  // the agent's own checks stay unanswered during the test
    auto made = iceAgent::create(opt);
    ASSERT_TRUE(made);
    auto& agent = **made;
    observer o;
    o.attach(agent);
    const auto target = startAgent(agent);
    ASSERT_TRUE(target);
    auto spoofer = rawPeer::bind();
    auto peer = rawPeer::bind();
    ASSERT_FALSE(agent.addRemoteCandidate(spoofer.candidate()));
    ASSERT_FALSE(agent.addRemoteCandidate(peer.candidate()));
    const std::string hello = std::string("\x16\xfe\xfd", 3) + "client hello";

    // A signalled address that never passed a check: dropped.
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(spoofer.sock->sendTo(std::string("\x16\xfe\xfd", 3) + "spoofed", *target));
    // The peer's authenticated check, then its hello: delivered, and the
    // answer goes back on that pair although none is selected.
    peer.check(agent, *target, false);
    peer.pump(300ms);
    ASSERT_FALSE(peer.sock->sendTo(hello, *target));
    ASSERT_TRUE(o.waitFor([&] { return !o.received.empty(); }));
    EXPECT_FALSE(agent.selected());
    ASSERT_FALSE(agent.Send("server hello"));
    for (auto until = std::chrono::steady_clock::now() + kWait; peer.data.empty() && std::chrono::steady_clock::now() < until;)
        peer.pump(50ms);
    EXPECT_EQ(peer.data, std::vector<std::string>{"server hello"});
    std::lock_guard lk(o.mu);
    EXPECT_EQ(o.received, std::vector<std::string>{hello});
    agent.close();
}

// A controlling peer that nominates more than one pair (aggressive
// nomination: USE-CANDIDATE on every check) gets the highest-priority one
// used, whatever order the nominations succeed in: a later, lower pair
// (a relayed one that answered last) does not take over.
TEST(IceAgent, KeepsTheHighestNominatedPair) {
    iceOptions opt;
    opt.hostAddresses = {"127.0.0.1"};
    opt.timers = shortTimers();
    auto made = iceAgent::create(opt);
    ASSERT_TRUE(made);
    auto& agent = **made;
    observer o;
    o.attach(agent);
    const auto target = startAgent(agent);
    ASSERT_TRUE(target);
    auto high = rawPeer::bind();
    auto low = rawPeer::bind();
    ASSERT_FALSE(agent.addRemoteCandidate(high.candidate(2130706431)));
    ASSERT_FALSE(agent.addRemoteCandidate(low.candidate(16777215)));
    auto selectedPort = [&] { return agent.selected() ? agent.selected()->remote.port : 0; };
    auto nominate = [&](rawPeer& peer) {
        peer.check(agent, *target, true);
        for (auto until = std::chrono::steady_clock::now() + kWait;
             selectedPort() != peer.address().port && std::chrono::steady_clock::now() < until;)
            peer.pump(50ms);
    };
    auto pumpBoth = [&](std::chrono::milliseconds span) {
        for (auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
            high.pump(20ms);
            low.pump(20ms);
        }
    };
    // Low first, then high: the selection moves up to high.
    nominate(low);
    ASSERT_EQ(selectedPort(), low.address().port);
    nominate(high);
    ASSERT_EQ(selectedPort(), high.address().port);
    // Low nominated again, its check answered: high stays.
    low.check(agent, *target, true);
    pumpBoth(1500ms);
    EXPECT_GT(low.answers, 0);
    EXPECT_EQ(selectedPort(), high.address().port);
    agent.close();
}

// At the limits (100 pairs, 100 remote candidates) a check from a new
// address still gets a pair, which the peer can nominate: the lowest-priority
// waiting or failed pair, or such a remote candidate, gives way.
TEST(IceAgent, ChecksFromNewAddressesEvictAtTheLimits) {
    struct Case {
        const char* name;
        int signalled;  // remote candidates signalled first (unreachable ports)
        int checkers;   // addresses that then check, the last one nominated
    };
    const Case cases[] = {
        {"pairs full", 95, 1},
        {"remote candidates full", 95, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        iceOptions opt;
        opt.hostAddresses = {"127.0.0.1", "127.0.0.2"};
        opt.timers = shortTimers();
        opt.timers.checkRto = 5s;
        auto made = iceAgent::create(opt);
        ASSERT_TRUE(made);
        auto& agent = **made;
        observer o;
        o.attach(agent);
        const auto target = startAgent(agent);
        ASSERT_TRUE(target);
        ASSERT_EQ(target->host(), "127.0.0.1");
        for (int i = 0; i < c.signalled; ++i)
            ASSERT_FALSE(agent.addRemoteCandidate(
                fmt::format("candidate:9 1 udp {} 127.0.0.3 {} typ host", 2130706431 - i, 20000 + i)));
        std::this_thread::sleep_for(200ms);
        std::vector<rawPeer> checkers;
        for (int i = 0; i < c.checkers; ++i) {
            checkers.push_back(rawPeer::bind());
            checkers.back().check(agent, *target, false);
            checkers.back().pump(20ms);
        }
        auto& last = checkers.back();
        for (auto until = std::chrono::steady_clock::now() + kWait;
             agent.state() != iceState::connected && std::chrono::steady_clock::now() < until;) {
            last.check(agent, *target, true);
            last.pump(200ms);
        }
        EXPECT_GT(last.answers, 0);
        ASSERT_EQ(agent.state(), iceState::connected);
        const auto sel = agent.selected();
        ASSERT_TRUE(sel);
        EXPECT_EQ(sel->remote.port, last.address().port);
        agent.close();
    }
}

TEST(IceAgent, RefusesBadOptions) {
    iceOptions bad;
    bad.hostAddresses = {"not-an-address"};
    EXPECT_FALSE(iceAgent::create(bad));
    iceOptions url;
    url.hostAddresses = {"127.0.0.1"};
    url.servers = {iceServer{{"http://127.0.0.1"}, "", ""}};
    EXPECT_FALSE(iceAgent::create(url));
    url.servers = {iceServer{{"turn:127.0.0.1:3478?transport=sctp"}, "u", "p"}};
    EXPECT_FALSE(iceAgent::create(url));
}

}  // namespace
}  // namespace vantral::webrtc
