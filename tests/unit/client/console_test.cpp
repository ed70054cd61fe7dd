#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "client/console/console.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vantral::client {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the test controls.
struct TestPipe {
    base::NativeHandle r{}, w{};
    TestPipe() {
#ifdef _WIN32
        CreatePipe(&r, &w, nullptr, 0);
#else
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        r = p[0];
        w = p[1];
#endif
    }
    ~TestPipe() {
#ifdef _WIN32
        CloseHandle(r);
        CloseHandle(w);
#else
        ::close(r);
        ::close(w);
#endif
    }
    std::string readSome() {
        char buf[4096];
#ifdef _WIN32
        DWORD n = 0;
        ReadFile(r, buf, sizeof buf, &n, nullptr);
#else
        const ssize_t n = ::read(r, buf, sizeof buf);
#endif
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
};

TEST(Console, FullQueueDropsChunksWithoutWaiting) {
    TestPipe pipe;
    asyncConsole console(pipe.w);  // no drain running: nothing leaves the queue
    int accepted = 0;
    for (int i = 0; i < 300; ++i) accepted += console.offer("chunk") ? 1 : 0;
    EXPECT_EQ(accepted, static_cast<int>(kConsoleQueueChunks));
    EXPECT_EQ(console.pending.load(), static_cast<std::int64_t>(kConsoleQueueChunks));
}

TEST(Console, DrainWritesInOrderAndSettlesPending) {
    TestPipe pipe;
    auto console = std::make_shared<asyncConsole>(pipe.w);
    std::thread drain([console] { console->drain(); });
    console->offer("one ");
    console->offer("two");
    std::string got;
    while (got.size() < 7) got += pipe.readSome();
    EXPECT_EQ(got, "one two");
    console->queue.close();
    drain.join();
    EXPECT_EQ(console->pending.load(), 0);
}

// A real stream that takes nothing (a console window held in selection
// mode): Flush gives up once one write has hung for the `stuck` time.
TEST(Console, FlushGivesUpWhenTheRealStreamTakesNothing) {
    TestPipe real;
    consoleRedirect redirect;
    auto console = std::make_shared<asyncConsole>(real.w);
    redirect.consoles.push_back(console);
    const std::string big(1 << 20, 'x');  // more than the pipe holds: the write hangs
    console->offer(big);
    std::thread drain([console] { console->drain(); });
    const auto start = std::chrono::steady_clock::now();
    redirect.Flush(200ms, 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s) << "Flush waited for the limit, not for the hung write";
    EXPECT_EQ(console->pending.load(), 1);
    // The reader comes back: the write ends and the drain with it.
    std::size_t got = 0;
    while (got < big.size()) got += real.readSome().size();
    console->queue.close();
    drain.join();
}

// Console threads that have not run yet are not a stuck stream: Flush waits
// for them past `stuck`, up to the limit.
TEST(Console, FlushWaitsForALateDrainUpToTheLimit) {
    TestPipe pipe;
    consoleRedirect redirect;
    auto console = std::make_shared<asyncConsole>(pipe.w);
    redirect.consoles.push_back(console);
    console->offer("late");  // the drain has not run
    const auto start = std::chrono::steady_clock::now();
    redirect.Flush(50ms, 400ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(console->pending.load(), 1);
}

// The client's last words (a fatal error just before exit) are still in the
// stream's pipe when Flush is called, the pump not yet scheduled on a busy
// machine: Flush waits for them rather than returning because nothing is
// queued yet.
TEST(Console, FlushWaitsForWhatIsStillInThePipe) {
    TestPipe stream, real;
    consoleRedirect redirect;
    auto console = std::make_shared<asyncConsole>(real.w);
    console->unread = [r = stream.r] {
#ifdef _WIN32
        DWORD avail = 0;
        return PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr) && avail > 0;
#else
        int n = 0;
        return ::ioctl(r, FIONREAD, &n) == 0 && n > 0;
#endif
    };
    redirect.consoles.push_back(console);
    std::thread drain([console] { console->drain(); });
    const std::string words = "fatal: load device id\n";
#ifdef _WIN32
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(stream.w, words.data(), static_cast<DWORD>(words.size()), &written, nullptr));
#else
    ASSERT_EQ(::write(stream.w, words.data(), words.size()), static_cast<ssize_t>(words.size()));
#endif
    auto flushed = std::async(std::launch::async, [&] { redirect.Flush(100ms, 30s); });
    EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout) << "Flush returned with the words unread";
    // The pump comes round.
    console->busy.store(true);
    console->offer(stream.readSome());
    console->busy.store(false);
    EXPECT_EQ(flushed.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(real.readSome(), words);
    console->queue.close();
    drain.join();
}

// On Windows a pending ReadFile takes the bytes out of the pipe before the
// pump's thread runs: the pipe looks empty and the pump idle. Flush goes by
// the count of bytes written against the count pumped.
TEST(Console, FlushWaitsForBytesWrittenThatThePumpHasNotCounted) {
    TestPipe real;
    consoleRedirect redirect;
    auto console = std::make_shared<asyncConsole>(real.w);
    const std::string words = "fatal: load device id\n";
    console->written = [n = words.size()] { return std::uint64_t{n}; };
    redirect.consoles.push_back(console);
    std::thread drain([console] { console->drain(); });
    auto flushed = std::async(std::launch::async, [&] { redirect.Flush(100ms, 30s); });
    EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout) << "Flush returned before the pump counted the words";
    // The pump's thread runs at last.
    console->offer(words);
    console->pumped.fetch_add(words.size());
    EXPECT_EQ(flushed.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(real.readSome(), words);
    console->queue.close();
    drain.join();
}

#ifdef _WIN32
// The redirected standard streams are not inherited by the programs the
// client starts (the C runtime's descriptors are inheritable by default).
TEST(Console, RedirectedStreamsAreNotInheritable) {
    const consoleRedirect redirect = installNonBlockingConsole();
    ASSERT_FALSE(redirect.consoles.empty());
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(GetStdHandle(which), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << which;
    }
    redirect.Flush(500ms, 500ms);
}
#endif

}  // namespace
}  // namespace vantral::client
