#include <gtest/gtest.h>

#include <string>

#include "client/session/server_link.h"
#include "client/session/session.h"
#include "net/url.h"

namespace vantral::client {
namespace {

TEST(ServerLink, NormalizeWS) {
    struct Case {
        const char* in;
        bool insecure;
        const char* want;  // URL, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"h", false, "wss://h/ws/client", true},
        {"https://h:8443/", false, "wss://h:8443/ws/client", true},
        {"http://127.0.0.1:8080", false, "ws://127.0.0.1:8080/ws/client", true},
        {"ws://localhost:9000/custom", false, "ws://localhost:9000/custom", true},
        {"wss://h/", false, "wss://h/ws/client", true},
        {"WSS://h/x?y=1#f", false, "wss://h/x?y=1#f", true},
        {"ws://[::1]:80", false, "ws://[::1]:80/ws/client", true},
        {"http://10.0.0.5", false, "non-loopback plaintext client transport is disabled", false},
        {"http://10.0.0.5", true, "ws://10.0.0.5/ws/client", true},
        {"ws://localhost.example/", false, "non-loopback plaintext client transport is disabled", false},
        {"ftp://h", false, "unsupported websocket scheme \"ftp\"", false},
        {"wss://h:port/", false, "parse \"wss://h:port/\": invalid port \":port\" after host", false},
    };
    for (const auto& c : cases) {
        auto got = normalizeWS(c.in, c.insecure);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.in;
        } else {
            ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
            EXPECT_EQ(got.error().message(), c.want) << c.in;
        }
    }
}

TEST(ServerLink, LoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},       {"LOCALHOST", true},     {"127.0.0.2", true},   {"[::1]", true},
        {"::1", true},             {"127.255.255.254", true}, {"::ffff:127.0.0.1", true},
        {"localhost.example", false}, {"0.0.0.0", false},   {"128.0.0.1", false},  {"::2", false},
        {"", false},               {"127.0.0", false},      {"127.0.0.01", false}, {"example.com", false},
    };
    for (auto [host, want] : cases) EXPECT_EQ(clientLoopbackHost(host), want) << host;
}

TEST(ServerLink, DeviceKeyNeedsTLSBeforeAnyNetworkUse) {
    // Port 9 on the loopback is never dialled: the check comes first.
    auto r = dial("ws://127.0.0.1:9/ws/client", nullptr, std::string(64, 'a'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "trusted device key requires TLS");
}

TEST(ServerLink, AMissingCAFileEndsTheConnectionBeforeAnyDial) {
    clientOptions opts;
    opts.serverURL = "wss://127.0.0.1:9/ws/client";
    opts.caFile = "/nonexistent/ca.pem";
    base::Error e = runClient(opts);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("connect server: load CA file: read CA file: ", 0), 0u) << e.message();
}

}  // namespace
}  // namespace vantral::client
