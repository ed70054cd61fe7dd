// The Windows desktop backend against the real desktop (under Wine, on its
// own Xvfb): the screen size, capture of a painted window, the cursor
// readback, and key names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/context.h"
#include "desktop/backend.h"

namespace vantral::desktop {
namespace {

// A top-most pop-up window filled with one colour, pumped until painted.
class paintedWindow {
public:
    paintedWindow(Rect r, COLORREF colour) : brush_(CreateSolidBrush(colour)) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = brush_;
        wc.lpszClassName = L"VantralDesktopTestWindow";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE,
                                r.minX, r.minY, r.width(), r.height(), nullptr, nullptr, wc.hInstance, nullptr);
        if (hwnd_ != nullptr) {
            UpdateWindow(hwnd_);
            pump();
        }
    }
    ~paintedWindow() {
        if (hwnd_ != nullptr) DestroyWindow(hwnd_);
        UnregisterClassW(L"VantralDesktopTestWindow", GetModuleHandleW(nullptr));
        DeleteObject(brush_);
    }
    paintedWindow(const paintedWindow&) = delete;
    paintedWindow& operator=(const paintedWindow&) = delete;
    bool ok() const { return hwnd_ != nullptr; }
    void pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }

private:
    HBRUSH brush_;
    HWND hwnd_ = nullptr;
};

TEST(DesktopWindows, DisplaysIsTheScreen) {
    auto backend = New();
    auto displays = backend->Displays(base::Context::background());
    ASSERT_TRUE(displays) << displays.error().message();
    ASSERT_EQ(displays->size(), 1u);
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ((*displays)[0], (Display{"primary", Rect{0, 0, w, h}, 1.0, true}));
}

TEST(DesktopWindows, CaptureReturnsTheScreenAndThePaintedPixels) {
    auto backend = New();
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    CaptureRequest req;
    req.DisplayID = "primary";
    req.Format = "png";
    req.MaxWidth = 2560;
    auto frame = backend->Capture(base::Context::background(), req);
    ASSERT_TRUE(frame) << frame.error().message();
    ASSERT_LE(w, 2560);
    EXPECT_EQ(frame->Image.width, w);
    EXPECT_EQ(frame->Image.height, h);
    EXPECT_EQ(frame->Image.pixels.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);

    paintedWindow window(Rect{40, 50, 240, 200}, RGB(0x33, 0x66, 0xcc));
    ASSERT_TRUE(window.ok());
    req.Region = Rect{60, 70, 220, 180};
    req.Format = "JPG";
    req.JPEGQuality = 80;
    // The window is painted by the time its messages are handled; ask again
    // until it shows (the desktop may be slow to compose on a loaded machine).
    bool painted = false;
    for (int attempt = 0; attempt < 300 && !painted; ++attempt) {
        window.pump();
        frame = backend->Capture(base::Context::background(), req);
        ASSERT_TRUE(frame) << frame.error().message();
        ASSERT_EQ(frame->Image.width, 160);
        ASSERT_EQ(frame->Image.height, 110);
        painted = true;
        for (std::size_t i = 0; i < frame->Image.pixels.size(); i += 4) {
            const std::uint8_t want[4] = {0x33, 0x66, 0xcc, 255};
            if (std::memcmp(&frame->Image.pixels[i], want, 4) != 0) {
                painted = false;
                break;
            }
        }
        if (!painted) Sleep(100);
    }
    EXPECT_TRUE(painted) << "the captured region never showed the window's colour";
}

TEST(DesktopWindows, MoveReadsTheCursorBack) {
    auto backend = New();
    for (auto [x, y] : {std::pair{100, 120}, std::pair{0, 0}, std::pair{333, 222}}) {
        InputAction a;
        a.Kind = "move";
        a.X = x;
        a.Y = y;
        auto result = backend->Act(base::Context::background(), a);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->CursorX, x);
        EXPECT_EQ(result->CursorY, y);
    }
}

TEST(DesktopWindows, KeyNames) {
    auto backend = New();
    InputAction a;
    a.Kind = "key";
    a.Key = "nosuchkey";
    auto result = backend->Act(base::Context::background(), a);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "desktop: key action failed: unknown key \"nosuchkey\"");
    // Named keys and one-character names resolve (the key goes to whatever
    // window has the focus).
    for (const char* key : {"shift", "F24", "a"}) {
        a.Key = key;
        auto ok = backend->Act(base::Context::background(), a);
        EXPECT_TRUE(ok) << key << ": " << (ok ? "" : ok.error().message());
    }
}

}  // namespace
}  // namespace vantral::desktop
