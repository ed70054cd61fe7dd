/*
 * Tests the input step of the UI request manager: mapping a point on the last captured image to
 * screen pixels, refusing input when that capture is stale or the display layout has changed, and
 * running click, key, text and move actions against a fake desktop, followed by a settling wait
 * and a readback capture. The Input fixture builds a manager over a fakeDesktop and a
 * recordingSender, with a clock the test moves by hand. run() starts a request and polls the
 * sender for that request's final message. Most tests capture first, because input is mapped
 * through the geometry of the last successful capture.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/signal.h"
#include "client/ui/ui_manager.h"
#include "client/ui/view.h"
#include "ui_fakes.h"

namespace vantral::client {
namespace {

using testing::fakeDesktop;
using testing::recordingSender;
using testing::leftClick;
using testing::uiRequest;

// Each captureView holds a name, a screen rectangle given as min and max corners, and an image
// rectangle. For the scaled view the factor is 2560/1920 = 4/3, so (960, 540) maps to (1280, 720).
// (1919, 1079) maps to 2558.67 and 1438.67, which are truncated to 2558 and 1438. The region view
// is 1:1 with an offset, so (0, 0) maps to (100, 200). Image bounds are half-open: x = 1920 is
// outside, and so is a screen rectangle of zero width.
TEST(MapViewPoint, ScaledRegionAndOutside) {
    const captureView scaled{"primary", {0, 0, 2560, 1440}, {0, 0, 1920, 1080}};
    const captureView region{"primary", {100, 200, 900, 800}, {0, 0, 800, 600}};
    struct Case {
        captureView view;
        int x, y;
        int wantX, wantY;
        bool ok;
    };
    const Case cases[] = {
        {scaled, 960, 540, 1280, 720, true},
        {scaled, 1919, 1079, 2558, 1438, true},
        {scaled, 0, 0, 0, 0, true},
        {region, 0, 0, 100, 200, true},
        {scaled, 1920, 0, 0, 0, false},  // the image's width is outside it
        {scaled, 0, 1080, 0, 0, false},
        {scaled, -1, 5, 0, 0, false},
        {captureView{}, 0, 0, 0, 0, false},  // nothing recorded
        {captureView{"primary", {0, 0, 0, 1440}, {0, 0, 1920, 1080}}, 1, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Tags every failure inside the loop with the point being checked.
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        auto got = mapViewPoint(c.x, c.y, c.view);
        // The ASSERT stops the test before a failed result is dereferenced.
        ASSERT_EQ(bool(got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got->first, c.wantX);
            EXPECT_EQ(got->second, c.wantY);
        } else {
            EXPECT_EQ(got.error().message(), "input point is outside the last captured image");
        }
    }
}

// The Input fixture puts one manager behind a test-controlled clock. A test can replace that
// manager, and the shared ThreadSet still joins its workers at teardown.
struct Input : ::testing::Test {
    // Declared first, so destroyed last: waits for the workers of every
    // manager a test made.
    std::shared_ptr<base::ThreadSet> workers = std::make_shared<base::ThreadSet>();
    // Non-owning: the unique_ptr is moved into the manager, so tests reach the fake's hooks and
    // records through this pointer.
    fakeDesktop* desk = nullptr;
    std::shared_ptr<recordingSender> sender = std::make_shared<recordingSender>();
    std::shared_ptr<uiRequestManager> ui;
    // The manager's monotonic clock, moved by the test.
    std::shared_ptr<std::atomic<std::int64_t>> nowMs = std::make_shared<std::atomic<std::int64_t>>(1'000'000);

    void SetUp() override {
        auto d = std::make_unique<fakeDesktop>();
        desk = d.get();
        uiManagerOptions opts;
        // The lambda captures the shared_ptr by value, so worker threads that read the clock keep
        // the atomic alive.
        opts.now = [clock = nowMs] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->load()));
        };
        ui = std::make_shared<uiRequestManager>("dev-1", std::move(d), sender, workers, std::move(opts));
    }
    // Runs a request to its final message ("ui_frame_end" or "ui_error").
    protocol::Message run(const protocol::Message& m) {
        if (base::Error e = ui->Start(base::Context::background(), m)) {
            ADD_FAILURE() << e.message();
            return {};
        }
        // 3000 polls of 10 ms give up after about 30 seconds. Each poll rescans a fresh copy of
        // every control message and returns the first final message for this ID. Reusing an ID
        // would therefore return an older result.
        for (int i = 0; i < 3000; i++) {
            for (const auto& c : sender->control()) {
                if (c.RequestID == m.RequestID && (c.Type == "ui_frame_end" || c.Type == "ui_error")) return c;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no final message for " << m.RequestID;
        return {};
    }
    // Input needs a recorded capture, so tests call this first.
    void capture(const std::string& id) { ASSERT_EQ(run(uiRequest(id, "capture")).Type, "ui_frame_end"); }
};

// Before any capture, every action kind is refused with the same stale-layout error, and none of
// them reaches the desktop.
TEST_F(Input, StaleLayoutIsRefusedForEveryAction) {
    int n = 0;
    for (const char* action : {"click", "key", "text", "move"}) {
        protocol::Message m = uiRequest("early-" + std::to_string(++n), action);
        m.Key = "enter";
        m.Text = "x";
        protocol::Message err = run(m);
        EXPECT_EQ(err.Type, "ui_error") << action;
        EXPECT_EQ(err.Status, "failed");
        EXPECT_EQ(err.Error, "screen layout is stale; capture again before input") << action;
    }
    EXPECT_TRUE(desk->actionsSeen().empty());

    capture("c1");
    *nowMs += 6000;  // six seconds later: stale
    protocol::Message late = uiRequest("late", "key");
    late.Key = "enter";
    EXPECT_EQ(run(late).Error, "screen layout is stale; capture again before input");

    // Exactly five seconds after the capture is still fresh; a millisecond
    // more is not.
    capture("c-edge");
    *nowMs += 5000;
    protocol::Message edge = uiRequest("edge", "key");
    edge.Key = "enter";
    // The readback at T+5000 becomes the new reference point. The next step adds 5001 ms, so the
    // request lands 5001 ms after that readback, one millisecond past the limit.
    EXPECT_EQ(run(edge).Type, "ui_frame_end");  // its readback is a new capture
    *nowMs += 5001;
    // A new ID is needed because run() would otherwise find edge's earlier ui_frame_end.
    edge.RequestID = "edge-late";
    EXPECT_EQ(run(edge).Error, "screen layout is stale; capture again before input");

    capture("c2");
    *nowMs += 4000;  // four seconds later: fresh
    protocol::Message fresh = uiRequest("fresh", "key");
    fresh.Key = "enter";
    EXPECT_EQ(run(fresh).Type, "ui_frame_end");

    capture("c3");
    {
        std::lock_guard lk(desk->mu);
        // The fake's Displays() now reports width 1920 instead of the captured 2560, so the layout
        // no longer matches. The clock is not moved, so the refusal cannot come from age.
        desk->displays[0].Bounds.maxX = 1920;  // the layout changed since the capture
    }
    // "late" already has a final message, so the request is renamed for the same reason as
    // "edge-late".
    late.RequestID = "changed";
    EXPECT_EQ(run(late).Error, "screen layout is stale; capture again before input");
    EXPECT_EQ(desk->actionsSeen().size(), 2u);  // only the key at five seconds and the fresh one
}

// Pointer actions are mapped at 4/3 from the image to the screen, and the result reports screen
// pixels.
TEST_F(Input, PointerActionsAreMappedFromTheImageToTheScreen) {
    capture("c1");  // 2560x1440 sent as 1920x1080
    protocol::Message end = run(leftClick("click", 960, 540, "double_click"));
    EXPECT_EQ(end.Type, "ui_frame_end");
    auto actions = desk->actionsSeen();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].Kind, "click");
    // The "double_click" action gives two clicks, although leftClick sets Clicks to 1.
    EXPECT_EQ(actions[0].Clicks, 2);
    EXPECT_EQ(actions[0].X, 1280);
    EXPECT_EQ(actions[0].Y, 720);
    // The result names screen pixels, then the readback follows.
    protocol::Message result = sender->waitFor("ui_action_result");
    EXPECT_EQ(result.RequestID, "click");
    EXPECT_EQ(result.DeviceID, "dev-1");
    EXPECT_EQ(result.Status, "accepted");
    EXPECT_EQ(result.X, 1280);
    EXPECT_EQ(result.Y, 720);
    std::vector<std::string> types = sender->types();
    // types() holds the whole history, including c1's messages, so only the last four are
    // compared.
    std::vector<std::string> tail(types.end() - 4, types.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ui_accepted", "ui_action_result", "ui_frame_start", "ui_frame_end"}));
    // One capture is c1 and the other is the readback after the click.
    EXPECT_EQ(desk->captureCount(), 2u);

    // The readback refreshed the geometry: act again at once.
    // The image's width is outside it.
    EXPECT_EQ(run(leftClick("edge", 1920, 0)).Error, "input point is outside the last captured image");
    protocol::Message other = uiRequest("other", "move");
    other.DisplayID = "second";
    // "second" differs from the "primary" display of the last capture, so the move is refused
    // before it reaches the desktop.
    EXPECT_EQ(run(other).Error, "input display does not match the last capture");
    EXPECT_EQ(desk->actionsSeen().size(), 1u);
}

// The region is 640 wide and sent at 320, a factor of 2. Image point (160, 120) becomes (320, 240)
// inside the region, and adding the region's origin gives (420, 440).
TEST_F(Input, ARegionCaptureMapsClicksIntoTheRegion) {
    // 640 x 480 of the screen from (100, 200), sent 320 wide: the image is
    // half size.
    protocol::Message region = uiRequest("region", "capture");
    region.Region = protocol::Rect{100, 200, 640, 480};
    region.MaxWidth = 320;
    ASSERT_EQ(run(region).Type, "ui_frame_end");
    ASSERT_EQ(run(leftClick("click", 160, 120)).Type, "ui_frame_end");
    auto actions = desk->actionsSeen();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].X, 100 + 320);
    EXPECT_EQ(actions[0].Y, 200 + 240);
}

// Neither the failed capture nor the cancelled one replaces the c1 geometry, so (960, 540) still
// maps to (1280, 720) as on the full screen. If the 100x100 region had been recorded, x = 960
// would fall outside the image.
TEST_F(Input, AFailedOrCancelledCaptureKeepsThePreviousGeometry) {
    capture("c1");  // the whole 2560x1440 screen, sent as 1920x1080

    // A region capture that fails after the desktop answered, and one that
    // is cancelled while it streams: neither replaces what the operator sees.
    protocol::Message failed = uiRequest("failed", "capture");
    failed.Region = protocol::Rect{0, 0, 100, 100};
    failed.ImageFormat = "gif";
    EXPECT_EQ(run(failed).Status, "failed");
    base::Signal streaming, cancelled;
    // Blocks the first chunk until Cancel has been called, so the cancel lands while the capture
    // is streaming.
    sender->onScreen = [&](const protocol::MuxFrame&) -> base::Error {
        streaming.raise();
        cancelled.wait();
        return {};
    };
    protocol::Message cancel = uiRequest("cancel", "capture");
    cancel.Region = protocol::Rect{0, 0, 200, 200};
    ASSERT_FALSE(ui->Start(base::Context::background(), cancel));
    ASSERT_TRUE(streaming.waitFor(std::chrono::seconds(30)));
    ui->Cancel("cancel");
    cancelled.raise();
    // The index is 2 because the gif capture sent the first ui_error.
    EXPECT_EQ(sender->waitFor("ui_error", 2).RequestID, "cancel");
    // Clears the hook so the click's readback can stream normally.
    sender->onScreen = nullptr;

    ASSERT_EQ(run(leftClick("click", 960, 540)).Type, "ui_frame_end");
    auto actions = desk->actionsSeen();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].X, 1280);
    EXPECT_EQ(actions[0].Y, 720);
}

// Case table: 0 ms is raised to at least 100 ms, 250 ms is kept, and 10000 ms is capped at 3000
// ms.
TEST_F(Input, SettlingWaitIsClampedAndCancellable) {
    capture("c1");
    struct Case {
        std::int64_t delayMs;
        std::chrono::milliseconds atLeast;
    };
    for (Case c : {Case{0, std::chrono::milliseconds(100)}, Case{250, std::chrono::milliseconds(250)},
                   Case{10000, std::chrono::milliseconds(3000)}}) {
        protocol::Message m = uiRequest("wait-" + std::to_string(c.delayMs), "key");
        m.Key = "tab";
        m.DelayMS = c.delayMs;
        // Measured on the real steady clock, because the settling wait takes real time.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run(m).Type, "ui_frame_end");
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, c.atLeast);
        if (c.delayMs == 10000) {
            // The 9-second bound leaves slack above the 3-second cap while still catching an
            // uncapped 10-second wait.
            EXPECT_LT(took, std::chrono::seconds(9)) << "the wait is capped at three seconds";
        }
    }

    // Cancelled during the wait: no readback.
    const std::size_t captures = desk->captureCount();
    protocol::Message m = uiRequest("cancel", "key");
    m.Key = "tab";
    m.DelayMS = 3000;
    ASSERT_FALSE(ui->Start(base::Context::background(), m));
    // The index is 4 because wait-0, wait-250 and wait-10000 each sent one result before this one.
    // The result shows the action ran, so Cancel falls inside the 3-second wait.
    ASSERT_EQ(sender->waitFor("ui_action_result", 4).RequestID, "cancel");
    ui->Cancel("cancel");
    protocol::Message err = sender->waitFor("ui_error");
    EXPECT_EQ(err.RequestID, "cancel");
    EXPECT_EQ(err.Status, "unknown");
    EXPECT_EQ(err.Error, "context canceled");
    // The capture count is unchanged, so no readback ran after the cancel.
    EXPECT_EQ(desk->captureCount(), captures);
}

// With a 2-second deadline, the action finishes, its result is still sent, and the request ends
// with a deadline error and no readback.
TEST_F(Input, AnActionOutlastingTheDeadlineStillCompletesWithoutReadback) {
    uiManagerOptions opts;
    opts.requestTimeout = std::chrono::seconds(2);
    auto d = std::make_unique<fakeDesktop>();
    // A small screen keeps the capture well within the 2-second deadline, so the deadline expires
    // during typing rather than during capture.
    d->displays[0].Bounds = {0, 0, 640, 480};  // a small screen: the capture is quick
    desk = d.get();
    // Replaces the fixture's manager. These options set no clock, so staleness is measured on the
    // default clock, and the text request follows the capture at once.
    ui = std::make_shared<uiRequestManager>("dev-1", std::move(d), sender, workers, std::move(opts));
    capture("c1");
    // Typing takes longer than what is left of the request's time.
    desk->onAct = [](const base::Context& ctx) { ctx.doneSignal().wait(); };
    protocol::Message m = uiRequest("typing", "text");
    m.Text = "a long text";
    protocol::Message err = run(m);
    EXPECT_EQ(err.Type, "ui_error");
    EXPECT_EQ(err.Status, "unknown");
    EXPECT_EQ(err.Error, "context deadline exceeded");
    ASSERT_EQ(desk->actionsSeen().size(), 1u);
    EXPECT_EQ(desk->actionsSeen()[0].Text, "a long text");
    EXPECT_EQ(sender->waitFor("ui_action_result").RequestID, "typing");
    // Only c1's capture is counted; no readback followed the action.
    EXPECT_EQ(desk->captureCount(), 1u);
}

}  // namespace
}  // namespace vantral::client
