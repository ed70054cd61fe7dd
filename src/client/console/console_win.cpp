#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <thread>

#include "base/guard.h"
#include "client/console/console.h"

namespace vantral::client {
namespace {

// The read end stays open for the process's life: Flush asks it how much is
// unread. (A blocking ReadFile cannot mark the pump busy before it takes the
// bytes: Flush goes by the count of bytes pumped against those written.)
void pump(HANDLE readEnd, std::shared_ptr<asyncConsole> console) {
    std::string buf(kConsolePumpRead, '\0');
    for (;;) {
        DWORD n = 0;
        const BOOL ok = ReadFile(readEnd, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
        console->busy.store(true);
        if (ok && n > 0) {
            console->offer(buf.substr(0, n));
            console->pumped.fetch_add(n);
        }
        console->busy.store(false);
        if (!ok || n == 0) break;
    }
    console->queue.close();
}

std::shared_ptr<asyncConsole> redirect(DWORD which, int crtFd, base::StdStream stream) {
    HANDLE given = GetStdHandle(which);
    if (given == nullptr || given == INVALID_HANDLE_VALUE) return nullptr;  // no such stream
    // Keep a handle of our own: the C runtime closes the one it holds when its
    // descriptor is pointed at the pipe.
    HANDLE real = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), given, GetCurrentProcess(), &real, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) {
        CloseHandle(real);
        return nullptr;
    }
    // The C runtime's descriptor follows the new handle too, so that anything
    // written through stdio also takes the pipe.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_BINARY | _O_WRONLY);
    if (fd >= 0) {
        _dup2(fd, crtFd);
        _close(fd);  // closes w as well
        w = reinterpret_cast<HANDLE>(_get_osfhandle(crtFd));
        // The C runtime duplicates descriptors as inheritable handles: the
        // pipe's write end must not reach the programs the client starts.
        if (w != nullptr && w != INVALID_HANDLE_VALUE) SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
    }
    if (w == nullptr || w == INVALID_HANDLE_VALUE || !SetStdHandle(which, w)) {
        CloseHandle(r);
        SetStdHandle(which, real);
        return nullptr;
    }
    auto console = std::make_shared<asyncConsole>(real);
    console->written = [stream, before = base::stdBytesWritten(stream)] {
        return base::stdBytesWritten(stream) - before;
    };
    console->unread = [r] {
        DWORD avail = 0;
        return PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr) && avail > 0;
    };
    // Both threads live as long as the process; nothing waits for them.
    std::thread([console] { base::guardPanic("控制台输出", [&] { console->drain(); }); }).detach();
    std::thread([r, console] {
        base::guardPanic("控制台输出", [&] { pump(r, console); }, [&] { console->queue.close(); });
    }).detach();
    return console;
}

}  // namespace

consoleRedirect installNonBlockingConsole() {
    consoleRedirect r;
    if (auto c = redirect(STD_OUTPUT_HANDLE, 1, base::StdStream::out)) r.consoles.push_back(std::move(c));
    if (auto c = redirect(STD_ERROR_HANDLE, 2, base::StdStream::err)) r.consoles.push_back(std::move(c));
    return r;
}

}  // namespace vantral::client
