// The Windows desktop backend's input against a real window (under Wine, on
// its own Xvfb): the input_recorder helper program (tests/tools) shows a
// top-most window and logs every button, wheel, key and character message it
// receives; the tests drive the real backend (New) and read that log.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/handle.h"
#include "base/utf.h"
#include "desktop/backend.h"

namespace vantral::desktop {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;  // generous: the machine may be loaded
constexpr Rect kWindow{100, 100, 700, 500};  // the recorder's window on the screen
constexpr std::uint8_t kColour[4] = {0x20, 0xa0, 0x60, 255};

std::wstring besideThisProgram(const wchar_t* name) {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    const std::size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + name;
}

std::vector<std::string> splitFields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

// The recorder program: started with a log file of its own, closed (then
// killed if need be) with the object.
class recorder {
public:
    recorder() {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        log_ = std::wstring(dir) + L"vantral-input-" + std::to_wstring(GetCurrentProcessId()) + L".log";
        std::wstring cmd = L"\"" + besideThisProgram(L"input_recorder.exe") + L"\" \"" + log_ + L"\" 600 " +
                           std::to_wstring(kWindow.minX) + L" " + std::to_wstring(kWindow.minY) + L" " +
                           std::to_wstring(kWindow.width()) + L" " + std::to_wstring(kWindow.height());
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            startError_ = "CreateProcessW failed: " + std::to_string(GetLastError());
            return;
        }
        process_.reset(pi.hProcess);
        CloseHandle(pi.hThread);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (hwnd_ == nullptr) hwnd_ = FindWindowW(L"VantralInputRecorder", nullptr);
            if (hwnd_ != nullptr && !lines().empty() && lines().front() == "ready") return;
            if (WaitForSingleObject(process_.get(), 50) == WAIT_OBJECT_0) {
                DWORD code = 0;
                GetExitCodeProcess(process_.get(), &code);
                startError_ = "the recorder exited with " + std::to_string(code);
                return;
            }
        }
        startError_ = "the recorder's window did not appear";
    }
    ~recorder() {
        if (process_) {
            if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
            if (WaitForSingleObject(process_.get(), 30000) != WAIT_OBJECT_0) {
                TerminateProcess(process_.get(), 1);
                WaitForSingleObject(process_.get(), 30000);
            }
        }
        DeleteFileW(log_.c_str());
    }
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

    const std::string& startError() const { return startError_; }
    HWND hwnd() const { return hwnd_; }

    // Every line logged so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(log_.c_str(), std::ios::binary);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The lines logged after the first `from`, once `done` holds for them
    // (or whatever came when the wait runs out; the caller's checks fail then).
    std::vector<std::string> waitFor(std::size_t from, const std::function<bool(const std::vector<std::string>&)>& done) const {
        std::vector<std::string> fresh;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        do {
            std::vector<std::string> all = lines();
            fresh.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
            if (done(fresh)) return fresh;
            Sleep(50);
        } while (std::chrono::steady_clock::now() < deadline);
        return fresh;
    }

private:
    std::wstring log_;
    base::UniqueHandle process_;
    HWND hwnd_ = nullptr;
    std::string startError_;
};

// The lines whose first field is `kind`.
std::vector<std::string> only(const std::vector<std::string>& lines, const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.rfind(kind + " ", 0) == 0) out.push_back(l);
    }
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

class DesktopWindowsInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rec_ = new recorder(); }
    static void TearDownTestSuite() {
        delete rec_;
        rec_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(rec_->startError().empty()) << rec_->startError();
        backend_ = New();
        ASSERT_NO_FATAL_FAILURE(waitPainted());
    }

    // Waits until the screen shows the recorder's colour inside its window,
    // so nothing covers it.
    void waitPainted() {
        CaptureRequest req;
        req.DisplayID = "primary";
        req.Format = "png";
        req.MaxWidth = 2560;
        req.Region = Rect{kWindow.minX + 10, kWindow.minY + 10, kWindow.maxX - 10, kWindow.maxY - 10};
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = backend_->Capture(base::Context::background(), req);
            ASSERT_TRUE(frame) << frame.error().message();
            bool painted = true;
            for (std::size_t i = 0; painted && i < frame->Image.pixels.size(); i += 4) {
                painted = std::memcmp(&frame->Image.pixels[i], kColour, 4) == 0;
            }
            if (painted) return;
            Sleep(100);
        }
        FAIL() << "the recorder's window never showed on the screen";
    }

    // Keys and the wheel go to the foreground window's focus.
    void bringToFront() {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (GetForegroundWindow() != rec_->hwnd()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recorder never came to the foreground";
            SetForegroundWindow(rec_->hwnd());
            Sleep(50);
        }
    }

    base::Result<ActionResult> act(const InputAction& a) { return backend_->Act(base::Context::background(), a); }

    static recorder* rec_;
    std::unique_ptr<Backend> backend_;
};

recorder* DesktopWindowsInput::rec_ = nullptr;

TEST_F(DesktopWindowsInput, ClicksReachTheWindowAtTheCursor) {
    struct clickCase {
        const char* button;  // as the backend names it
        const char* logged;  // as the recorder names it
        int clicks;
        int x, y;
    };
    // Points far apart, so that no single click pairs up with the one before
    // into a double click.
    const clickCase cases[] = {
        {"left", "left", 1, 180, 160},
        {"right", "right", 1, 330, 240},
        {"center", "middle", 1, 480, 320},
        {"left", "left", 2, 620, 440},
    };
    for (const clickCase& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " x" + std::to_string(c.clicks));
        const std::size_t mark = rec_->lines().size();
        InputAction a;
        a.Kind = "click";
        a.Button = c.button;
        a.Clicks = c.clicks;
        a.X = c.x;
        a.Y = c.y;
        auto result = act(a);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->CursorX, c.x);
        EXPECT_EQ(result->CursorY, c.y);

        const std::size_t want = 2u * static_cast<std::size_t>(c.clicks);
        const auto buttons = only(rec_->waitFor(mark, [&](const auto& l) { return only(l, "button").size() >= want; }),
                                  "button");
        ASSERT_EQ(buttons.size(), want) << ::testing::PrintToString(buttons);
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            const std::vector<std::string> f = splitFields(buttons[i]);
            ASSERT_EQ(f.size(), 5u) << buttons[i];
            EXPECT_EQ(f[1], c.logged) << buttons[i];
            if (i % 2 == 1) {
                EXPECT_EQ(f[2], "up") << buttons[i];
            } else if (i == 0) {
                EXPECT_EQ(f[2], "down") << buttons[i];
            } else {
                // The second press of a double click; the system names it a
                // double click when the pair came within its double-click
                // time, which a loaded machine may stretch.
                EXPECT_TRUE(f[2] == "dbl" || f[2] == "down") << buttons[i];
            }
            EXPECT_EQ(f[3], std::to_string(c.x)) << buttons[i];
            EXPECT_EQ(f[4], std::to_string(c.y)) << buttons[i];
        }
    }
}

TEST_F(DesktopWindowsInput, WheelOnBothAxes) {
    struct wheelCase {
        int dx, dy;
        std::vector<std::string> want;  // "<axis> <delta>" in order
    };
    const wheelCase cases[] = {
        {0, 1, {"v -120"}},  // positive dy scrolls down
        {0, -2, {"v 240"}},
        {3, 0, {"h 360"}},  // positive dx scrolls right
        {-1, 0, {"h -120"}},
        {1, 1, {"v -120", "h 120"}},  // vertical first
        // Large amounts: at most 1000 steps, sent in parts that a wheel
        // message's 16 bits hold (one part of 1000 steps would wrap upwards).
        {0, -250, {"v 12000", "v 12000", "v 6000"}},
        {0, 1 << 30, std::vector<std::string>(10, "v -12000")},
    };
    const int x = 400, y = 300;
    for (const wheelCase& c : cases) {
        SCOPED_TRACE("dx " + std::to_string(c.dx) + " dy " + std::to_string(c.dy));
        ASSERT_NO_FATAL_FAILURE(bringToFront());  // the wheel goes to the focus
        const std::size_t mark = rec_->lines().size();
        InputAction a;
        a.Kind = "scroll";
        a.X = x;
        a.Y = y;
        a.DeltaX = c.dx;
        a.DeltaY = c.dy;
        auto result = act(a);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->CursorX, x);
        EXPECT_EQ(result->CursorY, y);
        const auto wheels = only(
            rec_->waitFor(mark, [&](const auto& l) { return only(l, "wheel").size() >= c.want.size(); }), "wheel");
        std::vector<std::string> want;
        for (const std::string& w : c.want) want.push_back("wheel " + w + " " + std::to_string(x) + " " + std::to_string(y));
        EXPECT_EQ(wheels, want);
    }
}

TEST_F(DesktopWindowsInput, KeyTapsWithModifiers) {
    struct keyCase {
        const char* key;
        std::vector<std::string> modifiers;
        unsigned vk;
        int extended;
        std::string heldModifiers;        // as the recorder logs them with the key's press
        std::vector<unsigned> modifierVKs;  // pressed before the key, released after it
        std::vector<unsigned> chars;      // the characters the window receives
    };
    const keyCase cases[] = {
        {"a", {"shift"}, 'A', 0, "shift", {VK_SHIFT}, {'A'}},
        {"A", {}, 'A', 0, "shift", {VK_SHIFT}, {'A'}},  // the layout needs shift: added
        {"b", {}, 'B', 0, "-", {}, {'b'}},
        {"enter", {}, VK_RETURN, 0, "-", {}, {'\r'}},
        {"f5", {"ctrl"}, VK_F5, 0, "ctrl", {VK_CONTROL}, {}},
        {"left", {}, VK_LEFT, 1, "-", {}, {}},
        {"Home", {"shift", "ctrl", "nosuch"}, VK_HOME, 1, "shift+ctrl", {VK_SHIFT, VK_CONTROL}, {}},
    };
    for (const keyCase& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_NO_FATAL_FAILURE(bringToFront());
        const std::size_t mark = rec_->lines().size();
        InputAction a;
        a.Kind = "key";
        a.Key = c.key;
        a.Modifiers = c.modifiers;
        auto result = act(a);
        ASSERT_TRUE(result) << result.error().message();

        // Done once the key and every modifier have been released.
        const auto lines = rec_->waitFor(mark, [&](const auto& l) {
            if (!contains(l, "key up " + std::to_string(c.vk) + " ")) return false;
            for (unsigned m : c.modifierVKs) {
                if (!contains(l, "key up " + std::to_string(m) + " ")) return false;
            }
            return true;
        });
        const auto keys = only(lines, "key");
        // Presses: the modifiers in order, then the key (held with them).
        std::vector<std::string> downs, ups;
        for (const std::string& k : keys) {
            const std::vector<std::string> f = splitFields(k);
            ASSERT_EQ(f.size(), 5u) << k;
            (f[1] == "down" ? downs : ups).push_back(f[2]);
            if (f[1] == "down" && f[2] == std::to_string(c.vk)) {
                EXPECT_EQ(f[3], std::to_string(c.extended)) << k;
                EXPECT_EQ(f[4], c.heldModifiers) << k;
            }
        }
        std::vector<std::string> wantDowns, wantUps;
        for (unsigned m : c.modifierVKs) wantDowns.push_back(std::to_string(m));
        wantDowns.push_back(std::to_string(c.vk));
        wantUps.push_back(std::to_string(c.vk));
        for (auto m = c.modifierVKs.rbegin(); m != c.modifierVKs.rend(); ++m) wantUps.push_back(std::to_string(*m));
        EXPECT_EQ(downs, wantDowns) << ::testing::PrintToString(keys);
        EXPECT_EQ(ups, wantUps) << ::testing::PrintToString(keys);

        std::vector<std::string> wantChars;
        for (unsigned ch : c.chars) wantChars.push_back("char " + std::to_string(ch));
        EXPECT_EQ(only(lines, "char"), wantChars);
    }
}

TEST_F(DesktopWindowsInput, TextOutsideTheKeymap) {
    ASSERT_NO_FATAL_FAILURE(bringToFront());
    // The emoji is two UTF-16 units, which arrive together and in order.
    const std::string text = "Hello é€中\xF0\x9F\x98\x80";
    const std::u16string units = base::utf8ToUtf16(text);
    const std::size_t mark = rec_->lines().size();
    InputAction a;
    a.Kind = "text";
    a.Text = text;
    auto result = act(a);
    ASSERT_TRUE(result) << result.error().message();
    const auto chars =
        only(rec_->waitFor(mark, [&](const auto& l) { return only(l, "char").size() >= units.size(); }), "char");
    std::vector<std::string> want;
    for (char16_t u : units) want.push_back("char " + std::to_string(static_cast<unsigned>(u)));
    EXPECT_EQ(chars, want);
}

}  // namespace
}  // namespace vantral::desktop
