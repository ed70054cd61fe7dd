#include "webrtc/udp_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/address.h"

namespace vantral::webrtc {
namespace {

using namespace std::chrono_literals;

// The ICE agent's thread (checks, consent, TURN refreshes) and the threads
// that send data write to the same socket at once. No datagram may be lost
// to that: Wine refused about one such send in twenty as if the buffer were
// full, which dropped it silently.
TEST(UdpSocket, SendsFromSeveralThreadsAtOnceAllLeave) {
    auto rx = udpSocket::bind(*makeAddress("127.0.0.1", 0));
    auto tx = udpSocket::bind(*makeAddress("127.0.0.1", 0));
    ASSERT_TRUE(rx && tx);
    const auto to = (*rx)->localAddress();
    // Rounds of a batch per thread at once; between rounds the reader catches
    // up, so that the receiving buffer never fills.
    constexpr int kThreads = 3, kBatch = 100, kRounds = 20;

    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(2048);
        const net::sys::Socket socks[] = {(*rx)->native()};
        std::vector<bool> ready;
        while (!stop.load()) {
            (void)waitReadable(socks, 20ms, ready);
            transportAddress from;
            while (auto r = (*rx)->recvFrom(buf.data(), buf.size(), from)) {
                if (!*r) break;
                received.fetch_add(1);
            }
        }
    });
    int expected = 0;
    auto roundEnd = [&]() noexcept {
        // Every datagram of the round in, or a second with nothing new.
        expected += kThreads * kBatch;
        int seen = received.load();
        auto since = std::chrono::steady_clock::now();
        while (seen < expected && std::chrono::steady_clock::now() - since < 1s) {
            std::this_thread::sleep_for(1ms);
            if (const int now = received.load(); now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            }
        }
    };
    std::barrier sync(kThreads, roundEnd);
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            const std::string datagram = "datagram from thread " + std::to_string(t) + std::string(100, 'x');
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kBatch; ++i)
                    if ((*tx)->sendTo(datagram, to)) failed.fetch_add(1);
                sync.arrive_and_wait();
            }
        });
    for (auto& s : senders) s.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(received.load(), kThreads * kBatch * kRounds);
}

}  // namespace
}  // namespace vantral::webrtc
