#include "taskexec/group_guard_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace vantral::taskexec {
namespace {

constexpr int kMaxGroups = 4096;

std::mutex mu;
// Guarded by mu: the client's end of the guard's socket, and the process
// that started that guard (a forked copy of the client needs a guard of its own).
int guardSocket = -1;
pid_t guardOwner = 0;

// The guard itself, in the forked child: only calls that are safe after a
// fork of a threaded process. Records are whole datagrams: a positive id
// adds a group, a negative one removes it.
[[noreturn]] void guardMain(int fd) {
    static pid_t groups[kMaxGroups];
    int count = 0;
    for (;;) {
        std::int32_t record = 0;
        const ssize_t r = ::read(fd, &record, sizeof record);
        if (r < 0 && errno == EINTR) continue;
        if (r != static_cast<ssize_t>(sizeof record)) break;  // the client is gone
        if (record > 0) {
            if (count < kMaxGroups) groups[count++] = record;
        } else {
            for (int i = 0; i < count; ++i) {
                if (groups[i] == -record) {
                    groups[i] = groups[--count];
                    break;
                }
            }
        }
    }
    for (int i = 0; i < count; ++i) (void)::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

// Starts the guard; false when it cannot be.
bool startLocked() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        (void)::setsid();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) (void)::sigaction(sig, &ignore, nullptr);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            for (int fd = 0; fd <= 2; ++fd) (void)::dup2(devNull, fd);
        }
        // The socket at 3, nothing else: no descriptor of the client (its
        // server connection above all) stays open in the guard.
        if (sv[1] != 3) (void)::dup2(sv[1], 3);
        if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
            for (int fd = 4; fd < 65536; ++fd) (void)::close(fd);
        }
        guardMain(3);
    }
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return false;
    }
    guardSocket = sv[0];
    guardOwner = ::getpid();
    return true;
}

void tell(std::int32_t record, bool start) {
    std::lock_guard lk(mu);
    if (guardOwner != ::getpid()) {
        // A copy of a process whose guard is not ours.
        if (guardSocket >= 0) ::close(guardSocket);
        guardSocket = -1;
        guardOwner = 0;
        if (!start || !startLocked()) return;
    }
    // Never waits: a guard that stopped reading loses the record rather
    // than holding up a task.
    (void)::send(guardSocket, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

void guardGroup(pid_t group) { tell(static_cast<std::int32_t>(group), true); }

void releaseGroup(pid_t group) { tell(-static_cast<std::int32_t>(group), false); }

}  // namespace vantral::taskexec
