/*
 * POSIX socket layer behind socket_sys.h. It maps errors to errno, creates sockets non-blocking
 * and close-on-exec in one call, and sets keep-alive with a single idle value. waitReady and
 * waitConnected turn a Deadline into poll time-outs and check the clock again on every pass.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"
#include "net/socket_sys.h"

namespace vantral::net::sys {
namespace {

int timeoutMs(const Deadline& deadline) {
    // -1 makes poll wait without limit.
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A passed deadline polls without waiting, and the next pass returns timeout.
    if (left <= 0) return 0;
    // The +1 rounds up so poll does not wake just short of the deadline: 2.4 ms left truncates to
    // 2 and waits 3. The 1000000 ms cap keeps the value in int, and the loop checks again after
    // it.
    return left > 1000000 ? 1000000 : static_cast<int>(left + 1);
}

}  // namespace

// POSIX sockets need no per-process preparation.
base::Error startup() { return {}; }
int lastError() { return errno; }
// EINPROGRESS counts too, so a non-blocking connect that has not finished takes the same wait path
// as a full buffer.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }
bool interrupted(int err) { return err == EINTR; }
base::Error bareError(int err) { return base::Error::Sys(base::SysDomain::posix, err, base::errnoText(err)); }
void closeSocket(Socket s) { ::close(s); }
void shutdownBoth(Socket s) { ::shutdown(s, SHUT_RDWR); }

base::Result<Socket> openTcpSocket(int family) {
    // Both flags at creation: a process started by another thread between a
    // socket() and a later fcntl() would inherit the descriptor.
    const Socket s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) return base::fail(base::sysError("socket", errno));
    return s;
}

base::Error setKeepAlive(Socket s, std::chrono::seconds idle) {
    const int on = 1;
    // The same value serves as the idle time and the probe interval.
    const int secs = static_cast<int>(idle.count());
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return base::sysError("setsockopt SO_KEEPALIVE", errno);
    if (::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) return base::sysError("setsockopt TCP_KEEPIDLE", errno);
    if (::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) return base::sysError("setsockopt TCP_KEEPINTVL", errno);
    return {};
}

Ready waitReady(Socket s, bool forWrite, const Deadline& deadline, int* err) {
    for (;;) {
        // Checked before each poll, so interruptions and early wake-ups still end at the deadline.
        if (deadline && Clock::now() >= *deadline) return Ready::timeout;
        pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&p, 1, timeoutMs(deadline));
        if (r > 0) return Ready::yes;  // errors and hang-ups show in the next recv/send
        // r == 0 means poll timed out and the loop's deadline check returns; EINTR just polls
        // again.
        if (r < 0 && errno != EINTR) {
            *err = errno;
            return Ready::failed;
        }
    }
}

Ready waitConnected(Socket s, const Deadline& deadline, int* err) {
    const Ready r = waitReady(s, true, deadline, err);
    if (r != Ready::yes) return r;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // SO_ERROR holds the connect's result; if getsockopt itself fails, its errno is reported
    // instead.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    *err = soErr;
    return soErr == 0 ? Ready::yes : Ready::failed;
}

std::int64_t recvSome(Socket s, char* buf, std::size_t n) { return ::recv(s, buf, n, 0); }
// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
std::int64_t sendSome(Socket s, const char* buf, std::size_t n) { return ::send(s, buf, n, MSG_NOSIGNAL); }

}  // namespace vantral::net::sys
