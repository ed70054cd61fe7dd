// The desktop facility on Windows: GetSystemMetrics for the screen size, GDI
// (BitBlt of the screen into a 32-bit DIB section) for capture, SetCursorPos,
// SendInput and VkKeyScanExW (the foreground window's layout) for input,
// GetCursorPos for the readback.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/handle.h"
#include "base/utf.h"
#include "base/win/error.h"
#include "desktop/facility.h"
#include "desktop/keys.h"

namespace vantral::desktop {
namespace {

// --- GDI owners: each object is released once, on every way out ---------------

class screenDC {
public:
    screenDC() : dc_(GetDC(nullptr)) {}
    ~screenDC() {
        if (dc_ != nullptr) ReleaseDC(nullptr, dc_);
    }
    screenDC(const screenDC&) = delete;
    screenDC& operator=(const screenDC&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// The memory DC and 32-bit DIB section the screen is copied into, kept
// from one capture to the next while the size stays (a live view captures
// many times a second; a new 8 MB section each time costs its allocation and
// page faults).
class captureSurface {
public:
    captureSurface() = default;
    ~captureSurface() { release(); }
    captureSurface(const captureSurface&) = delete;
    captureSurface& operator=(const captureSurface&) = delete;

    base::Error fit(HDC screen, int w, int h) {
        if (dc_ != nullptr && w == w_ && h == h_) return {};
        release();
        dc_ = CreateCompatibleDC(screen);
        if (dc_ == nullptr) return base::Errorf("CreateCompatibleDC: %w", base::win::lastError());
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;  // rows top to bottom
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        bitmap_ = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (bitmap_ == nullptr || bits_ == nullptr) {
            base::Error err = base::Errorf("CreateDIBSection: %w", base::win::lastError());
            release();
            return err;
        }
        old_ = SelectObject(dc_, bitmap_);
        if (old_ == nullptr || old_ == HGDI_ERROR) {
            old_ = nullptr;
            release();
            return base::Error::New("SelectObject failed");
        }
        w_ = w;
        h_ = h;
        return {};
    }
    HDC dc() const { return dc_; }
    const void* bits() const { return bits_; }

private:
    void release() {
        if (dc_ != nullptr && old_ != nullptr) SelectObject(dc_, old_);
        if (bitmap_ != nullptr) DeleteObject(bitmap_);
        if (dc_ != nullptr) DeleteDC(dc_);
        dc_ = nullptr;
        bitmap_ = nullptr;
        old_ = nullptr;
        bits_ = nullptr;
        w_ = h_ = 0;
    }

    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    void* bits_ = nullptr;
    int w_ = 0, h_ = 0;
};

// --- input --------------------------------------------------------------------

base::Error send(INPUT* inputs, UINT n) {
    if (SendInput(n, inputs, sizeof(INPUT)) != n) return base::Errorf("SendInput: %w", base::win::lastError());
    return {};
}

INPUT mouseInput(DWORD flags, DWORD data = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    in.mi.mouseData = data;
    return in;
}

// The keyboard layout of the window that receives the keys: the worker's
// own thread may have another one (the user switched the foreground
// window's language).
HKL foregroundLayout() {
    HWND w = GetForegroundWindow();
    return GetKeyboardLayout(w != nullptr ? GetWindowThreadProcessId(w, nullptr) : 0);
}

INPUT keyInput(WORD vk, bool extended, bool up, HKL layout) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout));
    in.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
    return in;
}

INPUT unicodeInput(wchar_t unit, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wScan = static_cast<WORD>(unit);
    in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
    return in;
}

// Paces typed characters at one per kTypingInterval by the clock. A wait
// stretched by the system's timer resolution (15.6 ms unless a program asked
// for finer) is made up by sending the characters that became due meanwhile
// at once; after a long stall (a suspended machine) the schedule starts
// again instead of sending a burst. A high-resolution waitable timer is used
// where the system has one.
class typingPacer {
public:
    static constexpr auto kTypingInterval = std::chrono::milliseconds(10);

    typingPacer() {
        constexpr DWORD kHighResolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10 1803)
        timer_.reset(CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS));
        if (!timer_) timer_.reset(CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
    }

    // Waits until the next character is due.
    void next() {
        using clock = std::chrono::steady_clock;
        const clock::time_point now = clock::now();
        if (due_ == clock::time_point{} || now - due_ > 10 * kTypingInterval) due_ = now;
        if (due_ > now) waitFor(due_ - now);
        due_ += kTypingInterval;
    }

private:
    void waitFor(std::chrono::steady_clock::duration d) {
        const auto units = std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>>(d);
        LARGE_INTEGER relative;
        relative.QuadPart = -std::max<LONGLONG>(1, units.count());  // negative: relative, in 100 ns
        if (timer_ && SetWaitableTimer(timer_.get(), &relative, 0, nullptr, nullptr, FALSE) &&
            WaitForSingleObject(timer_.get(), INFINITE) == WAIT_OBJECT_0) {
            return;
        }
        Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
    }

    base::UniqueHandle timer_;
    std::chrono::steady_clock::time_point due_{};
};

// Mouse buttons swapped in the user's settings (SendInput names physical
// buttons; see physicalButton).
bool buttonsSwapped() { return GetSystemMetrics(SM_SWAPBUTTON) != 0; }

class winFacility final : public facility {
public:
    base::Result<Rect> displays() override {
        return Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    }

    base::Result<imaging::Image> capture(const Rect& r) override {
        const int w = r.width(), h = r.height();
        if (w <= 0 || h <= 0) return base::fail(base::Errorf("invalid capture size %dx%d", w, h));
        std::lock_guard lock(mu_);
        screenDC screen;
        if (screen.get() == nullptr) return base::fail(base::Error::New("GetDC failed"));
        if (base::Error err = surface_.fit(screen.get(), w, h)) return base::fail(err);
        if (!BitBlt(surface_.dc(), 0, 0, w, h, screen.get(), r.minX, r.minY, SRCCOPY)) {
            return base::fail(base::Errorf("BitBlt: %w", base::win::lastError()));
        }
        GdiFlush();
        imaging::Image img;
        img.width = w;
        img.height = h;
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        img.pixels.resize(n * 4);
        const auto* src = static_cast<const std::uint8_t*>(surface_.bits());  // B G R x
        std::uint8_t* dst = img.pixels.data();
        for (std::size_t i = 0; i < n; ++i, src += 4, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = 255;
        }
        return img;
    }

    void move(int x, int y) override { SetCursorPos(x, y); }

    base::Error click(const std::string& button, bool doubleClick) override {
        DWORD down = 0, up = 0;
        const std::string_view physical = physicalButton(button, buttonsSwapped());
        if (physical == "left") {
            down = MOUSEEVENTF_LEFTDOWN, up = MOUSEEVENTF_LEFTUP;
        } else if (physical == "right") {
            down = MOUSEEVENTF_RIGHTDOWN, up = MOUSEEVENTF_RIGHTUP;
        } else if (physical == "center") {
            down = MOUSEEVENTF_MIDDLEDOWN, up = MOUSEEVENTF_MIDDLEUP;
        } else {
            return base::Errorf("unknown mouse button %q", button);
        }
        for (int pair = 0; pair < (doubleClick ? 2 : 1); ++pair) {
            if (pair > 0) Sleep(50);
            INPUT inputs[2] = {mouseInput(down), mouseInput(up)};
            if (base::Error err = send(inputs, 2)) return err;
        }
        return {};
    }

    base::Error scroll(int dx, int dy) override {
        // At most 1000 steps a way. A wheel message carries its amount in 16
        // signed bits, so larger amounts go as several inputs of at most 100
        // steps (12000) each: one large one would wrap, even change direction.
        constexpr int kMaxSteps = 1000, kStepsPerInput = 100;
        std::vector<INPUT> inputs;
        auto add = [&](DWORD flag, int steps, int sign) {
            int left = std::clamp(steps, -kMaxSteps, kMaxSteps);
            while (left != 0) {
                const int part = std::clamp(left, -kStepsPerInput, kStepsPerInput);
                left -= part;
                const auto amount = static_cast<std::int32_t>(sign * WHEEL_DELTA * part);
                inputs.push_back(mouseInput(flag, static_cast<DWORD>(amount)));
            }
        };
        add(MOUSEEVENTF_WHEEL, dy, -1);  // positive dy scrolls down: a negative amount
        add(MOUSEEVENTF_HWHEEL, dx, 1);
        base::Error err = inputs.empty() ? base::Error{} : send(inputs.data(), static_cast<UINT>(inputs.size()));
        Sleep(10);
        return err;
    }

    base::Error keyTap(const std::string& key, const std::vector<std::string>& modifiers) override {
        WORD vk = 0;
        bool extended = false;
        std::vector<std::string> mods = modifiers;
        const HKL layout = foregroundLayout();
        if (const keyInfo* info = lookupKey(key)) {
            vk = info->vk;
            extended = info->extended;
        } else {
            const std::u16string units = base::utf8ToUtf16(key);
            if (units.size() != 1 || !base::validUtf8(key)) return base::Errorf("unknown key %q", key);
            const SHORT scan = VkKeyScanExW(static_cast<wchar_t>(units[0]), layout);
            if (scan == -1) return base::Errorf("unknown key %q", key);
            vk = static_cast<WORD>(LOBYTE(scan));
            extended = isExtendedVK(vk);
            const BYTE shifts = HIBYTE(scan);
            auto need = [&](BYTE bit, const char* name) {
                if ((shifts & bit) != 0 && std::find(mods.begin(), mods.end(), name) == mods.end()) {
                    mods.push_back(name);
                }
            };
            need(1, "shift");
            need(2, "ctrl");
            need(4, "alt");
        }
        std::vector<INPUT> down, up;
        for (const std::string& m : mods) {
            const keyInfo* info = lookupModifier(m);
            if (info == nullptr) continue;
            down.push_back(keyInput(info->vk, info->extended, false, layout));
            up.insert(up.begin(), keyInput(info->vk, info->extended, true, layout));
        }
        down.push_back(keyInput(vk, extended, false, layout));
        up.insert(up.begin(), keyInput(vk, extended, true, layout));
        base::Error err = send(down.data(), static_cast<UINT>(down.size()));
        Sleep(10);
        // Released whatever happened to the presses, so no key stays down.
        base::Error upErr = send(up.data(), static_cast<UINT>(up.size()));
        return err ? err : upErr;
    }

    base::Error typeText(const base::Context& ctx, const std::string& text) override {
        const std::u16string units = base::utf8ToUtf16(text);
        typingPacer pacer;
        for (std::size_t i = 0; i < units.size();) {
            // A character outside the Basic Multilingual Plane is its two
            // UTF-16 units in one input: never split by a pause or a cancel.
            const std::size_t n =
                (i + 1 < units.size() && units[i] >= 0xD800 && units[i] <= 0xDBFF && units[i + 1] >= 0xDC00 &&
                 units[i + 1] <= 0xDFFF)
                    ? 2
                    : 1;
            pacer.next();
            if (base::Error err = ctx.err()) return err;
            INPUT inputs[4];
            UINT count = 0;
            for (std::size_t k = 0; k < n; ++k) {
                inputs[count++] = unicodeInput(static_cast<wchar_t>(units[i + k]), false);
                inputs[count++] = unicodeInput(static_cast<wchar_t>(units[i + k]), true);
            }
            if (base::Error err = send(inputs, count)) return err;
            i += n;
        }
        return {};
    }

    point location() override {
        POINT p{};
        if (!GetCursorPos(&p)) return {};
        return point{p.x, p.y};
    }

private:
    std::mutex mu_;              // serialises captures (the surface is shared)
    captureSurface surface_;     // guarded by mu_
};

}  // namespace

void enablePhysicalPixelCoordinates() {
    // The newest call the system has: per-monitor awareness version 2
    // (Windows 10 1703), per-monitor awareness (8.1, shcore.dll), then
    // system awareness (Vista). Without any, an operator's click on a scaled
    // display would land off target. Results are ignored: awareness already
    // set (by a manifest) stays as it is.
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return;
    using setContext = BOOL(WINAPI*)(HANDLE);
    using setAwareness = HRESULT(WINAPI*)(int);
    using setAware = BOOL(WINAPI*)();
    bool done = false;
    if (auto fn = reinterpret_cast<setContext>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        done = fn(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))) != FALSE ||
               GetLastError() == ERROR_ACCESS_DENIED;  // already set
    }
    if (!done) {
        if (HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            if (auto fn = reinterpret_cast<setAwareness>(
                    reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
                const HRESULT hr = fn(2);  // PROCESS_PER_MONITOR_DPI_AWARE
                done = SUCCEEDED(hr) || hr == E_ACCESSDENIED;
            }
            FreeLibrary(shcore);
        }
    }
    if (!done) {
        if (auto fn = reinterpret_cast<setAware>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")))) {
            (void)fn();
        }
    }
    FreeLibrary(user32);
}

std::unique_ptr<facility> newPlatformFacility() { return std::make_unique<winFacility>(); }

}  // namespace vantral::desktop
