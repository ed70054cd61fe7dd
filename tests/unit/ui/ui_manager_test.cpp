/*
 * Tests the capture path and request lifecycle of uiRequestManager. Covered are the default
 * capture and its ui_accepted, ui_frame_start, chunk and ui_frame_end sequence, how request fields
 * are resolved, limits and errors that become failed errors, and chunk counting. Also covered are
 * one active request at a time with replay of finished ones, cancel, close and deadline ending as
 * "unknown", and send failures and worker faults. The Screen fixture's make() swaps in a new
 * manager and fakeDesktop but keeps one recordingSender. waitFor indices therefore count messages
 * across every manager a test made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/sha256.h"
#include "base/signal.h"
#include "client/ui/request_values.h"
#include "client/ui/ui_manager.h"
#include "ui_fakes.h"

namespace vantral::client {
namespace {

using testing::fakeDesktop;
using testing::recordingSender;
using testing::uiRequest;

struct Screen : ::testing::Test {
    // Declared first, so destroyed last: waits for the workers of every
    // manager a test made.
    std::shared_ptr<base::ThreadSet> workers = std::make_shared<base::ThreadSet>();
    fakeDesktop* desk = nullptr;
    std::shared_ptr<recordingSender> sender = std::make_shared<recordingSender>();
    std::shared_ptr<uiRequestManager> ui;

    void make(uiManagerOptions opts = {}) {
        auto d = std::make_unique<fakeDesktop>();
        desk = d.get();
        ui = std::make_shared<uiRequestManager>("dev-1", std::move(d), sender, workers, std::move(opts));
    }
    void SetUp() override { make(); }
};

// Two lowercase hex digits per byte, the form compared with the SHA256 field.
std::string hex(const base::Sha256Digest& d) {
    std::string s;
    for (auto b : d) s += base::format("%02x", b);
    return s;
}

TEST_F(Screen, CaptureDefaultsAnnounceStreamAndEnd) {
    // Start returns an empty error on acceptance; the work continues on a worker thread.
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r1", "capture")));
    protocol::Message end = sender->waitFor("ui_frame_end");
    ASSERT_EQ(end.Type, "ui_frame_end");
    EXPECT_EQ(sender->types(), (std::vector<std::string>{"ui_accepted", "ui_frame_start", "ui_frame_end"}));
    protocol::Message accepted = sender->control()[0];
    EXPECT_EQ(accepted.RequestID, "r1");
    EXPECT_EQ(accepted.DeviceID, "dev-1");
    EXPECT_EQ(accepted.Status, "running");

    // The whole primary display, as JPEG at quality 82, at most 1920 wide.
    ASSERT_EQ(desk->captures.size(), 1u);
    const desktop::CaptureRequest& req = desk->captures[0];
    EXPECT_EQ(req.DisplayID, "primary");
    EXPECT_FALSE(req.Region);
    EXPECT_EQ(req.MaxWidth, 1920);
    EXPECT_EQ(req.Format, "jpeg");
    EXPECT_EQ(req.JPEGQuality, 82);

    // control()[1] is ui_frame_start, which comes right after ui_accepted.
    protocol::Message start = sender->control()[1];
    protocol::Message endAsStart = end;
    endAsStart.Type = "ui_frame_start";
    // The start and end messages differ only in Type.
    EXPECT_EQ(endAsStart, start);  // the same fields
    EXPECT_EQ(start.DisplayID, "primary");
    EXPECT_EQ(start.ImageFormat, "jpeg");
    EXPECT_GT(start.CapturedAt, 0);

    // The chunks join to the announced bytes: order, tag, sizes and digest.
    std::vector<protocol::MuxFrame> frames = sender->frames();
    ASSERT_EQ(frames.size(), start.ChunkCount);
    ASSERT_GE(frames.size(), 2u) << "a noisy 1920x1080 JPEG is larger than one chunk";
    // Each chunk's Request bytes must equal the leading bytes of the SHA-256 of the request ID.
    auto tag = base::sha256("r1");
    ASSERT_TRUE(tag);
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].Kind, protocol::StreamScreen);
        // Seq counts from 1.
        EXPECT_EQ(frames[i].Seq, i + 1);
        EXPECT_TRUE(std::equal(frames[i].Request.begin(), frames[i].Request.end(), tag->begin()));
        // Every chunk except the last is full, at kMaxMuxPayload bytes.
        if (i + 1 < frames.size()) {
            EXPECT_EQ(frames[i].Payload.size(), protocol::kMaxMuxPayload);
        }
        joined += frames[i].Payload;
    }
    EXPECT_EQ(std::int64_t(joined.size()), start.ByteCount);
    EXPECT_EQ(joined.substr(0, 2), "\xff\xd8");  // a JPEG
    auto digest = base::sha256(joined);
    ASSERT_TRUE(digest);
    // The announced digest covers the joined payload bytes.
    EXPECT_EQ(start.SHA256, hex(*digest));
}

TEST_F(Screen, CaptureFieldsAreResolvedFromTheRequest) {
    // A negative width and height count from the other edge; the format is
    // lower-cased and sent back that way.
    protocol::Message m = uiRequest("r1", "capture");
    // A width of -50 from x = 100 spans x from 50 to 100, and the same applies to y. This gives
    // min/max Rect{50, 50, 100, 100}.
    m.Region = protocol::Rect{100, 100, -50, -50};
    m.ImageFormat = "PNG";
    m.MaxWidth = 320;
    ASSERT_FALSE(ui->Start(base::Context::background(), m));
    protocol::Message end = sender->waitFor("ui_frame_end");
    ASSERT_EQ(end.Type, "ui_frame_end");
    EXPECT_EQ(end.ImageFormat, "png");
    ASSERT_EQ(desk->captures.size(), 1u);
    EXPECT_EQ(desk->captures[0].Region, (desktop::Rect{50, 50, 100, 100}));
    EXPECT_EQ(desk->captures[0].Format, "png");
    std::string joined;
    for (const auto& f : sender->frames()) joined += f.Payload;
    EXPECT_EQ(joined.substr(1, 3), "PNG");
}

TEST_F(Screen, CaptureLimitsAndErrorsBecomeFailedErrors) {
    struct Case {
        const char* name;
        std::function<void(protocol::Message&, fakeDesktop&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"pixel limit", [](protocol::Message&, fakeDesktop& d) {
             // 1900 x 10600 (narrow enough to stay unscaled) is over twenty million pixels.
             d.image = [](const desktop::CaptureRequest&, const desktop::Rect&) {
                 // 1900 x 10600 = 20,140,000 pixels. It stays under the 1920 cap, so the fake does
                 // not scale it down.
                 return imaging::Image{1900, 10600, std::vector<std::uint8_t>(std::size_t(1900) * 10600 * 4, 255)};
             };
         },
         "captured image exceeds the decoded pixel limit"},
        {"empty image from the encoder's view", [](protocol::Message&, fakeDesktop& d) {
             d.image = [](const desktop::CaptureRequest&, const desktop::Rect&) { return imaging::Image{}; };
         },
         ""},  // any encoder error text
        {"unknown format", [](protocol::Message& m, fakeDesktop&) { m.ImageFormat = "Gif"; },
         "unsupported image format \"gif\""},
        {"encoded size limit", [](protocol::Message& m, fakeDesktop& d) {
             // Noise does not compress: 1900 x 2400 pixels are about 13.7 MB as PNG.
             m.ImageFormat = "png";
             d.image = [](const desktop::CaptureRequest&, const desktop::Rect&) {
                 return testing::noiseImage(1900, 2400);
             };
         },
         "encoded image exceeds 12582912 bytes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh manager. The sender is shared, so this case's error is the n-th
        // ui_error.
        make();
        protocol::Message m = uiRequest("r" + std::to_string(++n), "capture");
        c.arrange(m, *desk);
        ASSERT_FALSE(ui->Start(base::Context::background(), m));
        protocol::Message err = sender->waitFor("ui_error", n);
        ASSERT_EQ(err.Type, "ui_error");
        EXPECT_EQ(err.Status, "failed");
        EXPECT_EQ(err.DeviceID, "dev-1");
        if (!c.error.empty()) {
            EXPECT_EQ(err.Error, c.error);
        }
        EXPECT_FALSE(err.Error.empty());
        // Drops the manager before the next case builds one.
        ui.reset();
    }
    // Nothing was announced or streamed for any of them.
    for (const std::string& t : sender->types()) EXPECT_NE(t, "ui_frame_start");
    EXPECT_TRUE(sender->frames().empty());
}

// The boundaries show 16384-byte chunks with ceiling division, for example 16385 bytes → 2. Zero
// bytes give zero chunks, and 12582912 / 16384 = 768.
TEST(ScreenChunks, CountAtTheChunkBoundaries) {
    const struct {
        std::size_t bytes;
        std::uint32_t chunks;
    } cases[] = {{0, 0}, {1, 1}, {16383, 1}, {16384, 1}, {16385, 2}, {32768, 2}, {32769, 3}, {12582912, 768}};
    for (const auto& c : cases) EXPECT_EQ(screenChunkCount(c.bytes), c.chunks) << c.bytes;
}

TEST_F(Screen, OneRequestAtATimeAndFinishedOnesAreReplayed) {
    base::Signal release;
    // Holds r1 inside Capture so it stays active while the second and third Start calls run.
    desk->onCapture = [&](const base::Context&) { release.wait(); };
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r1", "capture")));
    base::Error busy = ui->Start(base::Context::background(), uiRequest("r2", "capture"));
    EXPECT_EQ(busy.message(), "another UI request is active");
    // A repeated ID is also refused while its request is running.
    base::Error same = ui->Start(base::Context::background(), uiRequest("r1", "capture"));
    EXPECT_EQ(same.message(), "another UI request is active");
    release.raise();
    protocol::Message end = sender->waitFor("ui_frame_end");
    ASSERT_EQ(end.RequestID, "r1");

    // Asking again replays the recorded final message and leaves the desktop alone.
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r1", "capture")));
    EXPECT_EQ(sender->waitFor("ui_frame_end", 2), end);
    ui->Cancel("r1");
    EXPECT_EQ(sender->waitFor("ui_frame_end", 3), end);
    ui->Cancel("never-seen");
    EXPECT_EQ(desk->captureCount(), 1u);
    EXPECT_EQ(sender->control().size(), 5u);  // accepted, start, end, two replays

    // An ID of only spaces and a Type other than ui_request are both rejected up front.
    EXPECT_EQ(ui->Start(base::Context::background(), uiRequest("   ", "capture")).message(), "invalid UI request");
    protocol::Message wrongType = uiRequest("r3", "capture");
    wrongType.Type = "ui_cancel";
    EXPECT_EQ(ui->Start(base::Context::background(), wrongType).message(), "invalid UI request");
}

TEST_F(Screen, CancelCloseAndDeadlineEndTheRequestAsUnknown) {
    // Cancel while streaming: no further chunks, and the previous capture's
    // geometry stays.
    std::atomic<int> chunks{0};
    base::Signal secondChunk, cancelled;
    // Blocks on the second chunk until Cancel has been called, so a third chunk would mean
    // streaming went on after the cancel.
    sender->onScreen = [&](const protocol::MuxFrame&) -> base::Error {
        if (++chunks == 2) {
            secondChunk.raise();
            cancelled.wait();
        }
        return {};
    };
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r1", "capture")));
    ASSERT_TRUE(secondChunk.waitFor(std::chrono::seconds(30)));
    ui->Cancel("r1");
    cancelled.raise();
    protocol::Message err = sender->waitFor("ui_error");
    EXPECT_EQ(err.RequestID, "r1");
    EXPECT_EQ(err.Status, "unknown");
    EXPECT_EQ(err.Error, "context canceled");
    EXPECT_EQ(chunks.load(), 2);
    for (const std::string& t : sender->types()) EXPECT_NE(t, "ui_frame_end") << "no end for a cancelled capture";

    // Past its deadline (the backend's call is never interrupted; the
    // request ends at the next check).
    make(uiManagerOptions{.requestTimeout = std::chrono::milliseconds(200)});
    // The hook returns only when the 200 ms deadline fires. The error is the second ui_error on
    // the shared sender.
    desk->onCapture = [](const base::Context& ctx) { ctx.doneSignal().wait(); };
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r2", "capture")));
    err = sender->waitFor("ui_error", 2);
    EXPECT_EQ(err.RequestID, "r2");
    EXPECT_EQ(err.Status, "unknown");
    EXPECT_EQ(err.Error, "context deadline exceeded");

    // Close ends the running request and refuses new ones.
    make();
    // Blocks the capture until Close cancels the request's context.
    desk->onCapture = [](const base::Context& ctx) { ctx.doneSignal().wait(); };
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r3", "capture")));
    ui->Close();
    err = sender->waitFor("ui_error", 3);
    EXPECT_EQ(err.RequestID, "r3");
    EXPECT_EQ(err.Error, "context canceled");
    EXPECT_EQ(ui->Start(base::Context::background(), uiRequest("r4", "capture")).message(), "UI manager is closed");
}

TEST_F(Screen, SendFailuresAndFaults) {
    // The acceptance cannot be sent: Start fails and an "unknown" final
    // message is recorded (replayed once the link works again).
    sender->onControl = [](const protocol::Message& m) -> base::Error {
        // Only the acceptance fails; other control messages go through.
        return m.Type == "ui_accepted" ? base::Error::New("link down") : base::Error{};
    };
    EXPECT_EQ(ui->Start(base::Context::background(), uiRequest("r1", "capture")).message(), "link down");
    // Nothing is captured when the acceptance fails.
    EXPECT_EQ(desk->captureCount(), 0u);
    sender->onControl = nullptr;
    // r1 is reused: the manager replays the recorded "unknown" final message with the original
    // error.
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r1", "capture")));
    protocol::Message replay = sender->waitFor("ui_error");
    EXPECT_EQ(replay.Status, "unknown");
    EXPECT_EQ(replay.Error, "link down");

    // A chunk that cannot be sent ends the request as failed.
    make();
    // Every chunk fails, and the request ends with that error as "failed".
    sender->onScreen = [](const protocol::MuxFrame&) { return base::Error::New("screen transport is not ready"); };
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r2", "capture")));
    protocol::Message err = sender->waitFor("ui_error", 2);
    EXPECT_EQ(err.Status, "failed");
    EXPECT_EQ(err.Error, "screen transport is not ready");

    // A fault in the worker is caught and reported as an internal error.
    make();
    sender->onScreen = nullptr;
    // An exception thrown in the worker must not end the manager.
    desk->onCapture = [](const base::Context&) { throw std::runtime_error("boom"); };
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r3", "capture")));
    err = sender->waitFor("ui_error", 3);
    EXPECT_EQ(err.RequestID, "r3");
    EXPECT_EQ(err.Status, "unknown");
    EXPECT_EQ(err.Error, "client internal error");
    // ... and the manager takes the next request.
    desk->onCapture = nullptr;
    // A new request is accepted and completes after the fault.
    ASSERT_FALSE(ui->Start(base::Context::background(), uiRequest("r4", "capture")));
    EXPECT_EQ(sender->waitFor("ui_frame_end").RequestID, "r4");
}

}  // namespace
}  // namespace vantral::client
