// DTLS over an in-memory datagram pair: the handshake in both roles with
// records each way and close_notify, a fingerprint that does not match
// refused by either side, and lost flights repaired by our retransmission
// timer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dtls_test_link.h"
#include "webrtc/dtls_transport.h"

namespace vantral::webrtc {
namespace {

using namespace std::chrono_literals;

// One side and what it saw.
struct side : testing::observed {
    std::shared_ptr<const certificate> cert;
    std::shared_ptr<dtlsTransport> dtls;
    bool connected = false;
    std::vector<std::string> received;
    std::optional<base::Error> closed;

    dtlsTransport::handlers handlers() {
        return {[this] { note([&] { connected = true; }); },
                [this](std::string_view d) { note([&] { received.emplace_back(d); }); },
                [this](base::Error e) { note([&] { closed = e; }); }};
    }
};

// Two sides over one link; side 0 takes the DTLS client role when `zeroIsClient`.
struct pair {
    testing::memoryLink link;
    side s[2];

    explicit pair(testing::memoryLink::filter f = nullptr) : link(std::move(f)) {
        for (side& x : s) {
            auto c = certificate::generate();
            EXPECT_TRUE(c) << c.error().message();
            if (c) x.cert = *c;
        }
    }
    // wrongFingerprint: the side (0 or 1) that expects a different certificate, or -1.
    void start(bool zeroIsClient, int wrongFingerprint = -1) {
        for (int i = 0; i < 2; ++i) {
            dtlsConfig cfg;
            cfg.local = s[i].cert;
            cfg.remoteFingerprint = s[1 - i].cert->fingerprint();
            if (i == wrongFingerprint) cfg.remoteFingerprint[5] ^= 1;
            cfg.client = (i == 0) == zeroIsClient;
            auto t = dtlsTransport::create(link[i], cfg);
            ASSERT_TRUE(t) << t.error().message();
            s[i].dtls = *t;
        }
        // The server first, so the client's first flight finds it listening.
        const int order[2] = {zeroIsClient ? 1 : 0, zeroIsClient ? 0 : 1};
        for (int i : order) ASSERT_FALSE(s[i].dtls->start(s[i].handlers()));
    }
    ~pair() {
        for (side& x : s)
            if (x.dtls) x.dtls->close();
        link.shutDown();
    }
};

TEST(Dtls, HandshakeInBothRolesCarriesRecordsAndCloses) {
    for (bool zeroIsClient : {true, false}) {
        SCOPED_TRACE(zeroIsClient ? "side 0 is the client" : "side 0 is the server");
        pair p;
        p.start(zeroIsClient);
        for (side& x : p.s) ASSERT_TRUE(x.waitFor([&] { return x.connected; }));
        for (side& x : p.s) EXPECT_EQ(x.dtls->state(), dtlsState::connected);

        const std::string big(16384, 'x');
        for (int from = 0; from < 2; ++from) {
            ASSERT_FALSE(p.s[from].dtls->send("hello"));
            ASSERT_FALSE(p.s[from].dtls->send(big));
            EXPECT_TRUE(p.s[from].dtls->send(big + "y")) << "a record over 16384 bytes is refused";
            side& to = p.s[1 - from];
            ASSERT_TRUE(to.waitFor([&] { return to.received.size() == 2; }));
            EXPECT_EQ(to.received[0], "hello");
            EXPECT_EQ(to.received[1], big);
        }

        // close_notify: the other side sees a clean close (an empty error).
        p.s[0].dtls->close();
        EXPECT_EQ(p.s[0].dtls->state(), dtlsState::closed);
        EXPECT_TRUE(p.s[0].dtls->send("late"));
        ASSERT_TRUE(p.s[1].waitFor([&] { return p.s[1].closed.has_value(); }));
        EXPECT_FALSE(*p.s[1].closed) << p.s[1].closed->message();
        EXPECT_FALSE(p.s[0].closed.has_value()) << "no handler runs for our own close";
    }
}

TEST(Dtls, FingerprintMismatchIsRefused) {
    // Each side in each role finds the other's certificate wrong.
    for (bool zeroIsClient : {true, false}) {
        for (int wrong : {0, 1}) {
            SCOPED_TRACE(zeroIsClient ? "side 0 is the client" : "side 0 is the server");
            SCOPED_TRACE(wrong);
            pair p;
            p.start(zeroIsClient, wrong);
            side& checker = p.s[wrong];
            ASSERT_TRUE(checker.waitFor([&] { return checker.closed.has_value(); }));
            ASSERT_TRUE(*checker.closed);
            EXPECT_EQ(checker.closed->message(), "dtls: remote certificate fingerprint mismatch");
            EXPECT_EQ(checker.dtls->state(), dtlsState::failed);
            EXPECT_FALSE(checker.connected);
        }
    }
}

TEST(Dtls, LostFlightsAreRetransmitted) {
    // Drops the first datagram of one side: the client's first flight, or
    // the server's first flight; both must be repaired by the timers.
    for (int dropFrom : {0, 1}) {
        SCOPED_TRACE(dropFrom == 0 ? "client's first flight lost" : "server's first flight lost");
        std::atomic<int> seen[2] = {0, 0};
        pair p([&](int from, std::string_view) { return seen[from]++ == 0 && from == dropFrom; });
        p.start(true);
        for (side& x : p.s) ASSERT_TRUE(x.waitFor([&] { return x.connected; }));
        EXPECT_EQ(p.link.dropped(), 1u);
        ASSERT_FALSE(p.s[1].dtls->send("after the loss"));
        ASSERT_TRUE(p.s[0].waitFor([&] { return !p.s[0].received.empty(); }));
        EXPECT_EQ(p.s[0].received[0], "after the loss");
    }
}

TEST(Dtls, GarbageAndNonDtlsDatagramsAreIgnored) {
    pair p;
    p.start(true);
    for (side& x : p.s) ASSERT_TRUE(x.waitFor([&] { return x.connected; }));
    // A STUN-looking datagram, a truncated record, random bytes with a
    // record's first byte: none may break the association.
    for (const std::string& junk : {std::string("\x00\x01\x00\x00", 4), std::string("\x17\xfe\xfd", 3),
                                   std::string("\x17\xfe\xfd\x00\x01") + std::string(60, '\x55'), std::string()})
        ASSERT_FALSE(p.link[0].Send(junk));
    ASSERT_FALSE(p.s[0].dtls->send("still fine"));
    ASSERT_TRUE(p.s[1].waitFor([&] { return !p.s[1].received.empty(); }));
    EXPECT_EQ(p.s[1].received.back(), "still fine");
    EXPECT_FALSE(p.s[1].closed.has_value());
}

}  // namespace
}  // namespace vantral::webrtc
