#include "net/tcp.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/tcp.h>
#endif

#include <thread>

#include "loopback.h"
#include "net/lookup.h"
#include "net/socket_sys.h"

namespace vantral::net {
namespace {

using testing::LoopbackListener;
using namespace std::chrono_literals;

base::Result<std::unique_ptr<TcpConn>> dialWithin(const std::string& host, const std::string& port,
                                                  std::chrono::milliseconds limit = 30s) {
    return TcpConn::dial(host, port, limit, Clock::now() + limit);
}

// An option's value; -1 when it cannot be read. Windows writes some
// boolean options as a single byte, so the value starts out zero.
int intOption(sys::Socket s, int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(s, level, name, reinterpret_cast<char*>(&v), &len) != 0) return -1;
    return v;
}

TEST(TcpDial, ReachesLiteralsAndLocalhost) {
    LoopbackListener v4;
    ASSERT_TRUE(v4.ok());
    LoopbackListener v6(true);  // absent where the system has no IPv6 loopback
    const struct {
        std::string host;
        std::string port;
        std::string remote;  // expected remote address
    } cases[] = {
        {"127.0.0.1", v4.port(), "127.0.0.1:" + v4.port()},
        {"localhost", v4.port(), "127.0.0.1:" + v4.port()},  // ::1 (if listed first) refuses this port
        {"::1", v6.port(), "[::1]:" + v6.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.host == "::1" && !v6.ok()) continue;
        auto conn = dialWithin(c.host, c.port);
        ASSERT_TRUE(conn.has_value()) << conn.error().message();
        EXPECT_EQ((*conn)->remoteAddr(), c.remote);
    }
}

TEST(TcpDial, RefusedPortNamesTheAddress) {
    std::string port;
    {
        LoopbackListener l;
        ASSERT_TRUE(l.ok());
        port = l.port();
    }  // nobody listens there any more
    auto conn = dialWithin("127.0.0.1", port);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message().rfind("dial tcp 127.0.0.1:" + port + ": connect: ", 0), 0u) << conn.error().message();
    EXPECT_FALSE(isTimeout(conn.error()));
}

// A shell the client starts must not get the connection: the socket is
// close-on-exec (Linux) or not inheritable (Windows) as soon as it exists.
// Keep-alive probes start after 30 s of silence, every 30 s.
TEST(TcpDial, SocketIsNotInheritedAndKeepsAlive) {
    LoopbackListener l;
    ASSERT_TRUE(l.ok());
    auto conn = dialWithin("127.0.0.1", l.port());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    const sys::Socket s = (*conn)->nativeSocket();
#ifdef _WIN32
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags)) << GetLastError();
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    // Windows gives no way to read the SIO_KEEPALIVE_VALS times back: the
    // call itself must succeed.
    const base::Error e = sys::setKeepAlive(s, 30s);
    EXPECT_FALSE(e) << e.message();
#else
    const int fdFlags = fcntl(s, F_GETFD);
    ASSERT_GE(fdFlags, 0);
    EXPECT_NE(fdFlags & FD_CLOEXEC, 0);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 30);
#endif
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_NODELAY), 1);
}

// The name lookup belongs to the dial's deadline: a lookup still unanswered
// when the deadline passes ends the dial with the time-out error at once.
// With the deadline already gone every lookup is given up while the system
// may still be working on it; each must be reclaimed once it finishes, and
// later lookups work as before.
TEST(TcpDial, LookupEndsAtTheDeadline) {
    LoopbackListener l;
    ASSERT_TRUE(l.ok());
    for (int i = 0; i < 20; ++i) {
        auto conn = TcpConn::dial("localhost", l.port(), 5s, Clock::now() - 1ms);
        ASSERT_FALSE(conn.has_value());
        EXPECT_TRUE(isTimeout(conn.error()));
        EXPECT_EQ(conn.error().message(), "dial tcp: lookup localhost: i/o timeout");
    }
    const auto limit = Clock::now() + 60s;
    while (sys::abandonedLookups() != 0 && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sys::abandonedLookups(), 0u);
    auto conn = dialWithin("localhost", l.port());
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
}

}  // namespace
}  // namespace vantral::net
