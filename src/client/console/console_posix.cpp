#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/guard.h"
#include "client/console/console.h"

namespace vantral::client {
namespace {

// Waits for bytes, marks itself busy, then takes them out of the pipe and
// queues them (see asyncConsole::busy). The read end stays open for the
// process's life: Flush asks it how much is unread.
void pump(int readEnd, std::shared_ptr<asyncConsole> console) {
    std::string buf(kConsolePumpRead, '\0');
    for (;;) {
        pollfd p{readEnd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        console->busy.store(true);
        const ssize_t n = ::read(readEnd, buf.data(), buf.size());
        if (n > 0) {
            console->offer(buf.substr(0, static_cast<std::size_t>(n)));
            console->pumped.fetch_add(static_cast<std::uint64_t>(n));
        }
        console->busy.store(false);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    console->queue.close();
}

std::shared_ptr<asyncConsole> redirect(int fd, base::StdStream stream) {
    if (::fcntl(fd, F_GETFD) < 0) return nullptr;  // the process has no such stream
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
    const int real = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (real < 0 || ::dup2(p[1], fd) < 0) {
        if (real >= 0) ::close(real);
        ::close(p[0]);
        ::close(p[1]);
        return nullptr;
    }
    ::close(p[1]);
    auto console = std::make_shared<asyncConsole>(real);
    console->written = [stream, before = base::stdBytesWritten(stream)] {
        return base::stdBytesWritten(stream) - before;
    };
    console->unread = [readEnd = p[0]] {
        int n = 0;
        return ::ioctl(readEnd, FIONREAD, &n) == 0 && n > 0;
    };
    // Both threads live as long as the process; nothing waits for them.
    std::thread([console] { base::guardPanic("控制台输出", [&] { console->drain(); }); }).detach();
    std::thread([readEnd = p[0], console] {
        base::guardPanic("控制台输出", [&] { pump(readEnd, console); }, [&] { console->queue.close(); });
    }).detach();
    return console;
}

}  // namespace

consoleRedirect installNonBlockingConsole() {
    consoleRedirect r;
    if (auto c = redirect(STDOUT_FILENO, base::StdStream::out)) r.consoles.push_back(std::move(c));
    if (auto c = redirect(STDERR_FILENO, base::StdStream::err)) r.consoles.push_back(std::move(c));
    return r;
}

}  // namespace vantral::client
