// Test helper for the Windows builds (run under Wine): a top-most window that
// records the input it receives, for the desktop backend's input tests.
//
//   input_recorder.exe <log file> <seconds> [<x> <y> <width> <height>]
//
// The window (class "VantralInputRecorder") covers the given screen rectangle
// (default 100,100 600x400), is filled with the colour RGB(0x20,0xa0,0x60)
// and double clicks are on (CS_DBLCLKS). Every event becomes one line of the
// log, written straight through (no buffering), ASCII, fields separated by
// one space:
//
//   ready                                   the window has been painted once
//   button <left|right|middle> <down|up|dbl> <screen x> <screen y>
//   wheel <v|h> <delta> <screen x> <screen y>   (the cursor when it was posted)
//   key <down|up> <virtual key> <extended 0|1> <modifiers>
//   char <UTF-16 code unit, decimal>
//
// <modifiers> is "-" or the pressed ones of shift, ctrl and alt joined by "+"
// (the thread's key state when the message was posted). WM_SYSKEYDOWN/UP are
// logged like WM_KEYDOWN/UP. The program ends on WM_CLOSE or when <seconds>
// have passed, whichever comes first.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr wchar_t kClassName[] = L"VantralInputRecorder";
constexpr COLORREF kColour = RGB(0x20, 0xa0, 0x60);
constexpr UINT_PTR kTimeLimitTimer = 1;

HANDLE logFile = INVALID_HANDLE_VALUE;
bool painted = false;

void logLine(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(logFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string modifiers() {
    std::string out;
    auto add = [&](int vk, const char* name) {
        if ((GetKeyState(vk) & 0x8000) == 0) return;
        if (!out.empty()) out += '+';
        out += name;
    };
    add(VK_SHIFT, "shift");
    add(VK_CONTROL, "ctrl");
    add(VK_MENU, "alt");
    return out.empty() ? std::string("-") : out;
}

// A button message's client point, in screen coordinates.
void logButton(HWND hwnd, const char* button, const char* what, LPARAM lp) {
    POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
    ClientToScreen(hwnd, &p);
    char buf[96];
    std::snprintf(buf, sizeof buf, "button %s %s %ld %ld", button, what, static_cast<long>(p.x),
                  static_cast<long>(p.y));
    logLine(buf);
}

// The cursor's screen position when the wheel message was posted (Wine
// gives WM_MOUSEHWHEEL's own point in client coordinates, unlike Windows).
void logWheel(const char* axis, WPARAM wp) {
    const DWORD pos = GetMessagePos();
    char buf[96];
    std::snprintf(buf, sizeof buf, "wheel %s %d %d %d", axis, static_cast<int>(GET_WHEEL_DELTA_WPARAM(wp)),
                  static_cast<int>(static_cast<short>(LOWORD(pos))), static_cast<int>(static_cast<short>(HIWORD(pos))));
    logLine(buf);
}

void logKey(const char* what, WPARAM wp, LPARAM lp) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "key %s %u %d %s", what, static_cast<unsigned>(wp),
                  (lp & (1 << 24)) != 0 ? 1 : 0, modifiers().c_str());
    logLine(buf);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            HBRUSH brush = CreateSolidBrush(kColour);
            RECT r;
            GetClientRect(hwnd, &r);
            FillRect(dc, &r, brush);
            DeleteObject(brush);
            EndPaint(hwnd, &ps);
            if (!painted) {
                painted = true;
                logLine("ready");
            }
            return 0;
        }
        case WM_LBUTTONDOWN: logButton(hwnd, "left", "down", lp); return 0;
        case WM_LBUTTONUP: logButton(hwnd, "left", "up", lp); return 0;
        case WM_LBUTTONDBLCLK: logButton(hwnd, "left", "dbl", lp); return 0;
        case WM_RBUTTONDOWN: logButton(hwnd, "right", "down", lp); return 0;
        case WM_RBUTTONUP: logButton(hwnd, "right", "up", lp); return 0;
        case WM_RBUTTONDBLCLK: logButton(hwnd, "right", "dbl", lp); return 0;
        case WM_MBUTTONDOWN: logButton(hwnd, "middle", "down", lp); return 0;
        case WM_MBUTTONUP: logButton(hwnd, "middle", "up", lp); return 0;
        case WM_MBUTTONDBLCLK: logButton(hwnd, "middle", "dbl", lp); return 0;
        case WM_MOUSEWHEEL: logWheel("v", wp); return 0;
        case WM_MOUSEHWHEEL: logWheel("h", wp); return 0;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN: logKey("down", wp, lp); return 0;
        case WM_KEYUP:
        case WM_SYSKEYUP: logKey("up", wp, lp); return 0;
        case WM_CHAR:
        case WM_SYSCHAR: logLine("char " + std::to_string(static_cast<unsigned>(wp))); return 0;
        case WM_TIMER:
            if (wp == kTimeLimitTimer) DestroyWindow(hwnd);
            return 0;
        case WM_CLOSE: DestroyWindow(hwnd); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || (argc != 3 && argc != 7)) return 2;
    const long seconds = std::wcstol(argv[2], nullptr, 10);
    int rect[4] = {100, 100, 600, 400};
    if (argc == 7) {
        for (int i = 0; i < 4; ++i) rect[i] = static_cast<int>(std::wcstol(argv[3 + i], nullptr, 10));
    }
    if (seconds <= 0 || rect[2] <= 0 || rect[3] <= 0) return 2;
    logFile = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    LocalFree(argv);
    if (logFile == INVALID_HANDLE_VALUE) return 3;

    WNDCLASSW wc{};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (RegisterClassW(&wc) == 0) return 4;
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClassName, L"Vantral input recorder", WS_POPUP | WS_VISIBLE,
                                rect[0], rect[1], rect[2], rect[3], nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr) return 5;
    SetTimer(hwnd, kTimeLimitTimer, static_cast<UINT>(seconds * 1000), nullptr);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    UpdateWindow(hwnd);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    CloseHandle(logFile);
    return 0;
}
