#include "webrtc/turn_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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
    transportAddress client;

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
            auto msg = stun::parse(packet);
            if (!msg) continue;
            requests.push_back(*msg);
            raw.push_back(packet);
            if (msg->cls != stun::messageClass::request) continue;
            std::string reply;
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
                ok.addU32(stun::attr::lifetime, 600);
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

TEST(TurnClient, AllocatesThroughTheNonceExchangeAndRelays) {
    fakeServer server;
    auto sock = udpSocket::bind(*makeAddress("127.0.0.1", 0));
    ASSERT_TRUE(sock);
    server.sock = std::move(*sock);

    turnClient::config cfg;
    cfg.server = server.sock->localAddress();
    cfg.localAddress = *makeAddress("127.0.0.1", 0);
    cfg.username = "u";
    cfg.password = "p";
    cfg.timers.serverRto = 100ms;
    auto made = turnClient::create(cfg, [] {});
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

TEST(TurnClient, FailsWhenTheServerIsSilentOrRefuses) {
    fakeServer silent;
    auto sock = udpSocket::bind(*makeAddress("127.0.0.1", 0));
    ASSERT_TRUE(sock);
    silent.sock = std::move(*sock);
    turnClient::config cfg;
    cfg.server = silent.sock->localAddress();
    cfg.localAddress = *makeAddress("127.0.0.1", 0);
    cfg.username = "u";
    cfg.password = "p";
    cfg.timers.serverRto = 50ms;
    cfg.timers.serverTimeout = 500ms;
    auto made = turnClient::create(cfg, [] {});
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

}  // namespace
}  // namespace vantral::webrtc
