// The Linux process starter: /bin/sh -c <command> in a process group of its
// own, standing in for the Windows job object.
//
// The process group is the "job": its id is the shell's pid, and it stays
// valid as long as the shell is not reaped (a zombie leader keeps its pid and
// the group id reserved). So the shell is reaped only under `mu`, right after
// the group has been killed, and nothing signals the group afterwards: a
// signal can never reach an unrelated process that reused the id.
//
//   Terminate      kill(-group, SIGKILL): the whole tree ends at once, the
//                  equivalent of TerminateJobObject.
//   Wait           when the shell has ended (still unreaped), kill the group
//                  (the job's kill-on-close), then reap the shell.
//   Abort          kill the group, stop signalling it, close both readers.
//   Close          kill the group if still open, release the handles; a
//                  pending Wait returns.
//
// Exit codes are reported as shells report them: the exit status for a
// process that exited, and 128 + the signal number for one that a signal
// ended, so a tree ended by Terminate reports 137 (128 + SIGKILL) where
// Windows reports 1.
//
// A client that dies without closing its tasks (SIGKILL, a crash) leaves
// their groups to its guard process (group_guard_posix.h), which kills them.
//
// What escapes: a process that calls setsid() or setpgid() (the `setsid`
// program, daemons that detach themselves) leaves the group and survives
// Terminate and the end of the task, and if it keeps a copy of an output pipe
// the output does not end until the run's time limit or cancellation (then
// the forced shutdown closes the readers). It is not contained here: holding
// on to such processes needs either a cgroup of our own (cgroup v2
// delegation, which a desktop session does not generally give a program) or
// a child subreaper (PR_SET_CHILD_SUBREAPER) that outlives the shell and kills
// whatever is re-parented to it, which on its own does not catch a detached
// process whose parent is still alive inside the group and, as a helper
// between the client and the shell, would turn Terminate from one kill into a
// request that depends on the helper staying responsive. Commands that run
// jobs in the background with `&`, nohup or subshells stay in the group and
// are killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/handle.h"
#include "base/scope_exit.h"
#include "base/sys_error.h"
#include "taskexec/group_guard_posix.h"
#include "taskexec/taskexec.h"

extern char** environ;

namespace vantral::taskexec {
namespace {

using base::UniqueFd;

base::Error closedError(std::string_view name) { return base::Errorf("read %s: file already closed", name); }

// Keeps a descriptor off 0, 1 and 2, so that the child's dup2 onto those
// numbers always makes a fresh, inheritable copy.
base::Error moveAboveStdio(UniqueFd& fd) {
    if (fd.get() > 2) return {};
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::sysError("fcntl", errno);
    fd = UniqueFd(moved);
    return {};
}

// The read end of an output pipe. Close wakes a pending Read through an
// eventfd; the descriptor itself is closed by whichever of Close and the
// pending Read comes last, so it is closed exactly once and never while in use.
class pipeReader final : public outputStream {
public:
    pipeReader(UniqueFd fd, UniqueFd wake, std::string name)
        : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)) {}
    ~pipeReader() override { (void)Close(); }

    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
        int fd;
        {
            std::lock_guard lk(mu_);
            if (closed_) return base::fail(closedError(name_));
            reading_ = true;
            fd = fd_.get();
        }
        base::Result<std::size_t> got = readOnce(fd, buf, n);
        std::lock_guard lk(mu_);
        reading_ = false;
        if (closed_) {
            fd_.reset();
            return base::fail(closedError(name_));
        }
        return got;
    }

    base::Error Close() override {
        std::lock_guard lk(mu_);
        if (closed_) return {};
        closed_ = true;
        if (!reading_) {
            fd_.reset();
        } else {
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
        return {};
    }

private:
    base::Result<std::size_t> readOnce(int fd, char* buf, std::size_t n) {
        for (;;) {
            pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return base::fail(base::pathError("read", name_, errno));
            }
            if (fds[0].revents != 0) return base::fail(closedError(name_));
            if (fds[1].revents == 0) continue;
            const ssize_t r = ::read(fd, buf, n);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno == EINTR || errno == EAGAIN) continue;
            return base::fail(base::pathError("read", name_, errno));
        }
    }

    std::mutex mu_;
    UniqueFd fd_;
    UniqueFd wake_;
    const std::string name_;
    bool closed_ = false;
    bool reading_ = false;
};

std::int64_t shellExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

class linuxProcess final : public runningProcess {
public:
    linuxProcess(pid_t pid, UniqueFd pidfd, UniqueFd wake, std::unique_ptr<pipeReader> out,
                 std::unique_ptr<pipeReader> err)
        : stdout_(std::move(out)), stderr_(std::move(err)), pid_(pid), pidfd_(std::move(pidfd)),
          wake_(std::move(wake)) {}
    ~linuxProcess() override { (void)Close(); }

    base::Error Abort() override {
        {
            std::lock_guard lk(mu_);
            killGroupLocked();
        }
        (void)stdout_->Close();
        (void)stderr_->Close();
        return {};
    }

    base::Error Close() override {
        std::lock_guard lk(mu_);
        if (closed_) return {};
        closed_ = true;
        killGroupLocked();
        if (waiting_) {
            // The waiting thread leaves and releases the process itself.
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        } else {
            releaseLocked();
        }
        return {};
    }

    outputStream& Stderr() override { return *stderr_; }
    outputStream& Stdout() override { return *stdout_; }

    base::Error Terminate() override {
        std::lock_guard lk(mu_);
        if (!groupOpen_) return {};
        if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return base::sysError("kill process group", errno);
        return {};
    }

    waitResult Wait() override {
        pid_t pid;
        int pidfd;
        {
            std::lock_guard lk(mu_);
            if (closed_ || pid_ <= 0) return waitResult{0, false, base::Error::New("process handle is closed")};
            waiting_ = true;
            pid = pid_;
            pidfd = pidfd_.get();
        }
        base::Error err = waitExited(pid, pidfd);
        std::lock_guard lk(mu_);
        waiting_ = false;
        if (closed_) {
            releaseLocked();
            return waitResult{0, false, base::Error::New("process handle is closed")};
        }
        if (err) return waitResult{0, false, err};
        killGroupLocked();
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return waitResult{0, false, base::sysError("wait", errno)};
        pid_ = -1;
        pidfd_.reset();
        return waitResult{shellExitCode(status), true, {}};
    }

private:
    // Blocks until the process has ended (left unreaped) or Close wakes it.
    base::Error waitExited(pid_t pid, int pidfd) {
        for (;;) {
            if (pidfd >= 0) {
                pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return base::sysError("wait", errno);
                }
                if (fds[0].revents != 0) return {};
                if (fds[1].revents != 0) return {};
                continue;
            }
            // Kernels without pidfd: look every 20 ms.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                return base::sysError("wait", errno);
            }
            if (info.si_pid != 0) return {};
            pollfd wake{wake_.get(), POLLIN, 0};
            if (::poll(&wake, 1, 20) > 0) return {};
        }
    }

    void killGroupLocked() {
        if (!groupOpen_) return;
        groupOpen_ = false;
        (void)::kill(-pid_, SIGKILL);
        releaseGroup(pid_);
    }

    // Reaps the process if it ends within a moment of being killed; a
    // process that does not (stuck in the kernel) is left to the system.
    void releaseLocked() {
        if (pid_ > 0) {
            if (pidfd_.get() >= 0) {
                pollfd fd{pidfd_.get(), POLLIN, 0};
                (void)::poll(&fd, 1, 100);
            }
            int status = 0;
            (void)::waitpid(pid_, &status, WNOHANG);
            pid_ = -1;
        }
        pidfd_.reset();
    }

    std::unique_ptr<pipeReader> stdout_;
    std::unique_ptr<pipeReader> stderr_;
    std::mutex mu_;
    pid_t pid_;
    bool groupOpen_ = true;
    bool closed_ = false;
    bool waiting_ = false;
    UniqueFd pidfd_;
    UniqueFd wake_;
};

base::Result<UniqueFd> newEventFd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return base::fail(base::sysError("eventfd", errno));
    return UniqueFd(fd);
}

struct pipePair {
    UniqueFd read, write;
};

base::Result<pipePair> newPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Errorf("create pipe: %w", base::sysError("pipe", errno)));
    pipePair p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (base::Error e = moveAboveStdio(p.read)) return base::fail(base::Errorf("create pipe: %w", e));
    if (base::Error e = moveAboveStdio(p.write)) return base::fail(base::Errorf("create pipe: %w", e));
    return p;
}

base::Error spawnError(int code) { return base::Errorf("start process: %w", base::sysError("posix_spawn", code)); }

}  // namespace

base::Result<std::unique_ptr<runningProcess>> startPlatformProcess(const std::string& command) {
    static const char kShell[] = "/bin/sh";
    if (command.find('\0') != std::string::npos)
        return base::fail(base::Error::New("command contains a NUL character"));

    base::Result<pipePair> out = newPipe();
    if (!out) return base::fail(out.error());
    base::Result<pipePair> err = newPipe();
    if (!err) return base::fail(err.error());

    UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull) return base::fail(base::Errorf("open /dev/null stdin: %w", base::pathError("open", "/dev/null", errno)));
    if (base::Error e = moveAboveStdio(devNull)) return base::fail(base::Errorf("open /dev/null stdin: %w", e));

    base::Result<UniqueFd> wakeOut = newEventFd();
    if (!wakeOut) return base::fail(wakeOut.error());
    base::Result<UniqueFd> wakeErr = newEventFd();
    if (!wakeErr) return base::fail(wakeErr.error());
    base::Result<UniqueFd> wakeWait = newEventFd();
    if (!wakeWait) return base::fail(wakeWait.error());

    // posix_spawn's file-action and attribute records, destroyed on every way out.
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return base::fail(spawnError(rc));
    base::ScopeExit destroyActions([&] { posix_spawn_file_actions_destroy(&actions); });
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return base::fail(spawnError(rc));
    base::ScopeExit destroyAttr([&] { posix_spawnattr_destroy(&attr); });

    // Standard input, output and error, then nothing else: every other
    // descriptor of the client is closed in the child, whether or not it was
    // opened with close-on-exec.
    int rc = posix_spawn_file_actions_adddup2(&actions, devNull.get(), 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own process group (set before the shell runs a single instruction),
    // default signal dispositions and an empty signal mask.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr,
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return base::fail(spawnError(rc));

    std::string arg0 = "sh", arg1 = "-c", arg2 = command;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = 0;
    rc = posix_spawn(&pid, kShell, &actions, &attr, argv, environ);
    // The child has its copies (or never will): the readers see end-of-file
    // once every process of the task has gone.
    devNull.reset();
    out->write.reset();
    err->write.reset();
    if (rc != 0) return base::fail(spawnError(rc));
    guardGroup(pid);

    // A descriptor for the shell, to wait for it without reaping it; the
    // waiter falls back to polling where the kernel has none.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd) (void)::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);

    auto stdoutReader = std::make_unique<pipeReader>(std::move(out->read), std::move(*wakeOut), "task-stdout");
    auto stderrReader = std::make_unique<pipeReader>(std::move(err->read), std::move(*wakeErr), "task-stderr");
    return std::unique_ptr<runningProcess>(std::make_unique<linuxProcess>(
        pid, std::move(pidfd), std::move(*wakeWait), std::move(stdoutReader), std::move(stderrReader)));
}

}  // namespace vantral::taskexec
