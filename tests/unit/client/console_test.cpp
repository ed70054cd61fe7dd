#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/console/console.h"

#ifdef _WIN32
#include <windows.h>
#else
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

TEST(Console, FlushGivesUpAtTheLimitWhenTheReaderStalls) {
    TestPipe pipe;
    consoleRedirect redirect;
    auto console = std::make_shared<asyncConsole>(pipe.w);
    redirect.consoles.push_back(console);
    console->offer("stuck");  // never drained
    const auto start = std::chrono::steady_clock::now();
    redirect.Flush(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(console->pending.load(), 1);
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
    redirect.Flush(std::chrono::milliseconds(500));
}
#endif

}  // namespace
}  // namespace vantral::client
