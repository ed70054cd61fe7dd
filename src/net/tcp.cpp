/*
 * Opens outbound TCP connections and gives them blocking-style reads and writes over sockets whose
 * calls can report would-block, waiting for readiness until a per-direction deadline. dial
 * resolves the name and tries each address in turn, each attempt with its own connect limit capped
 * by the overall deadline. It tunes the first socket that connects and records both endpoint texts
 * for error messages. Read and Write loop over the sys socket calls, retry on interruption and
 * wait using the deadline read under deadlineMu_. Close sets closed_ and shuts the socket down so
 * a waiting call wakes and reports the closed error, while only the destructor closes the handle.
 */
#include "net/tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "base/format.h"
#include "base/sys_error.h"
#include "net/lookup.h"

namespace vantral::net {

// Tag put on every timeout error that dial, Read and Write build, so callers can recognise a
// timeout without parsing the message.
const base::ErrorTag kTimeoutTag{"timeout"};

// Returned for an orderly end of the peer's data; the function yields the same static object on
// every call.
const base::Error& errEOF() {
    static const base::Error e = base::Error::New("EOF");
    return e;
}

// Returned by Read, Write and a second Close once Close has run, including for a call already
// waiting when Close happened.
const base::Error& errClosed() {
    static const base::Error e = base::Error::New("use of closed network connection");
    return e;
}

namespace {

std::string addrText(const sockaddr* sa) {
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return sa->sa_family == AF_INET6 ? base::format("[%s]:%s", host, port) : base::format("%s:%s", host, port);
}

constexpr std::chrono::seconds kKeepAlive{30};

// Disables the small-write delay so short messages such as handshake records leave at once; the
// option's result is ignored.
void tune(sys::Socket s) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Best effort, as the no-delay above: a connection without its own
    // keep-alive timing still works, with the system's.
    (void)sys::setKeepAlive(s, kKeepAlive);
}

}  // namespace

base::Result<std::unique_ptr<TcpConn>> TcpConn::dial(const std::string& host, const std::string& port,
                                                     std::chrono::milliseconds connectLimit, Deadline deadline) {
    // Platform socket setup runs before any lookup; if it fails, no address is tried.
    if (base::Error e = sys::startup()) return base::fail(e);
    // Target text for the no-address error; a host containing a colon is an IPv6 literal and gets
    // brackets, e.g. host ::1 and port 80 give [::1]:80.
    const std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    auto addrs = lookupTCP(host, port, deadline);
    if (!addrs) return base::fail(base::Errorf("dial tcp: lookup %s: %w", host, addrs.error()));
    // Replaced by the error of each failed address, so the caller sees the last attempt's cause;
    // it stays as no addresses only when the lookup returned none.
    base::Error last = base::Errorf("dial tcp %s: no addresses", target);
    for (const SockAddr& addr : *addrs) {
        const auto* sa = reinterpret_cast<const sockaddr*>(addr.bytes);
        const std::string remote = addrText(sa);
        auto opened = sys::openTcpSocket(sa->sa_family);
        if (!opened) {
            last = base::Errorf("dial tcp %s: %w", remote, opened.error());
            continue;
        }
        const sys::Socket s = *opened;
        // Each attempt gets connectLimit from now, cut to the overall deadline if that comes
        // first: with a 3 s limit and 1 s left overall, this attempt waits at most 1 s.
        Deadline attempt = Clock::now() + connectLimit;
        if (deadline && *deadline < *attempt) attempt = deadline;
        int err = 0;
        // A nonblocking connect normally reports would-block; waitConnected then waits until the
        // attempt deadline and leaves the socket's own connect result in err.
        if (::connect(s, sa, static_cast<socklen_t>(addr.len)) != 0) err = sys::lastError();
        sys::Ready ready = sys::Ready::yes;
        if (err != 0 && sys::wouldBlock(err)) ready = sys::waitConnected(s, attempt, &err);
        else if (err != 0) ready = sys::Ready::failed;
        // The failed socket is closed before the next address is tried; a timeout gets the timeout
        // tag, any other failure its connect cause.
        if (ready != sys::Ready::yes) {
            sys::closeSocket(s);
            if (ready == sys::Ready::timeout) {
                last = base::Error::TaggedNew(kTimeoutTag, base::format("dial tcp %s: i/o timeout", remote));
            } else {
                last = base::Errorf("dial tcp %s: connect: %w", remote, sys::bareError(err));
            }
            continue;
        }
        tune(s);
        // The local address is read only after connect, once the system has picked the local port.
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen);
        // The socket now belongs to the connection, whose destructor closes it.
        return std::unique_ptr<TcpConn>(new TcpConn(s, addrText(reinterpret_cast<sockaddr*>(&local)), remote));
    }
    return base::fail(last);
}

TcpConn::TcpConn(sys::Socket s, std::string local, std::string remote)
    : s_(s), local_(std::move(local)), remote_(std::move(remote)) {}

TcpConn::~TcpConn() { sys::closeSocket(s_); }

base::Error TcpConn::opError(const char* op, int err) const {
    return base::Errorf("%s tcp %s->%s: %w", op, local_, remote_, sys::bareError(err));
}

base::Error TcpConn::timeoutError(const char* op) const {
    return base::Error::TaggedNew(kTimeoutTag, base::format("%s tcp %s->%s: i/o timeout", op, local_, remote_));
}

// Another thread may change deadlines at any time, so each read of them takes the mutex; a wait
// already under way keeps the value it read.
Deadline TcpConn::deadline(bool write) const {
    std::lock_guard lk(deadlineMu_);
    return write ? writeDeadline_ : readDeadline_;
}

// Loops until it has data, end of stream, an error or a timeout: a positive count returns at once,
// zero means the peer stopped sending, and would-block waits for readability until the read
// deadline before trying again.
base::Result<std::size_t> TcpConn::Read(char* buf, std::size_t n) {
    for (;;) {
        if (closed_.load()) return base::fail(errClosed());
        const std::int64_t got = sys::recvSome(s_, buf, n);
        if (got > 0) return static_cast<std::size_t>(got);
        // A zero read after Close comes from the shutdown, so it is reported as closed instead of
        // EOF.
        if (got == 0) return base::fail(closed_.load() ? errClosed() : errEOF());
        const int err = sys::lastError();
        // An interrupted call is retried at once, without waiting.
        if (sys::interrupted(err)) continue;
        if (!sys::wouldBlock(err)) return base::fail(closed_.load() ? errClosed() : opError("read", err));
        int waitErr = 0;
        switch (sys::waitReady(s_, false, deadline(false), &waitErr)) {
        case sys::Ready::yes: break;
        case sys::Ready::timeout: return base::fail(timeoutError("read"));
        case sys::Ready::failed: return base::fail(opError("read", waitErr));
        }
    }
}

// Sends until data is empty, dropping each sent prefix so partial sends simply loop; would-block
// waits for writability until the write deadline. An error can be returned after part of data has
// already gone out.
base::Error TcpConn::Write(std::string_view data) {
    while (!data.empty()) {
        if (closed_.load()) return errClosed();
        const std::int64_t sent = sys::sendSome(s_, data.data(), data.size());
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int err = sys::lastError();
        if (sys::interrupted(err)) continue;
        // A send failure after Close is the shutdown's doing and is reported as closed.
        if (!sys::wouldBlock(err)) return closed_.load() ? errClosed() : opError("write", err);
        int waitErr = 0;
        switch (sys::waitReady(s_, true, deadline(true), &waitErr)) {
        case sys::Ready::yes: break;
        case sys::Ready::timeout: return timeoutError("write");
        case sys::Ready::failed: return opError("write", waitErr);
        }
    }
    return {};
}

// Applies from the next readiness wait on; a Read already waiting keeps its old deadline.
base::Error TcpConn::SetReadDeadline(Deadline d) {
    std::lock_guard lk(deadlineMu_);
    readDeadline_ = d;
    return {};
}

base::Error TcpConn::SetWriteDeadline(Deadline d) {
    std::lock_guard lk(deadlineMu_);
    writeDeadline_ = d;
    return {};
}

// Only the first call shuts down; later calls return the closed error. The handle stays open until
// destruction, so a concurrent Read or Write never acts on a handle number the system could reuse.
base::Error TcpConn::Close() {
    if (closed_.exchange(true)) return errClosed();
    sys::shutdownBoth(s_);  // wakes a pending read or write; the socket goes with the object
    return {};
}

}  // namespace vantral::net
