/*
 * Implements the ICE UDP socket, the wake-up signal and the readiness wait with POSIX calls.
 * Sockets are opened non-blocking and close-on-exec, so sendTo and recvFrom report a full buffer
 * or an empty queue instead of blocking. The wake signal is one eventfd serving as both ends:
 * signal() adds to its counter and drain() reads it back to zero, so the descriptor stays readable
 * between the two. waitReadable polls any set of these descriptors at once and marks which ones
 * woke it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/sys_error.h"
#include "webrtc/sockaddr.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {

base::Result<std::unique_ptr<udpSocket>> udpSocket::bind(const transportAddress& local) {
    const int family = local.ip.v4 ? AF_INET : AF_INET6;
    const int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (s < 0) return base::fail(base::sysError("socket", errno));
    // Failure is ignored; sendTo already refuses an address of the other family.
    if (family == AF_INET6) {
        const int on = 1;
        (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // Asks for 1 MiB each way; the kernel may grant less, and a refusal leaves the defaults.
    const int buf = 1 << 20;
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_storage ss;
    const socklen_t len = static_cast<socklen_t>(toSockaddr(local, ss));
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int err = errno;
        ::close(s);
        return base::fail(base::sysError("bind " + local.toString(), err));
    }
    socklen_t got = sizeof ss;
    transportAddress bound = local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &got) == 0) {
        transportAddress a;
        if (fromSockaddr(ss, a)) bound.port = a.port;
    }
    return std::unique_ptr<udpSocket>(new udpSocket(s, bound));
}

udpSocket::~udpSocket() { ::close(s_); }

base::Error udpSocket::sendTo(std::string_view data, const transportAddress& to) {
    // An IPv4 socket cannot reach an IPv6 address, or the reverse.
    if (to.ip.v4 != local_.ip.v4) return base::Error::New("udp: address family mismatch");
    sockaddr_storage ss;
    const socklen_t len = static_cast<socklen_t>(toSockaddr(to, ss));
    for (;;) {
        const ssize_t n = ::sendto(s_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        // EAGAIN drops the datagram, as the header promises. ECONNREFUSED is an ICMP error from an
        // earlier send surfacing here, so this datagram counts as sent.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return {};
        return base::sysError("sendto " + to.toString(), errno);
    }
}

base::Result<std::optional<std::size_t>> udpSocket::recvFrom(char* buf, std::size_t n, transportAddress& from) {
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        const ssize_t r = ::recvfrom(s_, buf, n, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (r >= 0) {
            // A sender address that fromSockaddr rejects drops that datagram, and the loop reads
            // the next one.
            if (!fromSockaddr(ss, from)) continue;
            return std::optional<std::size_t>(static_cast<std::size_t>(r));
        }
        if (errno == EINTR) continue;
        // An ICMP error reported for an earlier send is not this socket's end.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        // An empty queue is an empty optional, not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return base::fail(base::sysError("recvfrom", errno));
    }
}

base::Result<std::unique_ptr<wakeSignal>> wakeSignal::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return base::fail(base::sysError("eventfd", errno));
    return std::unique_ptr<wakeSignal>(new wakeSignal(fd, fd));
}

wakeSignal::~wakeSignal() { ::close(read_); }

// Writing 1 adds to the counter and makes the eventfd readable. The loop retries only on EINTR.
void wakeSignal::signal() {
    const std::uint64_t one = 1;
    // EAGAIN: the counter is full, so the waiter is woken already.
    while (::write(write_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void wakeSignal::drain() {
    std::uint64_t count = 0;
    // One read returns the whole counter and resets it to zero. On an empty counter it fails with
    // EAGAIN, which ends the loop.
    while (::read(read_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

base::Error waitReadable(std::span<const net::sys::Socket> sockets, std::chrono::milliseconds timeout,
                         std::vector<bool>& ready) {
    std::vector<pollfd> fds(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) fds[i] = pollfd{sockets[i], POLLIN, 0};
    ready.assign(sockets.size(), false);
    // A negative timeout polls without waiting, and long ones are capped at 1,000,000 ms to fit
    // poll's int. For example, 5 s becomes 5000.
    const int ms = timeout.count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), 1000000));
    const int r = ::poll(fds.data(), fds.size(), ms);
    if (r < 0) {
        // An interrupted poll returns no error with every ready entry false.
        if (errno == EINTR) return {};
        return base::sysError("poll", errno);
    }
    // An error or hang-up also marks a socket ready, so the caller's next read reports it.
    for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return {};
}

}  // namespace vantral::webrtc
