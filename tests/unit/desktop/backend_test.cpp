// The desktop backend's validation and its work over a scripted facility.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "desktop/backend.h"
#include "desktop/facility.h"
#include "desktop/keys.h"

namespace vantral::desktop {
namespace {

const std::vector<Display> kScreen = {Display{"primary", Rect{0, 0, 1920, 1080}, 1.0, true}};

CaptureRequest okCapture() {
    CaptureRequest r;
    r.DisplayID = "primary";
    r.MaxWidth = 1280;
    r.Format = "png";
    return r;
}

TEST(DesktopValidateCapture, Table) {
    struct Case {
        const char* name;
        void (*edit)(CaptureRequest&);
        std::vector<Display> displays;
        std::string want;  // "" = valid
    };
    const std::string width = "desktop: max width must be between 320 and 2560";
    const std::string quality = "desktop: JPEG quality must be between 60 and 95";
    const std::string outside = "desktop: capture region is outside the selected display";
    const Case cases[] = {
        {"valid png", [](CaptureRequest&) {}, kScreen, ""},
        {"no displays", [](CaptureRequest&) {}, {}, "desktop: no displays available"},
        {"unknown display", [](CaptureRequest& r) { r.DisplayID = "Primary"; }, kScreen,
         "desktop: unknown display \"Primary\""},
        {"display id escaped", [](CaptureRequest& r) { r.DisplayID = "a\"b"; }, kScreen,
         "desktop: unknown display \"a\\\"b\""},
        {"max width 319", [](CaptureRequest& r) { r.MaxWidth = 319; }, kScreen, width},
        {"max width 320", [](CaptureRequest& r) { r.MaxWidth = 320; }, kScreen, ""},
        {"max width 2560", [](CaptureRequest& r) { r.MaxWidth = 2560; }, kScreen, ""},
        {"max width 2561", [](CaptureRequest& r) { r.MaxWidth = 2561; }, kScreen, width},
        {"width checked before format", [](CaptureRequest& r) { r.MaxWidth = 0; r.Format = "gif"; }, kScreen, width},
        {"JPG upper case", [](CaptureRequest& r) { r.Format = "JPG"; r.JPEGQuality = 80; }, kScreen, ""},
        {"Jpeg mixed case", [](CaptureRequest& r) { r.Format = "Jpeg"; r.JPEGQuality = 80; }, kScreen, ""},
        {"PNG upper case", [](CaptureRequest& r) { r.Format = "PNG"; }, kScreen, ""},
        {"gif", [](CaptureRequest& r) { r.Format = "gif"; }, kScreen, "desktop: unsupported capture format \"gif\""},
        {"format shown as given", [](CaptureRequest& r) { r.Format = "WebP"; }, kScreen,
         "desktop: unsupported capture format \"WebP\""},
        {"empty format", [](CaptureRequest& r) { r.Format = ""; }, kScreen, "desktop: unsupported capture format \"\""},
        {"jpeg quality 59", [](CaptureRequest& r) { r.Format = "jpeg"; r.JPEGQuality = 59; }, kScreen, quality},
        {"jpeg quality 60", [](CaptureRequest& r) { r.Format = "jpeg"; r.JPEGQuality = 60; }, kScreen, ""},
        {"jpg quality 95", [](CaptureRequest& r) { r.Format = "jpg"; r.JPEGQuality = 95; }, kScreen, ""},
        {"jpg quality 96", [](CaptureRequest& r) { r.Format = "jpg"; r.JPEGQuality = 96; }, kScreen, quality},
        {"png quality 0", [](CaptureRequest& r) { r.Format = "png"; r.JPEGQuality = 0; }, kScreen, ""},
        {"quality checked before region",
         [](CaptureRequest& r) { r.Format = "jpg"; r.JPEGQuality = 0; r.Region = Rect{0, 0, 0, 0}; }, kScreen,
         quality},
        {"region at the max corner", [](CaptureRequest& r) { r.Region = Rect{1000, 500, 1920, 1080}; }, kScreen, ""},
        {"region whole display", [](CaptureRequest& r) { r.Region = Rect{0, 0, 1920, 1080}; }, kScreen, ""},
        {"region zero width", [](CaptureRequest& r) { r.Region = Rect{10, 10, 10, 20}; }, kScreen, outside},
        {"region zero height", [](CaptureRequest& r) { r.Region = Rect{10, 10, 20, 10}; }, kScreen, outside},
        {"region inverted", [](CaptureRequest& r) { r.Region = Rect{20, 20, 10, 30}; }, kScreen, outside},
        {"region past max x", [](CaptureRequest& r) { r.Region = Rect{0, 0, 1921, 10}; }, kScreen, outside},
        {"region past max y", [](CaptureRequest& r) { r.Region = Rect{0, 0, 10, 1081}; }, kScreen, outside},
        {"region before min", [](CaptureRequest& r) { r.Region = Rect{-1, 0, 10, 10}; }, kScreen, outside},
        {"second display by id",
         [](CaptureRequest& r) { r.DisplayID = "side"; r.Region = Rect{1920, 0, 2000, 50}; },
         {kScreen[0], Display{"side", Rect{1920, 0, 3000, 800}, 1.0, false}}, ""},
        {"region checked against the selected display",
         [](CaptureRequest& r) { r.Region = Rect{1920, 0, 2000, 50}; },
         {kScreen[0], Display{"side", Rect{1920, 0, 3000, 800}, 1.0, false}}, outside},
    };
    for (const Case& c : cases) {
        CaptureRequest req = okCapture();
        c.edit(req);
        base::Error err = ValidateCapture(req, c.displays);
        EXPECT_EQ(err.message(), c.want) << c.name;
    }
}

TEST(DesktopValidateAction, Table) {
    struct Case {
        const char* name;
        InputAction action;
        std::string want;
    };
    auto act = [](std::string kind) {
        InputAction a;
        a.Kind = std::move(kind);
        return a;
    };
    auto click = [&](int x, int y, std::string button, int clicks) {
        InputAction a = act("click");
        a.X = x, a.Y = y, a.Button = std::move(button), a.Clicks = clicks;
        return a;
    };
    auto move = [&](int x, int y) {
        InputAction a = act("move");
        a.X = x, a.Y = y;
        return a;
    };
    auto scroll = [&](int x, int y, int dx, int dy) {
        InputAction a = act("scroll");
        a.X = x, a.Y = y, a.DeltaX = dx, a.DeltaY = dy;
        return a;
    };
    auto key = [&](std::string k, std::vector<std::string> mods) {
        InputAction a = act("key");
        a.Key = std::move(k), a.Modifiers = std::move(mods);
        return a;
    };
    auto text = [&](std::string t) {
        InputAction a = act("text");
        a.Text = std::move(t);
        return a;
    };
    const std::string outsideWH = "desktop: point (1920,1080) is outside the virtual desktop";
    const Case cases[] = {
        {"move inside", move(0, 0), ""},
        {"move at (w-1,h-1)", move(1919, 1079), ""},
        {"move at (w,h)", move(1920, 1080), outsideWH},
        {"move negative", move(-1, 5), "desktop: point (-1,5) is outside the virtual desktop"},
        {"click left", click(5, 5, "left", 1), ""},
        {"click right double", click(5, 5, "right", 2), ""},
        {"click center", click(5, 5, "center", 1), ""},
        {"click middle", click(5, 5, "middle", 1), "desktop: click button must be left, right, or center"},
        {"click Left", click(5, 5, "Left", 1), "desktop: click button must be left, right, or center"},
        {"click point first", click(1920, 1080, "middle", 0), outsideWH},
        {"click zero", click(5, 5, "left", 0), "desktop: click count must be one or two"},
        {"click three", click(5, 5, "left", 3), "desktop: click count must be one or two"},
        {"scroll dy", scroll(5, 5, 0, -3), ""},
        {"scroll dx", scroll(5, 5, 2, 0), ""},
        {"scroll empty", scroll(5, 5, 0, 0), "desktop: scroll delta is empty"},
        {"scroll point first", scroll(1920, 1080, 0, 0), outsideWH},
        {"key", key("a", {}), ""},
        {"key of spaces", key("   ", {"ctrl"}), "desktop: key is required"},
        {"key of white space", key(" \t\n", {}), "desktop: key is required"},
        {"key four modifiers", key("a", {"ctrl", "alt", "shift", "win"}), ""},
        {"key five unknown modifiers", key("a", {"x1", "x2", "x3", "x4", "x5"}),
         "desktop: at most four key modifiers are allowed"},
        {"text 4096 bytes", text(std::string(4096, 'a')), ""},
        {"text 4097 bytes", text(std::string(4097, 'a')), "desktop: text must contain 1..4096 UTF-8 bytes"},
        {"text empty", text(""), "desktop: text must contain 1..4096 UTF-8 bytes"},
        {"text invalid UTF-8 counts bytes", text("\xff\xfe"), ""},
        {"kind empty", act(""), "desktop: unsupported input kind \"\""},
    };
    for (const Case& c : cases) {
        base::Error err = ValidateAction(kScreen, c.action);
        EXPECT_EQ(err.message(), c.want) << c.name;
    }
    InputAction upper = move(5, 5);
    upper.Kind = "Move";
    EXPECT_EQ(ValidateAction(kScreen, upper).message(), "desktop: unsupported input kind \"Move\"");
    EXPECT_EQ(ValidateAction({}, move(0, 0)).message(), "desktop: no displays available");
    EXPECT_EQ(ValidateAction({}, upper).message(), "desktop: no displays available");
}

TEST(DesktopValidatePoint, AnyDisplayHolds) {
    const std::vector<Display> two = {Display{"a", Rect{0, 0, 100, 100}}, Display{"b", Rect{100, -50, 200, 50}}};
    EXPECT_FALSE(validatePoint(150, -50, two));
    EXPECT_FALSE(validatePoint(99, 99, two));
    EXPECT_EQ(validatePoint(150, 50, two).message(), "desktop: point (150,50) is outside the virtual desktop");
    EXPECT_EQ(validatePoint(0, 0, {}).message(), "desktop: point (0,0) is outside the virtual desktop");
}

TEST(DesktopKeys, TableLookup) {
    struct Case {
        const char* name;
        int vk;  // 0: not a named key
        bool extended;
    };
    const Case cases[] = {
        {"enter", 13, false}, {"RETURN", 13, false}, {"Tab", 9, false},      {"space", 32, false},
        {"backspace", 8, false}, {"delete", 46, true}, {"Esc", 27, false},   {"up", 38, true},
        {"down", 40, true},   {"left", 37, true},    {"right", 39, true},    {"home", 36, true},
        {"end", 35, true},    {"PgUp", 33, true},    {"pagedown", 34, true}, {"insert", 45, true},
        {"shift", 16, false}, {"shiftr", 161, false}, {"control", 17, false}, {"ctrlr", 163, true},
        {"altl", 164, false}, {"altr", 165, true},   {"cmd", 91, true},      {"win", 91, true},
        {"rwin", 92, true},   {"capslock", 20, false}, {"printscreen", 44, true}, {"menu", 93, true},
        {"num_lock", 144, true}, {"scroll_lock", 145, false}, {"pause", 19, false},
        {"f1", 112, false},   {"F12", 123, false},   {"f24", 135, false},
        {"f0", 0, false},     {"f25", 0, false},     {"f01", 0, false},      {"a", 0, false},
        {"numlock", 0, false}, {"", 0, false},       {"f", 0, false},
    };
    for (const Case& c : cases) {
        const keyInfo* k = lookupKey(c.name);
        if (c.vk == 0) {
            EXPECT_EQ(k, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(k, nullptr) << c.name;
        EXPECT_EQ(k->vk, c.vk) << c.name;
        EXPECT_EQ(k->extended, c.extended) << c.name;
        EXPECT_NE(k->keysym, 0u) << c.name;
    }
    EXPECT_EQ(lookupKey("f24")->keysym, 0xffd5u);
    EXPECT_EQ(lookupKey("pgdn")->keysym, 0xff56u);  // Next
    // Modifiers: exactly the fifteen names, case-sensitive.
    for (const char* m : {"alt", "altl", "altr", "ctrl", "control", "ctrll", "ctrlr", "shift", "shiftl", "shiftr",
                          "cmd", "cmdl", "cmdr", "win", "rwin"}) {
        EXPECT_NE(lookupModifier(m), nullptr) << m;
    }
    for (const char* m : {"Alt", "CTRL", "super", "meta", "enter", ""}) EXPECT_EQ(lookupModifier(m), nullptr) << m;
    EXPECT_EQ(lookupModifier("cmdr")->vk, 92);
    EXPECT_EQ(lookupModifier("ctrll")->vk, 162);
}

// Swapped buttons trade left and right only (Wine does not swap injected
// input, so this decision is checked here rather than against a window).
TEST(DesktopKeys, PhysicalButtons) {
    const struct {
        const char* button;
        bool swapped;
        const char* physical;
    } cases[] = {
        {"left", false, "left"},     {"left", true, "right"},     {"right", false, "right"},
        {"right", true, "left"},     {"center", true, "center"},  {"center", false, "center"},
        {"middle", false, ""},       {"Left", true, ""},          {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(physicalButton(c.button, c.swapped), c.physical) << c.button << " swapped=" << c.swapped;
    }
}

// A facility that records the calls made to it and answers from a script.
class scriptedFacility final : public facility {
public:
    struct state {
        Rect screen{0, 0, 1920, 1080};
        base::Error displaysErr;
        imaging::Image image;  // empty: an image of the requested size
        base::Error captureErr;
        base::Error clickErr;
        base::Error keyErr;
        base::Error scrollErr;
        base::Error textErr;
        std::optional<point> readback;  // absent: wherever the last move put it
        std::vector<std::string> calls;
        std::vector<Rect> captured;
    };
    explicit scriptedFacility(state* s) : s_(s) {}

    base::Result<Rect> displays() override {
        s_->calls.push_back("displays");
        if (s_->displaysErr) return base::fail(s_->displaysErr);
        return s_->screen;
    }
    base::Result<imaging::Image> capture(const Rect& r) override {
        s_->calls.push_back("capture");
        s_->captured.push_back(r);
        if (s_->captureErr) return base::fail(s_->captureErr);
        if (!s_->image.pixels.empty() || s_->image.width != 0) return s_->image;
        imaging::Image img;
        img.width = r.width();
        img.height = r.height();
        img.pixels.assign(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4, 200);
        return img;
    }
    void move(int x, int y) override {
        s_->calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
        at_ = point{x, y};
    }
    base::Error click(const std::string& button, bool doubleClick) override {
        s_->calls.push_back("click " + button + (doubleClick ? " double" : " single"));
        return s_->clickErr;
    }
    base::Error scroll(int dx, int dy) override {
        s_->calls.push_back("scroll " + std::to_string(dx) + "," + std::to_string(dy));
        return s_->scrollErr;
    }
    base::Error keyTap(const std::string& key, const std::vector<std::string>& modifiers) override {
        std::string call = "key [" + key + "]";
        for (const auto& m : modifiers) call += " " + m;
        s_->calls.push_back(call);
        return s_->keyErr;
    }
    base::Error typeText(const base::Context&, const std::string& text) override {
        s_->calls.push_back("text " + text);
        return s_->textErr;
    }
    point location() override {
        s_->calls.push_back("location");
        return s_->readback ? *s_->readback : at_;
    }

private:
    state* s_;
    point at_;
};

struct scripted {
    scriptedFacility::state s;
    std::unique_ptr<Backend> backend = newWithFacility(std::make_unique<scriptedFacility>(&s));
};

TEST(DesktopBackend, DisplaysIsThePrimaryScreen) {
    scripted t;
    auto displays = t.backend->Displays(base::Context::background());
    ASSERT_TRUE(displays) << displays.error().message();
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0], (Display{"primary", Rect{0, 0, 1920, 1080}, 1.0, true}));

    t.s.displaysErr = base::Error::New("desktop: X display is unavailable: DISPLAY is not set");
    EXPECT_EQ(t.backend->Displays(base::Context::background()).error().message(),
              "desktop: X display is unavailable: DISPLAY is not set");

    t.s.displaysErr = {};
    t.s.screen = Rect{0, 0, 0, 768};
    auto none = t.backend->Displays(base::Context::background());
    ASSERT_FALSE(none);
#ifdef _WIN32
    EXPECT_EQ(none.error().message(), "desktop: Windows display is unavailable");
#else
    EXPECT_EQ(none.error().message().rfind("desktop: X display is unavailable: ", 0), 0u) << none.error().message();
#endif
}

TEST(DesktopBackend, CaptureScalesDownOnlyWhenWider) {
    struct Case {
        const char* name;
        std::optional<Rect> region;
        int maxWidth;
        int wantW, wantH;
    };
    const Case cases[] = {
        {"1920x1080 to 1280", std::nullopt, 1280, 1280, 720},
        {"1000 wide unscaled", Rect{100, 50, 1100, 650}, 1280, 1000, 600},
        {"exactly max width", Rect{0, 0, 1280, 7}, 1280, 1280, 7},
        {"rounds the height down", Rect{0, 0, 1001, 999}, 320, 320, 319},  // 999*320/1001 = 319.36
    };
    for (const Case& c : cases) {
        scripted t;
        CaptureRequest req = okCapture();
        req.Region = c.region;
        req.MaxWidth = c.maxWidth;
        const auto before = base::wallNow();
        auto frame = t.backend->Capture(base::Context::background(), req);
        ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
        EXPECT_EQ(frame->Image.width, c.wantW) << c.name;
        EXPECT_EQ(frame->Image.height, c.wantH) << c.name;
        EXPECT_EQ(frame->Image.pixels.size(), static_cast<std::size_t>(c.wantW * c.wantH * 4)) << c.name;
        EXPECT_EQ(frame->display.ID, "primary") << c.name;
        EXPECT_GE(frame->CapturedAt, before) << c.name;
        ASSERT_EQ(t.s.captured.size(), 1u) << c.name;
        EXPECT_EQ(t.s.captured[0], c.region.value_or(Rect{0, 0, 1920, 1080})) << c.name;
    }
}

TEST(DesktopBackend, CaptureErrors) {
    {
        scripted t;
        t.s.captureErr = base::Error::New("BitBlt failed");
        auto frame = t.backend->Capture(base::Context::background(), okCapture());
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message(), "desktop: capture failed: BitBlt failed");
        EXPECT_TRUE(frame.error().is(frame.error().cause()));
    }
    {
        scripted t;
        t.s.image.width = 0;
        t.s.image.height = 10;
        t.s.image.pixels.assign(4, 0);
        EXPECT_EQ(t.backend->Capture(base::Context::background(), okCapture()).error().message(),
                  "desktop: capture returned an empty image");
    }
    {
        scripted t;
        CaptureRequest req = okCapture();
        req.Format = "gif";
        EXPECT_EQ(t.backend->Capture(base::Context::background(), req).error().message(),
                  "desktop: unsupported capture format \"gif\"");
        EXPECT_EQ(t.s.calls, std::vector<std::string>{"displays"});
    }
}

TEST(DesktopBackend, ActSendsTheActionThenReadsTheCursorBack) {
    struct Case {
        const char* name;
        InputAction action;
        std::vector<std::string> calls;
    };
    InputAction click;
    click.Kind = "click", click.X = 10, click.Y = 20, click.Button = "right", click.Clicks = 2;
    InputAction single = click;
    single.Clicks = 1, single.Button = "center";
    InputAction move;
    move.Kind = "move", move.X = 1919, move.Y = 1079;
    InputAction scroll;
    scroll.Kind = "scroll", scroll.X = 3, scroll.Y = 4, scroll.DeltaX = -1, scroll.DeltaY = 5;
    InputAction key;
    key.Kind = "key", key.Key = " Enter ", key.Modifiers = {"ctrl", "bogus"};
    InputAction text;
    text.Kind = "text", text.Text = "héllo 中";
    const Case cases[] = {
        {"double click", click, {"displays", "move 10,20", "click right double", "location"}},
        {"single click", single, {"displays", "move 10,20", "click center single", "location"}},
        {"move", move, {"displays", "move 1919,1079", "location"}},
        {"scroll", scroll, {"displays", "move 3,4", "scroll -1,5", "location"}},
        {"key untrimmed", key, {"displays", "key [ Enter ] ctrl bogus", "location"}},
        {"text", text, {"displays", "text héllo 中", "location"}},
    };
    for (const Case& c : cases) {
        scripted t;
        const auto before = base::wallNow();
        auto result = t.backend->Act(base::Context::background(), c.action);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message();
        EXPECT_EQ(t.s.calls, c.calls) << c.name;
        EXPECT_GE(result->AcceptedAt, before) << c.name;
    }
    // Key and text actions report where the cursor is without judging it.
    scripted t;
    t.s.readback = facility::point{7, 8};
    auto result = t.backend->Act(base::Context::background(), text);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->CursorX, 7);
    EXPECT_EQ(result->CursorY, 8);
}

TEST(DesktopBackend, ActErrors) {
    InputAction click;
    click.Kind = "click", click.X = 10, click.Y = 20, click.Button = "left", click.Clicks = 1;
    {
        scripted t;
        t.s.readback = facility::point{0, 0};
        auto r = t.backend->Act(base::Context::background(), click);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "desktop: cursor readback is (0,0), expected (10,20); input permission may be missing");
    }
    {
        scripted t;
        t.s.clickErr = base::Error::New("SendInput failed");
        auto r = t.backend->Act(base::Context::background(), click);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "desktop: click failed: SendInput failed");
        EXPECT_EQ(t.s.calls, (std::vector<std::string>{"displays", "move 10,20", "click left single"}));
    }
    {
        scripted t;
        t.s.keyErr = base::Error::New("unknown key \"nokey\"");
        InputAction key;
        key.Kind = "key", key.Key = "nokey";
        auto r = t.backend->Act(base::Context::background(), key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "desktop: key action failed: unknown key \"nokey\"");
    }
    {
        // Refused wheel and text input is the action's error, never "accepted".
        scripted t;
        t.s.scrollErr = base::Error::New("SendInput: Access is denied.");
        InputAction wheel = click;
        wheel.Kind = "scroll", wheel.DeltaY = 3;
        auto r = t.backend->Act(base::Context::background(), wheel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "desktop: scroll failed: SendInput: Access is denied.");
        t.s.textErr = base::Error::New("XTest refused the key event");
        InputAction text;
        text.Kind = "text", text.Text = "abc";
        r = t.backend->Act(base::Context::background(), text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "desktop: text action failed: XTest refused the key event");
    }
    {
        scripted t;
        InputAction outside = click;
        outside.X = 1920;
        EXPECT_EQ(t.backend->Act(base::Context::background(), outside).error().message(),
                  "desktop: point (1920,20) is outside the virtual desktop");
        EXPECT_EQ(t.s.calls, std::vector<std::string>{"displays"});
    }
}

TEST(DesktopBackend, DoneContextStopsBeforeTheFacility) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel();
    InputAction move;
    move.Kind = "move", move.X = 1, move.Y = 1;
    scripted t;
    auto displays = t.backend->Displays(ctx);
    ASSERT_FALSE(displays);
    EXPECT_TRUE(displays.error().is(base::errCanceled()));
    auto frame = t.backend->Capture(ctx, okCapture());
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), "context canceled");
    auto act = t.backend->Act(ctx, move);
    ASSERT_FALSE(act);
    EXPECT_TRUE(act.error().is(base::errCanceled()));
    EXPECT_TRUE(t.s.calls.empty());

    auto [expired, cancel2] = base::withDeadline(base::Context::background(), std::chrono::steady_clock::now());
    ASSERT_TRUE(expired.waitFor(std::chrono::seconds(30)));
    auto late = t.backend->Act(expired, move);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "context deadline exceeded");
    EXPECT_TRUE(t.s.calls.empty());
    cancel2();
}

}  // namespace
}  // namespace vantral::desktop
