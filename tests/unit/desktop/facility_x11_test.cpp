// The X11 desktop backend against a real X server: each suite starts its own
// Xvfb (on a display number the server picks itself, -displayfd), paints and
// watches its own windows, and records the server's view of the keyboard
// with the RECORD extension.
#include <gtest/gtest.h>

#include "base/context.h"
#include "desktop/backend.h"
#include "desktop/facility.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantral::desktop {
namespace {

using namespace std::chrono_literals;
// Bounds every waiting loop in this file: reading Xvfb's display number, pump and
// keyRecorder::pumpUntil. A loop that hits it returns what it has, and the caller's assertions
// then fail.
constexpr auto kWait = 60s;  // generous: the machine may be loaded

// Walks PATH entry by entry and checks each directory for an executable Xvfb. When PATH is unset
// it checks "/usr/bin:/bin". For "/a:/b" the loop tries "/a/Xvfb", then "/b/Xvfb", then stops at
// start 6 > 5. An empty entry, such as after a trailing colon, checks "/Xvfb".
bool xvfbInstalled() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // find returns npos for the last entry, and min clamps it to the string's end so substr
        // takes the rest.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// An Xvfb of its own, 1024x768x24 with a black root, ended with the object.
class xvfb {
public:
    // Forks and execs Xvfb with -displayfd naming the pipe's write end, then reads the number Xvfb
    // writes there. display_ stays empty if the pipe fails, if the exec fails (the pipe just
    // closes), or if kWait passes. Callers test display().empty() for all of these.
    explicit xvfb(std::vector<std::string> extra = {}) {
        int fds[2];
        // pid_ stays -1 and display_ stays empty, so stop() has nothing to do.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Xvfb gets SIGTERM if the test process dies, and the setting is kept across the exec
            // below, so a crashed run does not leave a server behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            // Stdout and stderr go to /dev/null so Xvfb's log stays out of the test output.
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            // -displayfd lets the server pick a free display and report it. -br gives the black
            // root that the capture checks expect outside windows. -noreset keeps the server from
            // resetting when its last client disconnects, because tests open and close connections
            // freely.
            std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                             "1024x768x24", "-nolisten", "tcp", "-br", "-noreset"};
            // For example, {"-extension", "MIT-SHM"} starts a server with that extension disabled.
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            // data() gives the non-const char* that execvp needs, pointing into args, which lives
            // until the exec.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // execvp searches PATH, the same search xvfbInstalled does. On failure _exit leaves
            // without running the parent's atexit handlers or destructors in the child.
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        // The parent's copy of the write end is closed so that, once the child exits without
        // writing, read returns 0 and the loop ends instead of waiting out kWait.
        close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // Collects bytes until a newline. For example, '1', '2', '\n' gives display ":12".
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            // A 200 ms poll lets the deadline be rechecked. A timeout or poll error just loops.
            if (poll(&p, 1, 200) <= 0) continue;
            char c = 0;
            // EOF (the child exited without reporting) or a read error leaves display_ empty.
            if (read(fds[0], &c, 1) != 1) break;
            if (c == '\n') {
                display_ = ":" + number;
                break;
            }
            number += c;
        }
        close(fds[0]);
    }
    ~xvfb() { stop(); }
    xvfb(const xvfb&) = delete;
    xvfb& operator=(const xvfb&) = delete;

    const std::string& display() const { return display_; }
    // Safe to call twice: pid_ becomes -1 after the child is reaped, so the destructor does
    // nothing after an explicit stop(). waitpid reaps the child so no zombie is left.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // -1 means there is no child to stop: pipe or fork failed, or the server was already stopped.
    pid_t pid_ = -1;
    // ":" followed by the number Xvfb reported; empty when it reported none.
    std::string display_;
};

// Reads events of one connection until `done` says so or the wait runs out.
bool pump(::Display* dpy, const std::function<bool(const XEvent&)>& done) {
    // First drains the events Xlib already has queued, then waits up to 100 ms on the connection's
    // socket for more. Each event handed to done is consumed even when done returns false, so
    // later calls do not see it again.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            // Refreshes Xlib's cached keymap so that later XLookupKeysym and XLookupString calls
            // on this connection resolve keycodes the backend remapped.
            if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
            if (done(e)) return true;
        }
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        // The poll result is not needed. A timeout only loops back to the deadline check, and
        // XPending then picks up whatever arrived.
        poll(&p, 1, 100);
    }
    return false;
}

// A mapped, painted top-level window watched through its own connection.
class testWindow {
public:
    // Opens a connection of its own, creates the window, maps it on top and waits for its first
    // Expose. A failure at any step shows as ready() false.
    testWindow(const std::string& display, Rect r, unsigned long pixel, long events) {
        dpy_ = XOpenDisplay(display.c_str());
        // With no connection, ready() is false and the destructor skips cleanup.
        if (dpy_ == nullptr) return;
        XSetWindowAttributes a{};
        a.background_pixel = pixel;
        // Override-redirect keeps any window manager from moving or reparenting the window, so it
        // sits exactly at r for the pixel checks.
        a.override_redirect = True;
        // StructureNotify and Exposure are always added, so the constructor can wait for Expose
        // whatever mask the caller passes. A caller passing 0 gets only these two.
        a.event_mask = events | StructureNotifyMask | ExposureMask;
        // Rect gives corners, so Rect{100, 80, 300, 230} makes a 200x150 window with its top-left
        // at (100, 80).
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), r.minX, r.minY, static_cast<unsigned>(r.width()),
                             static_cast<unsigned>(r.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
        // Raising puts the window above every sibling, so windows left by earlier steps do not
        // cover it.
        XMapRaised(dpy_, win_);
        // Expose means the server has painted the background, so a capture made after this sees
        // the colour. mapped_ stays false if no Expose comes within kWait.
        mapped_ = pump(dpy_, [](const XEvent& e) { return e.type == Expose; });
        XSync(dpy_, False);
    }
    ~testWindow() {
        if (dpy_ == nullptr) return;
        XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
    }
    testWindow(const testWindow&) = delete;
    testWindow& operator=(const testWindow&) = delete;

    // Both the connection and the first Expose are required before tests draw conclusions from the
    // window.
    bool ready() const { return dpy_ != nullptr && mapped_; }
    ::Display* dpy() const { return dpy_; }
    Window win() const { return win_; }
    // Key events from the backend go to the focused window. XSync makes sure the server has
    // applied the focus before the next action is sent.
    void focus() {
        XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
    }
    // The next `n` events of `type`, in order (fewer when the wait runs out).
    std::vector<XEvent> take(int type, std::size_t n, const std::function<bool(const XEvent&)>& keep = nullptr) {
        std::vector<XEvent> got;
        // Returns at once for zero, since pump would otherwise wait for an event that no count
        // satisfies.
        if (n == 0) return got;
        pump(dpy_, [&](const XEvent& e) {
            // Events of other types, or rejected by keep, are consumed and dropped.
            if (e.type == type && (!keep || keep(e))) got.push_back(e);
            return got.size() >= n;
        });
        return got;
    }

private:
    ::Display* dpy_ = nullptr;
    Window win_ = 0;
    bool mapped_ = false;
};

// Resolves the keycode at level 0 with this connection's cached mapping and asks whether it is
// Shift, Control, Alt or another modifier. Tests use it to skip the modifier presses around a key.
// The copy exists because XLookupKeysym takes a non-const pointer.
bool isModifierKeyEvent(const XEvent& e) {
    XKeyEvent k = e.xkey;
    const KeySym ks = XLookupKeysym(&k, 0);
    return IsModifierKey(ks);
}

// One Xvfb serves the whole suite. Each test gets a fresh backend made after DISPLAY points at
// that server.
class DesktopX11 : public ::testing::Test {
protected:
    // Without Xvfb, server_ stays null and SetUp skips each test before dereferencing it. If Xvfb
    // fails to report a display, SetUp's assertion fails every test.
    static void SetUpTestSuite() {
        if (!xvfbInstalled()) return;
        server_ = new xvfb();
        if (!server_->display().empty()) setenv("DISPLAY", server_->display().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the server_ dereference below is never reached with a
        // null server_.
        if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        // Set again for every test because CaptureWithoutSharedMemory points DISPLAY at its own
        // server, which is stopped when that test ends.
        setenv("DISPLAY", server_->display().c_str(), 1);
        backend_ = New();
    }
    base::Result<ActionResult> act(InputAction a) { return backend_->Act(base::Context::background(), a); }
    // Only Kind and the position are set; every other field keeps its default.
    static InputAction pointer(const char* kind, int x, int y) {
        InputAction a;
        a.Kind = kind;
        a.X = x;
        a.Y = y;
        return a;
    }

    // Shared by all DesktopX11 tests in the process: created in SetUpTestSuite, deleted in
    // TearDownTestSuite.
    static inline xvfb* server_ = nullptr;
    std::unique_ptr<Backend> backend_;
};

// The single display must match the 1024x768 screen the xvfb class requests, at scale 1.0, with
// its last field true.
TEST_F(DesktopX11, DisplaysIsTheScreen) {
    auto displays = backend_->Displays(base::Context::background());
    ASSERT_TRUE(displays) << displays.error().message();
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0], (Display{"primary", Rect{0, 0, 1024, 768}, 1.0, true}));
}

// Used against two servers. server only labels failure messages, and the window opens on whatever
// DISPLAY names, so the caller must set DISPLAY first.
void expectCapture(Backend& backend, const char* server) {
    testWindow window(std::getenv("DISPLAY"), Rect{100, 80, 300, 230}, 0x3366cc, 0);
    ASSERT_TRUE(window.ready()) << server;
    CaptureRequest req;
    req.DisplayID = "primary";
    req.Format = "png";
    // 2560 is wider than the region, so the capture keeps its native size.
    req.MaxWidth = 2560;
    req.Region = Rect{90, 70, 310, 240};  // the window and a 10-pixel black rim
    auto frame = backend.Capture(base::Context::background(), req);
    ASSERT_TRUE(frame) << server << ": " << frame.error().message();
    const imaging::Image& img = frame->Image;
    // Region 90..310 by 70..240 gives 220 by 170 pixels.
    ASSERT_EQ(img.width, 220) << server;
    ASSERT_EQ(img.height, 170) << server;
    ASSERT_EQ(img.pixels.size(), 220u * 170u * 4u) << server;
    int wrong = 0;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            // The window's 100..299 by 80..229 minus the region's origin (90, 70) is x 10..209 and
            // y 10..159.
            const bool inside = x >= 10 && x < 210 && y >= 10 && y < 160;
            const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * 220 + static_cast<std::size_t>(x)) * 4];
            // Pixels are compared as R, G, B, A bytes: 0x3366cc inside the window, black in the
            // rim, and opaque everywhere.
            const std::uint8_t want[4] = {static_cast<std::uint8_t>(inside ? 0x33 : 0),
                                          static_cast<std::uint8_t>(inside ? 0x66 : 0),
                                          static_cast<std::uint8_t>(inside ? 0xcc : 0), 255};
            // Every mismatch is counted, but only the first three are reported one by one.
            if (std::memcmp(p, want, 4) != 0 && wrong++ < 3) {
                ADD_FAILURE() << server << ": pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1])
                              << "," << int(p[2]) << "," << int(p[3]);
            }
        }
    }
    EXPECT_EQ(wrong, 0) << server;

    // The whole screen, scaled to 512 wide.
    req.Region.reset();
    // 1024x768 scaled to 512 wide halves both sides, giving 512x384.
    req.MaxWidth = 512;
    frame = backend.Capture(base::Context::background(), req);
    ASSERT_TRUE(frame) << server << ": " << frame.error().message();
    EXPECT_EQ(frame->Image.width, 512) << server;
    EXPECT_EQ(frame->Image.height, 384) << server;
    // Row 77, column 100 of the half-size image is screen point (200, 154), which lies inside the
    // window's 100..299 by 80..229.
    const std::uint8_t* mid = &frame->Image.pixels[(static_cast<std::size_t>(77) * 512 + 100) * 4];  // (200,154)
    EXPECT_EQ(mid[2], 0xcc) << server;
}

// The suite's server runs with no extra arguments; the label only tags failure messages.
TEST_F(DesktopX11, CaptureReadsThePaintedPixels) { expectCapture(*backend_, "MIT-SHM"); }

TEST_F(DesktopX11, CaptureWithoutSharedMemory) {
    // A second server with MIT-SHM disabled, stopped when plain goes out of scope at the end of
    // the test.
    xvfb plain({"-extension", "MIT-SHM"});
    ASSERT_FALSE(plain.display().empty());
    // DISPLAY is set before New() and before expectCapture, which opens its window on
    // getenv("DISPLAY"), so the backend and the window share this server.
    setenv("DISPLAY", plain.display().c_str(), 1);
    auto backend = New();
    expectCapture(*backend, "XGetImage");
}

// Captures in a row, of one size (the shared segment kept) and of others (a new
// one): each sees the screen as it is at that moment, at its own place.
TEST_F(DesktopX11, CapturesInARowSeeTheScreenAsItIsNow) {
    // Each row sets the window's colour, the region to capture, the pixel to check, its expected
    // colour, and whether every pixel must match.
    struct Step {
        unsigned long window;  // the colour of the window at (100,100)-(300,300); 0: none
        std::optional<Rect> region;
        int x, y;  // a pixel to look at, in the captured image
        std::uint32_t want;
        bool uniform;  // every pixel has that colour
    } steps[] = {
        {0xcc3322, Rect{150, 150, 250, 250}, 0, 0, 0xcc3322, true},
        {0x2233cc, Rect{150, 150, 250, 250}, 0, 0, 0x2233cc, true},  // same size: the kept segment
        {0x2233cc, Rect{0, 0, 100, 100}, 0, 0, 0x000000, true},      // same size, another place
        {0x2233cc, std::nullopt, 200, 200, 0x2233cc, false},          // the whole screen: a new one
        {0x2233cc, std::nullopt, 50, 50, 0x000000, false},
        {0x33aa44, Rect{150, 150, 250, 250}, 0, 0, 0x33aa44, true},  // and back
    };
    // Held in an optional so it can be destroyed and rebuilt. reset() runs before emplace, so two
    // windows never overlap.
    std::optional<testWindow> window;
    unsigned long shown = 0;
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // Rebuilt only when the colour changes: steps 2 to 5 all use step 2's window.
        if (s.window != shown) {
            window.reset();
            window.emplace(server_->display(), Rect{100, 100, 300, 300}, s.window, 0);
            ASSERT_TRUE(window->ready());
            shown = s.window;
        }
        CaptureRequest req;
        req.DisplayID = "primary";
        req.Format = "png";
        // 1024 equals the screen width, so whole-screen steps are unscaled. Point (200, 200) is
        // screen (200, 200), inside the window; (50, 50) is outside it and black.
        req.MaxWidth = 1024;
        req.Region = s.region;
        auto frame = backend_->Capture(base::Context::background(), req);
        ASSERT_TRUE(frame) << frame.error().message();
        const imaging::Image& img = frame->Image;
        // A step without a region captures the whole 1024x768 screen.
        const Rect want = s.region.value_or(Rect{0, 0, 1024, 768});
        ASSERT_EQ(img.width, want.width());
        ASSERT_EQ(img.height, want.height());
        // Splits 0xRRGGBB into bytes. For example, 0xcc3322 gives cc, 33, 22, then 255 for alpha.
        const std::uint8_t colour[4] = {std::uint8_t(s.want >> 16), std::uint8_t(s.want >> 8), std::uint8_t(s.want),
                                        255};
        const auto pixel = [&](int x, int y) {
            return &img.pixels[(std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 4];
        };
        int wrong = 0;
        for (int y = 0; y < img.height; ++y) {
            for (int x = 0; x < img.width; ++x) {
                // Non-uniform steps check only the pixel (s.x, s.y).
                if (!s.uniform && (x != s.x || y != s.y)) continue;
                const std::uint8_t* p = pixel(x, y);
                if (std::memcmp(p, colour, 4) != 0 && wrong++ < 3) {
                    ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
                                  << int(p[2]) << "," << int(p[3]);
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(DesktopX11, PointerActionsArriveAndReadBack) {
    // Rect{200, 200, 600, 500} covers x 200..599 and y 200..499, so the center click at (599, 499)
    // hits its last pixel.
    testWindow window(server_->display(), Rect{200, 200, 600, 500}, 0x00ff00, ButtonPressMask);
    ASSERT_TRUE(window.ready());

    // (700, 600) lies outside the window, so this move produces no ButtonPress. The result reports
    // the cursor where it was sent.
    auto moved = act(pointer("move", 700, 600));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->CursorX, 700);
    EXPECT_EQ(moved->CursorY, 600);

    struct Case {
        const char* name;
        InputAction action;
        std::vector<unsigned> buttons;  // ButtonPress events expected in the window
    };
    auto click = [](int x, int y, const char* button, int clicks) {
        InputAction a = pointer("click", x, y);
        a.Button = button;
        a.Clicks = clicks;
        return a;
    };
    auto scroll = [](int x, int y, int dx, int dy) {
        InputAction a = pointer("scroll", x, y);
        a.DeltaX = dx;
        a.DeltaY = dy;
        return a;
    };
    // X's button numbers: 1 left, 2 middle, 3 right, 4 and 5 wheel up and down, 6 and 7 wheel left
    // and right. Each scroll unit is one press. With dx 1 and dy 1 the expected order is 5 then 7,
    // vertical first.
    const Case cases[] = {
        {"left click", click(250, 260, "left", 1), {1}},
        {"right click", click(300, 210, "right", 1), {3}},
        {"center click", click(599, 499, "center", 1), {2}},
        {"double click", click(400, 300, "left", 2), {1, 1}},
        {"scroll down 2", scroll(410, 310, 0, 2), {5, 5}},
        {"scroll up 1", scroll(410, 310, 0, -1), {4}},
        {"scroll down then right", scroll(420, 320, 1, 1), {5, 7}},
        {"scroll left", scroll(420, 320, -2, 0), {6, 6}},
    };
    for (const Case& c : cases) {
        auto result = act(c.action);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message();
        EXPECT_EQ(result->CursorX, c.action.X) << c.name;
        EXPECT_EQ(result->CursorY, c.action.Y) << c.name;
        // Waits for exactly as many presses as expected. Extra presses from this case would stay
        // queued and be taken by the next case.
        std::vector<XEvent> got = window.take(ButtonPress, c.buttons.size());
        std::vector<unsigned> buttons;
        for (const XEvent& e : got) {
            buttons.push_back(e.xbutton.button);
            // The root coordinates are screen positions, so every press must arrive at the point
            // the action named.
            EXPECT_EQ(e.xbutton.x_root, c.action.X) << c.name;
            EXPECT_EQ(e.xbutton.y_root, c.action.Y) << c.name;
        }
        EXPECT_EQ(buttons, c.buttons) << c.name;
    }
}

TEST_F(DesktopX11, KeyTapsArriveWithTheirKeysyms) {
    testWindow window(server_->display(), Rect{0, 0, 300, 300}, 0xffffff, KeyPressMask);
    ASSERT_TRUE(window.ready());
    ASSERT_TRUE(act(pointer("move", 150, 150)));
    window.focus();

    struct Case {
        const char* key;
        std::vector<std::string> modifiers;
        KeySym want;          // the key's keysym with the event's modifiers applied
        unsigned int state;   // modifier bits the event must carry
    };
    // "A" without modifiers expects ShiftMask, so the backend must add Shift itself. "7" with
    // shift expects the shifted keysym. In "shiftr" plus "unknown", the unrecognised modifier name
    // is not an error.
    const Case cases[] = {
        {"a", {}, XK_a, 0},
        {"A", {}, XK_A, ShiftMask},
        {"7", {"shift"}, XK_ampersand, ShiftMask},
        {"Enter", {}, XK_Return, 0},
        {"pgup", {}, XK_Prior, 0},
        {"F5", {}, XK_F5, 0},
        {"space", {}, XK_space, 0},
        {"x", {"ctrl", "alt"}, XK_x, ControlMask | Mod1Mask},
        {"left", {"shiftr", "unknown"}, XK_Left, ShiftMask},
    };
    for (const Case& c : cases) {
        InputAction a;
        a.Kind = "key";
        a.Key = c.key;
        a.Modifiers = c.modifiers;
        auto result = act(a);
        ASSERT_TRUE(result) << c.key << ": " << result.error().message();
        // keep skips the modifier presses, so the first press kept is the tapped key itself.
        std::vector<XEvent> got = window.take(KeyPress, 1, [](const XEvent& e) { return !isModifierKeyEvent(e); });
        ASSERT_EQ(got.size(), 1u) << c.key;
        XKeyEvent k = got[0].xkey;
        KeySym ks = NoSymbol;
        char text[16];
        // Unlike XLookupKeysym at level 0, XLookupString applies the event's state, so "7" held
        // with Shift resolves to ampersand.
        XLookupString(&k, text, sizeof text, &ks, nullptr);
        EXPECT_EQ(ks, c.want) << c.key << ": got " << (XKeysymToString(ks) ? XKeysymToString(ks) : "?");
        // Only Shift, Control and Mod1 are compared; any other state bits are masked off.
        EXPECT_EQ(k.state & (ShiftMask | ControlMask | Mod1Mask), c.state) << c.key;
    }

    // The unknown key must fail with this exact message, and no event is awaited.
    InputAction unknown;
    unknown.Kind = "key";
    unknown.Key = "nosuchkey";
    auto result = act(unknown);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "desktop: key action failed: unknown key \"nosuchkey\"");
}

// The server's view of typing: the keyboard mapping requests and the key
// events, in the order the server processed them (RECORD).
class keyRecorder {
public:
    // Uses two connections: ctrl_ creates the context and reads the mapping, while data_ carries
    // the recorded stream. The mapping is saved before recording starts. Then
    // ChangeKeyboardMapping requests from every client and all key presses and releases are
    // recorded.
    explicit keyRecorder(const std::string& display) {
        ctrl_ = XOpenDisplay(display.c_str());
        data_ = XOpenDisplay(display.c_str());
        if (ctrl_ == nullptr || data_ == nullptr) return;
        XDisplayKeycodes(ctrl_, &min_, &max_);
        // current_ starts as this snapshot, and take() applies each recorded mapping change, so
        // each press resolves with the mapping in force at that moment.
        initial_ = mapping();
        current_ = initial_;
        XRecordRange* range = XRecordAllocRange();
        range->core_requests.first = X_ChangeKeyboardMapping;
        range->core_requests.last = X_ChangeKeyboardMapping;
        range->device_events.first = KeyPress;
        range->device_events.last = KeyRelease;
        XRecordClientSpec all = XRecordAllClients;
        context_ = XRecordCreateContext(ctrl_, 0, &all, 1, &range, 1);
        XFree(range);
        XSync(ctrl_, False);
        // The async enable returns at once. intercept then runs inside XRecordProcessReplies with
        // this as its closure, so the object must stay where it is, which is why copying is
        // deleted.
        ok_ = context_ != 0 && XRecordEnableContextAsync(data_, context_, &keyRecorder::intercept,
                                                          reinterpret_cast<XPointer>(this));
        // The context is live once its start-of-data reply has come.
        ok_ = ok_ && pumpUntil([&] { return started_; });
    }
    // Disables the context through ctrl_, waits on data_ for end-of-data, and only then frees the
    // context and closes both connections.
    ~keyRecorder() {
        if (context_ != 0) {
            XRecordDisableContext(ctrl_, context_);
            XSync(ctrl_, False);
            pumpUntil([&] { return ended_; });
            XRecordFreeContext(ctrl_, context_);
        }
        if (data_ != nullptr) XCloseDisplay(data_);
        if (ctrl_ != nullptr) XCloseDisplay(ctrl_);
    }
    keyRecorder(const keyRecorder&) = delete;
    keyRecorder& operator=(const keyRecorder&) = delete;

    bool ok() const { return ok_; }

    // The current mapping, keysyms_per_keycode entries a keycode.
    std::vector<std::vector<KeySym>> mapping() {
        int per = 0;
        // Xlib returns per keysyms for each keycode in one flat array. With min_ 8 and per 4,
        // keycode 10's row is entries 8..11.
        KeySym* syms = XGetKeyboardMapping(ctrl_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per);
        std::vector<std::vector<KeySym>> out;
        for (int kc = min_; kc <= max_; ++kc) {
            out.emplace_back(syms + static_cast<std::ptrdiff_t>((kc - min_) * per),
                             syms + static_cast<std::ptrdiff_t>((kc - min_ + 1) * per));
        }
        // The array is freed once every row has been copied out.
        XFree(syms);
        return out;
    }
    const std::vector<std::vector<KeySym>>& initial() const { return initial_; }

    // The keysyms typed (non-modifier key presses, resolved with the mapping
    // and the Shift state of their moment), once `n` have come.
    std::vector<KeySym> typed(std::size_t n) {
        // Waits for at least n keysyms or for kWait, then returns everything recorded so far,
        // which may be fewer or more than n.
        pumpUntil([&] { return typed_.size() >= n; });
        return typed_;
    }
    // Parallel to typed_: the keycode behind each recorded keysym.
    std::vector<KeyCode> codes() const { return codes_; }

private:
    template <class F>
    bool pumpUntil(F done) {
        // Checks done before reading and again after each batch of replies, then waits up to 100
        // ms on data_'s socket.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            XRecordProcessReplies(data_);
            if (done()) break;
            pollfd p{ConnectionNumber(data_), POLLIN, 0};
            poll(&p, 1, 100);
        }
        return done();
    }

    // Each data block is freed right after take() returns, so take() must not keep pointers into
    // it.
    static void intercept(XPointer self, XRecordInterceptData* d) {
        reinterpret_cast<keyRecorder*>(self)->take(d);
        XRecordFreeData(d);
    }

    void take(const XRecordInterceptData* d) {
        if (d->category == XRecordStartOfData) started_ = true;
        if (d->category == XRecordEndOfData) ended_ = true;
        // Start- and end-of-data blocks carry no bytes, so they only set the flags above.
        if (d->data == nullptr || d->data_len == 0) return;
        const unsigned char* p = d->data;
        // The X protocol lays this request out as: byte 1 the keycode count, byte 4 the first
        // keycode, byte 5 the keysyms per keycode, and 32-bit keysyms from byte 8.
        if (d->category == XRecordFromClient && p[0] == X_ChangeKeyboardMapping) {
            const int count = p[1], first = p[4], per = p[5];
            for (int i = 0; i < count; ++i) {
                // at() throws if a recorded keycode falls outside min_..max_.
                auto& row = current_.at(static_cast<std::size_t>(first + i - min_));
                // At least two entries, so index 1 exists for the Shift lookup. A request with one
                // keysym per keycode, say x, gives the row {x, NoSymbol}, and a shifted press then
                // still records x.
                row.assign(static_cast<std::size_t>(std::max(per, 2)), NoSymbol);
                for (int level = 0; level < per; ++level) {
                    std::uint32_t ks = 0;
                    // memcpy reads each 4-byte keysym without relying on its alignment in the
                    // buffer.
                    std::memcpy(&ks, p + 8 + 4 * (i * per + level), 4);
                    row[static_cast<std::size_t>(level)] = ks;
                }
            }
        } else if (d->category == XRecordFromServer && (p[0] & 0x7f) == KeyPress) {
            // Byte 1 of a key event is its keycode.
            const KeyCode kc = p[1];
            const auto& row = current_.at(static_cast<std::size_t>(kc - min_));
            if (row.empty()) return;
            // Shift presses are counted rather than recorded as typed. The count allows both Shift
            // keys to be held at once.
            if (row[0] == XK_Shift_L || row[0] == XK_Shift_R) {
                ++shift_;
                return;
            }
            // Other modifiers are neither recorded nor used to choose a keysym.
            if (IsModifierKey(row[0])) return;
            KeySym ks = row[0];
            // With Shift held, level 1 wins when present. For a row {a, A}, a shifted press
            // records A.
            if (shift_ > 0 && row.size() > 1 && row[1] != NoSymbol) ks = row[1];
            typed_.push_back(ks);
            codes_.push_back(kc);
        } else if (d->category == XRecordFromServer && (p[0] & 0x7f) == KeyRelease) {
            const auto& row = current_.at(static_cast<std::size_t>(p[1] - min_));
            // Only decremented while positive, so a Shift release whose press came before
            // recording began cannot drive the count below zero.
            if (!row.empty() && (row[0] == XK_Shift_L || row[0] == XK_Shift_R) && shift_ > 0) --shift_;
        }
    }

    ::Display* ctrl_ = nullptr;
    ::Display* data_ = nullptr;
    XRecordContext context_ = 0;
    int min_ = 8, max_ = 255;
    bool ok_ = false, started_ = false, ended_ = false;
    std::vector<std::vector<KeySym>> initial_;
    std::vector<std::vector<KeySym>> current_;  // the mapping as the recorded requests change it
    // Number of Shift keys held down, as seen in the recorded stream.
    int shift_ = 0;
    std::vector<KeySym> typed_;
    std::vector<KeyCode> codes_;
};

TEST_F(DesktopX11, TextAndCharactersOffTheKeymapAreTyped) {
    testWindow window(server_->display(), Rect{0, 0, 300, 300}, 0xffffff, KeyPressMask);
    ASSERT_TRUE(window.ready());
    ASSERT_TRUE(act(pointer("move", 100, 100)));
    window.focus();

    struct Case {
        const char* name;
        InputAction action;
        std::vector<KeySym> want;
    };
    auto text = [](const char* t) {
        InputAction a;
        a.Kind = "text";
        a.Text = t;
        return a;
    };
    InputAction eacute;
    eacute.Kind = "key";
    eacute.Key = "é";
    // "\r\n" must give a single Return, a lone "\n" also gives Return, and "\t" gives Tab.
    const Case cases[] = {
        {"ascii with shift", text("Hi, X!"), {XK_H, XK_i, XK_comma, XK_space, XK_X, XK_exclam}},
        {"off the keymap", text("é中a中\t€"), {XK_eacute, 0x1004e2d, XK_a, 0x1004e2d, XK_Tab, 0x10020ac}},
        {"line ends", text("a\r\nb\nc"), {XK_a, XK_Return, XK_b, XK_Return, XK_c}},
        {"one-character key off the keymap", eacute, {XK_eacute}},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case, so typed() and codes() cover only this case, and
        // initial() is the keymap just before the action.
        keyRecorder rec(server_->display());
        ASSERT_TRUE(rec.ok()) << "RECORD is not available";
        auto result = act(c.action);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message();
        // Exact equality means extra keysyms fail the check as surely as missing ones.
        EXPECT_EQ(rec.typed(c.want.size()), c.want) << c.name;
        // The same keys reached the focused window, in order.
        std::vector<XEvent> got =
            window.take(KeyPress, c.want.size(), [](const XEvent& e) { return !isModifierKeyEvent(e); });
        std::vector<KeyCode> codes;
        for (const XEvent& e : got) codes.push_back(static_cast<KeyCode>(e.xkey.keycode));
        EXPECT_EQ(codes, rec.codes()) << c.name;
        // The keymap is as it was.
        const auto now = rec.mapping();
        ASSERT_EQ(now.size(), rec.initial().size()) << c.name;
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < now.size(); ++i) {
            // Indices count from the lowest keycode, not keycode numbers.
            if (now[i] != rec.initial()[i]) changed.push_back(i);
        }
        EXPECT_TRUE(changed.empty()) << c.name << ": " << changed.size() << " keycodes still remapped";
    }
}

TEST_F(DesktopX11, TypingStopsOnceTheRequestIsDone) {
    // A cancelled request types nothing more: the next key seen is the next
    // request's.
    std::unique_ptr<facility> f = newPlatformFacility();
    keyRecorder rec(server_->display());
    ASSERT_TRUE(rec.ok()) << "RECORD is not available";
    // Cancelling before the call means typeText starts with an already-cancelled context.
    auto [done, cancel] = base::withCancel(base::Context::background());
    cancel();
    // base::Error tests true when it holds an error, as both assertions here rely on.
    base::Error err = f->typeText(done, "abc");
    ASSERT_TRUE(err);
    // The context's own error comes back unchanged.
    EXPECT_EQ(err.message(), done.err().message());
    ASSERT_FALSE(f->typeText(base::Context::background(), "d"));
    // typed(1) returns everything recorded, so exactly {d} means no key of "abc" reached the
    // server before it.
    EXPECT_EQ(rec.typed(1), std::vector<KeySym>{XK_d});
}

// Typed text is the operator's text whatever the keyboard's locked state:
// Caps Lock on, a second layout group active, or both (on a server of its
// own, whose keymap gets a second group).
TEST(DesktopX11Keyboard, TypedTextIgnoresCapsLockAndTheActiveGroup) {
    // Outside the fixture, with a server of its own, so the second layout group never reaches the
    // suite's shared server.
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    // Two layouts give the keymap a second group. A non-zero exit from setxkbmap fails the test.
    const std::string layouts = "setxkbmap -display " + server.display() + " -layout us,ru";
    ASSERT_EQ(std::system(layouts.c_str()), 0) << layouts;
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before != nullptr ? before : "";
    setenv("DISPLAY", server.display().c_str(), 1);
    std::unique_ptr<Backend> backend = New();
    ::Display* control = XOpenDisplay(server.display().c_str());
    ASSERT_NE(control, nullptr);
    testWindow window(server.display(), Rect{0, 0, 300, 300}, 0xffffff, KeyPressMask);
    ASSERT_TRUE(window.ready());
    window.focus();

    const struct {
        const char* name;
        unsigned lockedMods;
        unsigned group;
    } cases[] = {{"caps lock", LockMask, 0}, {"second group", 0, 1}, {"both", LockMask, 1}, {"neither", 0, 0}};
    const std::string text = "Hello, World 42";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets Lock's locked state to lockedMods and the locked group to group. XSync makes the
        // server apply both before the backend types.
        XkbLockModifiers(control, XkbUseCoreKbd, LockMask, c.lockedMods);
        XkbLockGroup(control, XkbUseCoreKbd, c.group);
        XSync(control, False);
        InputAction a;
        a.Kind = "text";
        a.Text = text;
        auto result = backend->Act(base::Context::background(), a);
        ASSERT_TRUE(result) << result.error().message();
        // What the focused window reads from its key events.
        std::string got;
        // One kept press per character: 15 for this text, counting the space and comma.
        for (XEvent& e : window.take(KeyPress, text.size(), [](const XEvent& e) { return !isModifierKeyEvent(e); })) {
            char buf[16] = {};
            KeySym ks = NoSymbol;
            // XLookupString applies the event's state, Lock and group included, so got is what an
            // ordinary client would read. A negative count appends nothing.
            const int n = XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
            got.append(buf, static_cast<std::size_t>(std::max(n, 0)));
        }
        EXPECT_EQ(got, text);
        // The user's state is back as it was.
        XkbStateRec state{};
        ASSERT_EQ(XkbGetState(control, XkbUseCoreKbd, &state), Success);
        // The locked state after typing must equal what was set, so anything the backend changed
        // was restored.
        EXPECT_EQ(state.locked_mods & LockMask, c.lockedMods);
        EXPECT_EQ(state.locked_group, c.group);
    }
    XCloseDisplay(control);
    // The backend goes while its server still runs. The window and then the server end at scope
    // exit, in reverse order of declaration.
    backend.reset();
    if (saved.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", saved.c_str(), 1);
}

// Checks that the backend returns errors, not crashes, with no DISPLAY, with a display that has no
// server, and after its server goes away, and that it then works with a new server.
TEST(DesktopX11Unavailable, ClearErrorsWithoutACrash) {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    const char* saved = std::getenv("DISPLAY");
    const std::string restore = saved ? saved : "";
    InputAction move;
    move.Kind = "move";
    move.X = 1;
    move.Y = 1;

    // With DISPLAY unset, Displays and Act both report the same exact message.
    unsetenv("DISPLAY");
    auto backend = New();
    auto displays = backend->Displays(base::Context::background());
    ASSERT_FALSE(displays);
    EXPECT_EQ(displays.error().message(), "desktop: X display is unavailable: DISPLAY is not set");
    EXPECT_EQ(backend->Act(base::Context::background(), move).error().message(),
              "desktop: X display is unavailable: DISPLAY is not set");

    // The test expects no server on this display; the message quotes the name as given.
    setenv("DISPLAY", ":59999", 1);
    displays = backend->Displays(base::Context::background());
    ASSERT_FALSE(displays);
    EXPECT_EQ(displays.error().message(), "desktop: X display is unavailable: cannot open display \":59999\"");

    // A server that goes away under an open connection, and a new one.
    {
        // The same backend object, made while DISPLAY was unset, must act once DISPLAY names a
        // live server.
        xvfb server;
        ASSERT_FALSE(server.display().empty());
        setenv("DISPLAY", server.display().c_str(), 1);
        auto result = backend->Act(base::Context::background(), move);
        ASSERT_TRUE(result) << result.error().message();
        // The server is killed while the backend holds a connection to it. rfind at 0 checks only
        // the message's prefix, since its tail may vary.
        server.stop();
        displays = backend->Displays(base::Context::background());
        ASSERT_FALSE(displays);
        EXPECT_EQ(displays.error().message().rfind("desktop: X display is unavailable: ", 0), 0u)
            << displays.error().message();
        CaptureRequest req;
        req.DisplayID = "primary";
        req.MaxWidth = 320;
        req.Format = "png";
        // Capture and Act on the dead server must also just fail.
        EXPECT_FALSE(backend->Capture(base::Context::background(), req));
        EXPECT_FALSE(backend->Act(base::Context::background(), move));
    }
    {
        // A new server, possibly on another display number. The backend's next action must succeed
        // and read back the cursor at x 1.
        xvfb server;
        ASSERT_FALSE(server.display().empty());
        setenv("DISPLAY", server.display().c_str(), 1);
        auto result = backend->Act(base::Context::background(), move);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->CursorX, 1);
    }
    // Puts back the DISPLAY saved at the start, when there was one.
    if (saved) setenv("DISPLAY", restore.c_str(), 1);
}

}  // namespace
}  // namespace vantral::desktop
