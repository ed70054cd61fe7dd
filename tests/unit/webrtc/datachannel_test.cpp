// Data channels over SCTP over DTLS in this process: the open handshake,
// message kinds, ordered and unordered channels, 1 MiB intact, back-pressure
// through the buffered amount, and closing by stream reset from either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "sctp_test_stack.h"

namespace vantral::webrtc {
namespace {

using testing::stackPair;
using namespace std::chrono_literals;

// Records what one end of a channel reports, under the mutex of testing::observed; each handler
// goes through note() so that waitFor() wakes on every change.
struct inbox : testing::observed {
    std::vector<std::pair<bool, std::string>> messages;
    std::size_t bytes = 0;
    bool open = false;
    bool closed = false;

    void attach(const std::shared_ptr<dataChannel>& ch) {
        ch->onOpen([this] { note([&] { open = true; }); });
        ch->onClose([this] { note([&] { closed = true; }); });
        // The echo handler in openChannel installs its own onMessage after attach(), and the test
        // below expects this recorder to see nothing then, so a later onMessage takes this one's
        // place.
        ch->onMessage([this](bool text, std::string_view d) {
            note([&] {
                messages.emplace_back(text, std::string(d));
                // Running payload total, so tests can wait for all their bytes (1 MiB, 8 MiB)
                // whatever the message count.
                bytes += d.size();
            });
        });
    }
};

// A channel's two ends and what each has seen. A test declares its pairs
// before its stackPair: the stack's threads report to them until it stops.
struct channelPair {
    // local is the end opened on side 0; remote is side 1's copy, filled in by onChannel.
    std::shared_ptr<dataChannel> local, remote;
    inbox atLocal, atRemote;
};

// Opens one channel from side 0; side 1's copy is echoed back when `echo`.
void openChannel(stackPair& p, channelPair& c, const std::string& label, dataChannelInit init, bool echo) {
    // Runs on the stack's threads and holds `c` by reference, so the channelPair must outlive the
    // stackPair. Each call replaces the previous hook, so a later openChannel sends side 1's next
    // channel to its own pair.
    p.onChannel = [&c, echo](int side, const std::shared_ptr<dataChannel>& ch) {
        if (side != 1) return;
        c.remote = ch;
        c.atRemote.attach(ch);
        if (echo)
            ch->onMessage([ch](bool text, std::string_view d) {
                base::Error e = text ? ch->sendText(d) : ch->send(d);
                // Inside a callback a failed send can only be reported, not end the test.
                EXPECT_FALSE(e) << e.message();
            });
    };
    auto ch = p.s[0].host->createChannel(label, init, [&c](const std::shared_ptr<dataChannel>& created) {
        // Runs on the new channel before its OPEN goes out, so onOpen is in place even if the ACK
        // arrives before createChannel returns.
        c.atLocal.attach(created);  // before the OPEN leaves: the ACK may beat the return
    });
    ASSERT_TRUE(ch) << ch.error().message();
    c.local = *ch;
    // open at the local end means the peer's ACK arrived.
    ASSERT_TRUE(c.atLocal.waitFor([&] { return c.atLocal.open; })) << "no ACK";
    // remoteChannels must start empty for this wait to mean anything; the close test clears it
    // before opening a second channel.
    ASSERT_TRUE(p.s[1].waitFor([&] { return !p.s[1].remoteChannels.empty(); }));
    EXPECT_EQ(c.local->readyState(), dataChannel::state::open);
}

TEST(DataChannel, OpensAndKeepsMessageKinds) {
    struct Case {
        const char* name;
        dataChannelInit init;
    } cases[] = {
        {"ordered reliable", {}},
        {"unordered", {.ordered = false}},
        {"unordered, no retransmission", {.ordered = false, .maxRetransmits = 0}},
        {"ordered, 500 ms lifetime", {.ordered = true, .maxLifetimeMs = 500, .protocol = "x-proto"}},
    };
    // Each case gets fresh channel and stack objects, declared in the order the stack's callbacks
    // need.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channelPair ch;
        stackPair p;
        p.start();
        openChannel(p, ch, "terminal", c.init, true);
        ASSERT_TRUE(ch.remote);
        EXPECT_EQ(ch.remote->label(), "terminal");
        EXPECT_EQ(ch.remote->protocol(), c.init.protocol);
        EXPECT_EQ(ch.remote->ordered(), c.init.ordered);
        // Side 0 is the DTLS client here, so with this rule every stream it opens is even, e.g. 0,
        // 2, 4.
        EXPECT_EQ(ch.local->stream() % 2, 0) << "the DTLS client opens even streams";
        EXPECT_EQ(ch.remote->stream(), ch.local->stream());

        const std::vector<std::pair<bool, std::string>> sent = {
            {true, "hello"}, {false, std::string("\x00\x01\xff", 3)}, {true, ""}, {false, ""}, {true, "投屏"}};
        // Empty text and empty binary messages are included. send and sendText return an error
        // that is false on success.
        for (const auto& [text, bytes] : sent) ASSERT_FALSE(text ? ch.local->sendText(bytes) : ch.local->send(bytes));
        ASSERT_TRUE(ch.atLocal.waitFor([&] { return ch.atLocal.messages.size() == sent.size(); }));
        auto echoed = ch.atLocal.messages;
        auto expected = sent;
        // Unordered channels may echo in any order, so both lists are sorted and compared as
        // multisets.
        if (!c.init.ordered) {
            std::sort(echoed.begin(), echoed.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(echoed, expected);
        // The stack's threads may still be writing, so the inbox is read under its mutex.
        std::lock_guard lock(ch.atRemote.mu);
        EXPECT_EQ(ch.atRemote.messages.size(), 0u) << "the echo handler replaced the recorder";
    }
}

TEST(DataChannel, OpenHandlerSetAfterTheAckStillRuns) {
    stackPair p;
    p.start();
    auto ch = p.s[0].host->createChannel("control-v1");
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE(p.s[1].waitFor([&] { return !p.s[1].remoteChannels.empty(); }));
    // The ACK follows the remote channel's arrival; wait for it without a handler.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((*ch)->readyState() != dataChannel::state::open && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ((*ch)->readyState(), dataChannel::state::open);
    int opened = 0;
    (*ch)->onOpen([&] { ++opened; });
    // onOpen on a channel that is already open runs the handler once, within the call itself.
    EXPECT_EQ(opened, 1) << "the open found no handler and must be reported to the first one";
    (*ch)->onOpen([&] { ++opened; });
    EXPECT_EQ(opened, 1) << "reported once";
}

TEST(DataChannel, MegabyteRoundTripIsIntact) {
    channelPair ch;
    stackPair p;
    p.start();
    openChannel(p, ch, "screen-v1", {}, true);
    // Fixed seed, so a failing run repeats with the same bytes.
    std::mt19937 rng(7);
    std::string data(1 << 20, '\0');
    for (char& b : data) b = static_cast<char>(rng());
    // Messages of mixed sizes up to the maximum message size.
    std::vector<std::size_t> sizes;
    for (std::size_t off = 0, i = 0; off < data.size(); ++i) {
        // Every third message (i = 0, 3, 6, …) takes the full maximum size and the others 16384
        // bytes; the last one takes whatever remains.
        const std::size_t n = std::min(data.size() - off, std::size_t(i % 3 == 0 ? kLocalMaxMessageSize : 16384));
        sizes.push_back(n);
        off += n;
    }
    std::size_t off = 0;
    for (std::size_t n : sizes) {
        ASSERT_FALSE(ch.local->send(std::string_view(data).substr(off, n)));
        off += n;
    }
    // Waits on bytes rather than messages; the lines below then check both the content and the
    // count.
    ASSERT_TRUE(ch.atLocal.waitFor([&] { return ch.atLocal.bytes >= data.size(); }));
    std::string back;
    for (auto& [text, m] : ch.atLocal.messages) {
        EXPECT_FALSE(text);
        back += m;
    }
    EXPECT_TRUE(back == data) << "echoed bytes differ";
    // Same count as sent, so no message was split or merged on the way back.
    EXPECT_EQ(ch.atLocal.messages.size(), sizes.size());

    // Over the peer's maximum message size: refused, nothing sent.
    base::Error e = ch.local->send(std::string(kLocalMaxMessageSize + 1, 'x'));
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("over the limit"), std::string::npos) << e.message();
}

TEST(DataChannel, BufferedAmountFallsToTheLowWaterMark) {
    channelPair ch;
    stackPair p;
    p.start();
    openChannel(p, ch, "terminal", {}, false);
    // 8 MiB in 64 KiB messages is 128 sends; the queue must rise above the 256 KiB threshold.
    constexpr std::size_t kLow = 256 * 1024, kMsg = 64 * 1024, kTotal = 8 << 20;
    ch.local->setBufferedAmountLowThreshold(kLow);
    std::atomic<int> lowCalls{0};
    // Starts at the largest value, so if the callback never runs, the check against kLow fails.
    std::atomic<std::size_t> amountAtLow{~std::size_t(0)};
    ch.local->onBufferedAmountLow([&] {
        amountAtLow = ch.local->bufferedAmount();
        ++lowCalls;
    });
    std::size_t peak = 0;
    const std::string msg(kMsg, 'b');
    for (std::size_t sent = 0; sent < kTotal; sent += kMsg) {
        ASSERT_FALSE(ch.local->send(msg));
        // Sampled after each send; a peak of 0 would mean nothing was ever queued.
        peak = std::max(peak, ch.local->bufferedAmount());
    }
    EXPECT_GT(peak, kLow) << "the association never pushed back";
    ASSERT_TRUE(ch.atRemote.waitFor([&] { return ch.atRemote.bytes == kTotal; }));
    EXPECT_GE(lowCalls.load(), 1);
    EXPECT_LE(amountAtLow.load(), kLow);
    // Once every byte has arrived at the remote end, nothing may remain queued at the local end.
    EXPECT_EQ(ch.local->bufferedAmount(), 0u);
}

TEST(DataChannel, AnotherChannelsSendKeepsTheBacklogMoving) {
    // A message on one channel that goes straight into the association must
    // not swallow the writable wake-up another channel's queue waits for.
    channelPair bulk, small;
    stackPair p;
    p.start();
    openChannel(p, bulk, "screen-v1", {}, false);
    openChannel(p, small, "control-v1", {}, false);
    const std::string msg(64 * 1024, 's');
    std::size_t total = 0;
    for (int round = 0; round < 20; ++round) {
        // Until the association refuses and our queue holds the rest.
        for (int i = 0; i < 64 && bulk.local->bufferedAmount() == 0; ++i) {
            ASSERT_FALSE(bulk.local->send(msg));
            total += msg.size();
        }
        // The small message may go straight into the association while the bulk queue waits for
        // the writable wake-up.
        ASSERT_FALSE(small.local->sendText("tick"));
        ASSERT_TRUE(bulk.atRemote.waitFor([&] { return bulk.atRemote.bytes == total; }))
            << "round " << round << ": the queued messages stopped moving";
    }
    EXPECT_TRUE(small.atRemote.waitFor([&] { return small.atRemote.messages.size() == 20; }));
}

TEST(DataChannel, CloseByStreamResetFromEitherSide) {
    // closer 0 closes the opener's end; closer 1 closes side 1's copy.
    for (int closer : {0, 1}) {
        SCOPED_TRACE(closer == 0 ? "the opener closes" : "the peer closes");
        channelPair first, second;
        stackPair p;
        p.start();
        openChannel(p, first, "terminal", {}, false);
        (closer == 0 ? first.local : first.remote)->close();
        ASSERT_TRUE(first.atLocal.waitFor([&] { return first.atLocal.closed; }));
        ASSERT_TRUE(first.atRemote.waitFor([&] { return first.atRemote.closed; }));
        EXPECT_EQ(first.local->readyState(), dataChannel::state::closed);
        EXPECT_EQ(first.remote->readyState(), dataChannel::state::closed);
        // Sending on a closed channel returns an error.
        EXPECT_TRUE(first.local->send("late"));

        // The association stays up: a new channel carries messages.
        p.s[1].remoteChannels.clear();
        openChannel(p, second, "control-v1", {}, false);
        ASSERT_FALSE(second.local->sendText("still here"));
        ASSERT_TRUE(second.atRemote.waitFor([&] { return !second.atRemote.messages.empty(); }));
        EXPECT_EQ(second.atRemote.messages[0].second, "still here");
    }
}

}  // namespace
}  // namespace vantral::webrtc
