#include "webrtc/turn_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "loopback.h"
#include "webrtc/stun.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A scripted TURN server on a loopback UDP socket, run on the test's thread
// between the client's steps: each request gets the next answer of the script.
struct fakeServer {
    std::unique_ptr<udpSocket> sock;
    std::vector<stun::message> requests;
    std::vector<std::string> raw;
    std::string key = stun::longTermKey("u", "r", "p");
    std::uint32_t lifetime = 600;  // granted to Allocate and Refresh
    transportAddress client;
    std::vector<std::pair<std::uint16_t, std::string>> channelData;  // ChannelData received
    std::vector<transportAddress> refusedChannelPeers;  // ChannelBind answered 403
    // Runs first for each request: nullopt for the usual answer, an empty
    // string for none (the request is lost), else the answer to send.
    std::function<std::optional<std::string>(const stun::message&)> script;

    std::string answer(const stun::message& req, stun::messageClass cls, std::vector<stun::attribute> attrs,
                       bool sign) {
        stun::message m;
        m.m = req.m;
        m.cls = cls;
        m.id = req.id;
        m.attributes = std::move(attrs);
        return stun::encode(m, sign ? key : std::string_view{}, true);
    }
    static stun::attribute error(int code, std::string_view reason) {
        return {stun::attr::errorCode, stun::errorCodeValue(code, reason)};
    }
    // Answers what arrived; returns the count of messages handled.
    int serve() {
        std::vector<char> buf(4096);
        int handled = 0;
        for (;;) {
            transportAddress from;
            auto r = sock->recvFrom(buf.data(), buf.size(), from);
            if (!r || !*r) return handled;
            ++handled;
            client = from;
            std::string packet(buf.data(), **r);
            if (auto cd = stun::parseChannelData(packet)) {
                channelData.emplace_back(cd->channel, std::string(cd->data));
                continue;
            }
            auto msg = stun::parse(packet);
            if (!msg) continue;
            requests.push_back(*msg);
            raw.push_back(packet);
            if (msg->cls != stun::messageClass::request) continue;
            std::string reply;
            if (script) {
                if (auto scripted = script(*msg)) {
                    if (!scripted->empty()) (void)sock->sendTo(*scripted, from);
                    continue;
                }
            }
            const int allocates = static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& m) {
                return m.m == stun::method::allocate;
            }));
            if (msg->m == stun::method::allocate && allocates == 1) {
                reply = answer(*msg, stun::messageClass::error,
                               {error(401, "Unauthorized"), {stun::attr::realm, "r"}, {stun::attr::nonce, "n1"}}, false);
            } else if (msg->m == stun::method::allocate && allocates == 2) {
                reply = answer(*msg, stun::messageClass::error,
                               {error(438, "Stale Nonce"), {stun::attr::realm, "r"}, {stun::attr::nonce, "n2"}}, false);
            } else if (msg->m == stun::method::allocate) {
                stun::message ok;
                ok.id = msg->id;
                ok.addXorAddress(stun::attr::xorRelayedAddress, *makeAddress("127.0.0.1", 40000));
                ok.addXorAddress(stun::attr::xorMappedAddress, from);
                ok.addU32(stun::attr::lifetime, lifetime);
                reply = answer(*msg, stun::messageClass::success, ok.attributes, true);
            } else if (msg->m == stun::method::channelBind &&
                       std::count(refusedChannelPeers.begin(), refusedChannelPeers.end(),
                                  msg->xorAddress(stun::attr::xorPeerAddress).value_or(transportAddress{}))) {
                reply = answer(*msg, stun::messageClass::error, {error(403, "Forbidden")}, true);
            } else if (msg->m == stun::method::refresh) {
                stun::message ok;
                ok.addU32(stun::attr::lifetime, msg->u32(stun::attr::lifetime) == 0u ? 0 : lifetime);
                reply = answer(*msg, stun::messageClass::success, ok.attributes, true);
            } else {
                reply = answer(*msg, stun::messageClass::success, {}, true);
            }
            (void)sock->sendTo(reply, from);
        }
    }
};

// Steps the client and the server until `done` holds (or a generous limit).
bool run(turnClient& c, fakeServer& s, const std::function<bool()>& done,
         const std::function<void(const transportAddress&, std::string_view)>& onData = {}) {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
        c.poll(Clock::now(), [&](const transportAddress& a, std::string_view d) {
            if (onData) onData(a, d);
        });
        if (done()) return true;
        std::vector<bool> ready;
        const net::sys::Socket fds[] = {s.sock->native(), *c.pollSocket()};
        if (waitReadable(fds, 20ms, ready)) return false;
        s.serve();
        c.onReadable();
    }
    return false;
}

// A client of the fake server (bound here on loopback), credentials u/p.
base::Result<std::unique_ptr<turnClient>> clientOf(fakeServer& server, std::chrono::milliseconds rto = 100ms,
                                                   std::chrono::milliseconds timeout = 5000ms) {
    auto sock = udpSocket::bind(*makeAddress("127.0.0.1", 0));
    if (!sock) return base::fail(sock.error());
    server.sock = std::move(*sock);
    turnClient::config cfg;
    cfg.server = server.sock->localAddress();
    cfg.localAddress = *makeAddress("127.0.0.1", 0);
    cfg.username = "u";
    cfg.password = "p";
    cfg.timers.serverRto = rto;
    cfg.timers.serverTimeout = timeout;
    return turnClient::create(cfg, [] {});
}

TEST(TurnClient, AllocatesThroughTheNonceExchangeAndRelays) {
    fakeServer server;
    auto made = clientOf(server);
    ASSERT_TRUE(made) << made.error().message();
    auto& client = **made;
    client.start(Clock::now());
    ASSERT_TRUE(run(client, server, [&] { return client.allocation().has_value() || client.failed(); }));
    ASSERT_TRUE(client.allocation()) << client.lastError().message();
    EXPECT_EQ(client.allocation()->relayed.toString(), "127.0.0.1:40000");

    // 401 without credentials, then 438, then the fresh nonce; each signed request verifies.
    ASSERT_GE(server.requests.size(), 3u);
    const char* nonces[] = {"", "n1", "n2"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& req = server.requests[i];
        EXPECT_EQ(req.m, stun::method::allocate);
        EXPECT_EQ(req.u32(stun::attr::requestedTransport), 17u << 24);
        if (i == 0) {
            EXPECT_FALSE(req.has(stun::attr::username));
            EXPECT_EQ(req.integrityOffset, 0u);
            continue;
        }
        EXPECT_EQ(req.find(stun::attr::username)->value, "u");
        EXPECT_EQ(req.find(stun::attr::realm)->value, "r");
        EXPECT_EQ(req.find(stun::attr::nonce)->value, nonces[i]);
        EXPECT_TRUE(stun::verifyIntegrity(server.raw[i], req, server.key));
    }

    // A permission for the peer, then data both ways through indications.
    const auto peer = *makeAddress("127.0.0.1", 50000);
    client.permit(peer);
    ASSERT_FALSE(client.sendTo(peer, "to the peer"));
    ASSERT_TRUE(run(client, server, [&] {
        bool permission = false, sent = false;
        for (const auto& r : server.requests) {
            if (r.m == stun::method::createPermission)
                permission = r.xorAddress(stun::attr::xorPeerAddress).value_or(transportAddress{}) == peer;
            if (r.m == stun::method::send && r.cls == stun::messageClass::indication)
                sent = r.find(stun::attr::data) && r.find(stun::attr::data)->value == "to the peer";
        }
        return permission && sent;
    }));
    stun::message data;
    data.m = stun::method::data;
    data.cls = stun::messageClass::indication;
    data.id = stun::newTransactionId();
    data.addXorAddress(stun::attr::xorPeerAddress, peer);
    data.add(stun::attr::data, "from the peer");
    ASSERT_FALSE(server.sock->sendTo(stun::encode(data, {}, false), server.client));
    std::string got;
    transportAddress gotFrom;
    ASSERT_TRUE(run(client, server, [&] { return !got.empty(); }, [&](const transportAddress& a, std::string_view d) {
        gotFrom = a;
        got = std::string(d);
    }));
    EXPECT_EQ(got, "from the peer");
    EXPECT_EQ(gotFrom, peer);

    // Closing releases the allocation: a Refresh with lifetime 0.
    client.close();
    ASSERT_TRUE(run(client, server, [&] {
        return server.requests.back().m == stun::method::refresh &&
               server.requests.back().u32(stun::attr::lifetime) == 0u;
    }));
}

// After a permission, the selected peer gets a channel: data to it leaves as
// ChannelData (UDP: unpadded), ChannelData from the relay arrives as the
// peer's, the binding is refreshed before its 10 minutes end; other peers,
// and a peer whose binding was refused, stay on Send indications.
TEST(TurnClient, ChannelForTheSelectedPeerIndicationsForTheRest) {
    fakeServer server;
    auto made = clientOf(server);
    ASSERT_TRUE(made) << made.error().message();
    auto& client = **made;
    const auto selected = *makeAddress("127.0.0.1", 50000);
    const auto other = *makeAddress("127.0.0.1", 50001);
    const auto refused = *makeAddress("127.0.0.1", 50002);
    server.refusedChannelPeers.push_back(refused);
    client.start(Clock::now());
    ASSERT_TRUE(run(client, server, [&] { return client.allocation().has_value() || client.failed(); }));
    ASSERT_TRUE(client.allocation()) << client.lastError().message();
    for (const auto& p : {selected, other, refused}) client.permit(p);
    client.bindChannel(selected);
    client.bindChannel(refused);
    client.bindChannel(selected);  // once per peer

    auto bindsFor = [&](const transportAddress& peer) {
        std::vector<std::uint16_t> numbers;
        for (std::size_t i = 0; i < server.requests.size(); ++i) {
            const auto& r = server.requests[i];
            if (r.m != stun::method::channelBind || r.xorAddress(stun::attr::xorPeerAddress).value_or(transportAddress{}) != peer)
                continue;
            EXPECT_TRUE(stun::verifyIntegrity(server.raw[i], r, server.key));
            numbers.push_back(static_cast<std::uint16_t>(r.u32(stun::attr::channelNumber).value_or(0) >> 16));
        }
        return numbers;
    };
    ASSERT_TRUE(run(client, server, [&] {
        return client.counters(selected).channel != 0 && bindsFor(refused).size() == 1;
    }));
    const std::uint16_t channel = client.counters(selected).channel;
    EXPECT_EQ(bindsFor(selected), std::vector<std::uint16_t>{channel});
    EXPECT_GE(channel, stun::kMinChannel);
    EXPECT_LE(channel, stun::kMaxChannel);
    EXPECT_NE(bindsFor(refused)[0], channel);
    EXPECT_EQ(client.counters(refused).channel, 0);

    // Data: ChannelData to the selected peer, indications to the others.
    ASSERT_FALSE(client.sendTo(selected, "abc"));
    ASSERT_FALSE(client.sendTo(other, "to other"));
    ASSERT_FALSE(client.sendTo(refused, "to refused"));
    auto sendsTo = [&](const transportAddress& peer) {
        std::vector<std::string> out;
        for (const auto& r : server.requests)
            if (r.m == stun::method::send && r.xorAddress(stun::attr::xorPeerAddress).value_or(transportAddress{}) == peer)
                out.push_back(r.find(stun::attr::data)->value);
        return out;
    };
    ASSERT_TRUE(run(client, server, [&] {
        return !server.channelData.empty() && sendsTo(other).size() == 1 && sendsTo(refused).size() == 1;
    }));
    EXPECT_EQ(server.channelData, (std::vector<std::pair<std::uint16_t, std::string>>{{channel, "abc"}}));
    EXPECT_TRUE(sendsTo(selected).empty());
    EXPECT_EQ(sendsTo(other), std::vector<std::string>{"to other"});
    EXPECT_EQ(sendsTo(refused), std::vector<std::string>{"to refused"});

    // From the relay: ChannelData of the bound channel is the selected peer's;
    // of a channel never bound it is dropped.
    std::vector<std::pair<transportAddress, std::string>> got;
    auto onData = [&](const transportAddress& a, std::string_view d) { got.emplace_back(a, std::string(d)); };
    ASSERT_FALSE(server.sock->sendTo(stun::encodeChannelData(0x4ABC, "nobody's", false), server.client));
    ASSERT_FALSE(server.sock->sendTo(stun::encodeChannelData(channel, "from the peer", false), server.client));
    ASSERT_TRUE(run(client, server, [&] { return !got.empty(); }, onData));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, selected);
    EXPECT_EQ(got[0].second, "from the peer");
    const auto counts = client.counters(selected);
    EXPECT_EQ(counts.channelDataSent, 1u);
    EXPECT_EQ(counts.channelDataReceived, 1u);
    EXPECT_EQ(counts.indicationsSent, 2u);

    // Five minutes on, the binding is refreshed with the same number.
    client.poll(Clock::now() + 301s, onData);
    ASSERT_TRUE(run(client, server, [&] { return bindsFor(selected).size() == 2; }, onData));
    EXPECT_EQ(bindsFor(selected), (std::vector<std::uint16_t>{channel, channel}));
    EXPECT_EQ(client.counters(selected).channel, channel);
    client.close();
}

TEST(TurnClient, FailsWhenTheServerIsSilentOrRefuses) {
    fakeServer silent;
    auto made = clientOf(silent, 50ms, 500ms);
    ASSERT_TRUE(made);
    (*made)->start(Clock::now());
    // Nobody answers: the requests are retransmitted, then the allocation fails.
    const auto until = Clock::now() + 20s;
    int seen = 0;
    while (!(*made)->failed() && Clock::now() < until) {
        (*made)->poll(Clock::now(), [](const transportAddress&, std::string_view) {});
        std::vector<bool> ready;
        const net::sys::Socket fds[] = {silent.sock->native()};
        ASSERT_FALSE(waitReadable(fds, 20ms, ready));
        std::vector<char> buf(2048);
        transportAddress from;
        while (true) {
            auto r = silent.sock->recvFrom(buf.data(), buf.size(), from);
            if (!r || !*r) break;
            ++seen;
        }
    }
    EXPECT_TRUE((*made)->failed());
    EXPECT_GE(seen, 2);
    EXPECT_FALSE((*made)->allocation());
    EXPECT_NE((*made)->lastError().message().find("no answer"), std::string::npos);
}

// Virtual time for the maintenance tests: the client is polled at `at` until
// neither side has anything more to say (packets still travel on loopback).
void settle(turnClient& c, fakeServer& s, Clock::time_point at) {
    for (int i = 0; i < 100; ++i) {
        c.poll(at, [](const transportAddress&, std::string_view) {});
        std::vector<bool> ready;
        const net::sys::Socket fds[] = {s.sock->native(), *c.pollSocket()};
        if (waitReadable(fds, 20ms, ready)) return;
        if (!ready[0] && !ready[1]) return;
        s.serve();
        c.onReadable();
    }
}

// Steps the virtual clock from `from` to `to` through every time the client
// has work due.
Clock::time_point advance(turnClient& c, fakeServer& s, Clock::time_point from, Clock::time_point to) {
    auto t = from;
    for (int i = 0; i < 10000 && t < to; ++i) {
        t = std::max(t, std::min(c.nextDue(), to));
        settle(c, s, t);
        if (c.nextDue() <= t) t += 1ms;  // work done at t: move on
    }
    return to;
}

// The requests of one method, grouped by transaction in the order first seen.
std::vector<std::pair<stun::transactionId, int>> transactionsOf(const fakeServer& s, stun::method m) {
    std::vector<std::pair<stun::transactionId, int>> out;
    for (const auto& r : s.requests) {
        if (r.m != m || r.cls != stun::messageClass::request) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == r.id; });
        if (it == out.end()) out.emplace_back(r.id, 1);
        else ++it->second;
    }
    return out;
}

// A relayed session lives on through lost and refused maintenance: requests
// are retransmitted as STUN wants over UDP (7 sends, the interval doubling,
// then 16 RTOs), and a refresh, permission or binding that still fails is
// tried again while the allocation, permission or binding lasts.
TEST(TurnClient, MaintenanceOutlivesLossAndErrors) {
    struct Case {
        const char* name;
        stun::method m;
        bool lose;      // requests lost; otherwise a signed 500 answer
    };
    const Case cases[] = {
        {"refresh lost", stun::method::refresh, true},
        {"refresh refused", stun::method::refresh, false},
        {"permission lost", stun::method::createPermission, true},
        {"permission refused", stun::method::createPermission, false},
        {"binding refresh lost", stun::method::channelBind, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeServer server;
        server.lifetime = 60;
        auto made = clientOf(server, 100ms);
        ASSERT_TRUE(made) << made.error().message();
        auto& client = **made;
        const auto peer = *makeAddress("127.0.0.1", 50000);
        auto t0 = Clock::now();
        client.start(t0);
        settle(client, server, t0);
        ASSERT_TRUE(client.allocation()) << client.lastError().message();
        client.permit(peer);
        client.bindChannel(peer);
        settle(client, server, t0);
        ASSERT_NE(client.counters(peer).channel, 0);

        // From now on the method under test fails until the burst ends.
        bool failing = true;
        server.script = [&](const stun::message& m) -> std::optional<std::string> {
            if (m.m != c.m || !failing) return std::nullopt;
            if (c.lose) return std::string();
            return server.answer(m, stun::messageClass::error, {fakeServer::error(500, "Server Error")}, true);
        };
        server.requests.clear();
        // Refreshes start at half the lifetime: the allocation's 60 s, which
        // permissions and bindings follow when it is shorter than theirs;
        // 7.9 s of retransmissions (100-ms RTO) make one lost transaction.
        auto t = advance(client, server, t0, t0 + 30s + 20s);
        auto txs = transactionsOf(server, c.m);
        ASSERT_GE(txs.size(), 2u);
        if (c.lose) {
            EXPECT_EQ(txs[0].second, 7) << "sends of the first lost request";
        } else {
            EXPECT_EQ(txs[0].second, 1);
            EXPECT_GE(txs.size(), 5u) << "tried again after a short pause";
        }
        // The burst ends; the next attempt succeeds and nothing more is due
        // for a while.
        failing = false;
        t = advance(client, server, t, t + 20s);
        const auto attempts = transactionsOf(server, c.m).size();
        t = advance(client, server, t, t + 10s);
        EXPECT_EQ(transactionsOf(server, c.m).size(), attempts);
        EXPECT_TRUE(client.allocation());
        EXPECT_NE(client.counters(peer).channel, 0);
        client.close();
    }
}

// Answers are authenticated with the key their request was signed with
// before anything acts on them: forged ones leave the request running, and
// the server's own answer still completes it. A 438 comes unsigned from real
// servers: its nonce is tried, and the first request stays open meanwhile.
TEST(TurnClient, ActsOnlyOnAuthenticatedAnswers) {
    const std::string wrongKey = stun::longTermKey("u", "r", "not the password");
    struct Case {
        const char* name;
        stun::messageClass cls;
        std::vector<stun::attribute> attrs;
        const char* key;  // "": unsigned, "wrong", "right"
        bool newNonceRequest;  // a request with the forged answer's nonce follows
    };
    const Case cases[] = {
        {"success with a wrong key", stun::messageClass::success, {{stun::attr::lifetime, std::string("\0\0\0\x05", 4)}}, "wrong", false},
        {"success unsigned", stun::messageClass::success, {{stun::attr::lifetime, std::string("\0\0\0\x05", 4)}}, "", false},
        {"438 with a wrong key", stun::messageClass::error,
         {fakeServer::error(438, "Stale Nonce"), {stun::attr::realm, "r"}, {stun::attr::nonce, "forged"}}, "wrong", false},
        {"401 unsigned", stun::messageClass::error,
         {fakeServer::error(401, "Unauthorized"), {stun::attr::realm, "x"}, {stun::attr::nonce, "forged"}}, "", false},
        {"437 unsigned", stun::messageClass::error, {fakeServer::error(437, "Allocation Mismatch")}, "", false},
        {"438 unsigned", stun::messageClass::error,
         {fakeServer::error(438, "Stale Nonce"), {stun::attr::realm, "r"}, {stun::attr::nonce, "forged"}}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeServer server;
        auto made = clientOf(server, 100ms);
        ASSERT_TRUE(made) << made.error().message();
        auto& client = **made;
        const auto t0 = Clock::now();
        client.start(t0);
        settle(client, server, t0);
        ASSERT_TRUE(client.allocation()) << client.lastError().message();

        // The refresh at 300 s gets the forged answer first; the server's
        // own answer follows at the first retransmission.
        int refreshes = 0;
        server.script = [&](const stun::message& m) -> std::optional<std::string> {
            if (m.m != stun::method::refresh || ++refreshes > 1) return std::nullopt;
            stun::message forged;
            forged.m = m.m;
            forged.cls = c.cls;
            forged.id = m.id;
            forged.attributes = c.attrs;
            const std::string k = c.key == std::string("wrong") ? wrongKey : std::string();
            return stun::encode(forged, k, true);
        };
        server.requests.clear();
        server.raw.clear();
        auto t = advance(client, server, t0, t0 + 300s);
        t = advance(client, server, t, t + 2s);
        const auto txs = transactionsOf(server, stun::method::refresh);
        ASSERT_FALSE(txs.empty());
        EXPECT_GE(txs[0].second, 2) << "the forged answer did not end the request";
        std::vector<std::string> nonces;
        for (const auto& r : server.requests)
            if (r.m == stun::method::refresh) nonces.push_back(r.find(stun::attr::nonce)->value);
        EXPECT_EQ(nonces.front(), "n2");
        EXPECT_EQ(std::count(nonces.begin(), nonces.end(), "forged") > 0, c.newNonceRequest);
        // The server's answer counted: the next refresh is half the lifetime on.
        server.requests.clear();
        t = advance(client, server, t, t + 250s);
        EXPECT_TRUE(transactionsOf(server, stun::method::refresh).empty());
        t = advance(client, server, t, t + 60s);
        EXPECT_EQ(transactionsOf(server, stun::method::refresh).size(), 1u);
        EXPECT_TRUE(client.allocation());
        client.close();
    }
}

// Over TCP a relay that stops reading never holds a sender: sends queue up
// to a bound and are refused past it at once, and close() returns.
TEST(TurnClient, AStalledStreamNeverHoldsASender) {
    testing::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    turnClient::config cfg;
    cfg.server = *makeAddress("127.0.0.1", static_cast<std::uint16_t>(std::stoi(listener.port())));
    cfg.transport = "tcp";
    cfg.localAddress = *makeAddress("127.0.0.1", 0);
    cfg.username = "u";
    cfg.password = "p";
    auto made = turnClient::create(cfg, [] {});
    ASSERT_TRUE(made) << made.error().message();
    auto& client = **made;
    client.start(Clock::now());
    testing::RawConn relay(listener.accept());
    // The Allocate, answered as a server without authentication would.
    auto head = relay.readExact(20);
    ASSERT_TRUE(head);
    const std::size_t length = static_cast<unsigned char>((*head)[2]) << 8 | static_cast<unsigned char>((*head)[3]);
    auto body = relay.readExact(length);
    ASSERT_TRUE(body);
    auto req = stun::parse(*head + *body);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->m, stun::method::allocate);
    stun::message ok;
    ok.m = stun::method::allocate;
    ok.cls = stun::messageClass::success;
    ok.id = req->id;
    ok.addXorAddress(stun::attr::xorRelayedAddress, *makeAddress("127.0.0.1", 40000));
    ok.addU32(stun::attr::lifetime, 600);
    ASSERT_TRUE(relay.sendAll(stun::encode(ok, {}, true)));
    for (auto until = Clock::now() + 20s; !client.allocation() && Clock::now() < until;) {
        client.poll(Clock::now(), [](const transportAddress&, std::string_view) {});
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(client.allocation()) << client.lastError().message();

    // The relay reads nothing more: the stream's buffers fill, then the queue.
    const auto peer = *makeAddress("127.0.0.1", 50000);
    const std::string datagram(60000, 'x');
    base::Error refused;
    for (int i = 0; i < 100000 && !refused; ++i) refused = client.sendTo(peer, datagram);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.message().find("send queue full"), std::string::npos) << refused.message();
    auto closed = std::async(std::launch::async, [&] { client.close(); });
    EXPECT_EQ(closed.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace vantral::webrtc
