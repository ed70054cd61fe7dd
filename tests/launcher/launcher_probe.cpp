// launcher_probe: what the launcher GUI tests need from inside Windows (run
// under Wine beside Vantral.exe). Every command prints one JSON object (UTF-8)
// on standard output and exits 0, or prints {"error": ...} and exits 1.
//
//   window [--timeout-ms N]   the launcher window: title, placement, DPI, and
//                             each child's id, class, text, rectangle in
//                             client coordinates, enabled and check state
//   click ID                  BM_CLICK on the child control ID
//   close                     WM_CLOSE to the window (as the title bar's X)
//   gone [--timeout-ms N]     waits until no launcher window exists
//   clipboard                 the clipboard's text
//   run-value                 the HKCU Run value "Vantral"
//   processes                 the image names of all processes
//   kill NAME-PREFIX          ends every process whose image name starts so (exit code 1)
//   dialog [--timeout-ms N]   the text of a "Vantral" message box; presses its button
//   fake-window SECONDS       holds the instance mutex and a window of the
//                             launcher's class; prints {"ready":true}, then
//                             after SECONDS the show requests it received
//   screenshot FILE.bmp       the launcher window as it is on the screen
//   hold FILE MS [--timeout-ms N]
//                             waits until FILE can be opened for writing,
//                             overwrites it with other bytes and keeps it open
//                             without write or delete sharing for MS
//                             milliseconds; prints {"held":true} once it holds it
//   hold-mutex NAME MS        owns the named mutex NAME for MS milliseconds;
//                             prints {"held":true} once it owns it
//   answers COUNT EVERY-MS WITHIN-MS
//                             sends the launcher window WM_NULL COUNT times,
//                             EVERY-MS apart, each to be answered within
//                             WITHIN-MS; prints how many were answered and
//                             the slowest answer's time
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// This converts in two passes: the first call returns the needed byte count, and the second
// converts into a string of that size. Explicit lengths mean no terminating NUL is written or
// counted. A failed size call returns 0 and so gives an empty string.
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}
std::string json(const std::wstring& s) { return json(utf8(s)); }
std::string json(bool b) { return b ? "true" : "false"; }
// Numbers print through long long, which is why callers cast DWORD, LONG and int values to it to
// select this overload.
std::string json(long long v) { return std::to_string(v); }

// Writes straight to the standard output handle, with no stdio buffer in between. A line such as
// {"ready":true} or {"held":true} therefore reaches the reading test while the command is still
// waiting afterwards.
void emit(const std::string& line) {
    const std::string out = line + "\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
}

// Prints the error object and returns 1, so a command can end with return fail(...) and the
// process exits 1.
int fail(const std::string& why) {
    emit("{\"error\":" + json(why) + "}");
    return 1;
}

std::wstring windowText(HWND w) {
    // WM_GETTEXT, which reaches static controls of another process too.
    wchar_t buf[2048];
    DWORD_PTR n = 0;
    // The 5 s limit and SMTO_ABORTIFHUNG keep a hung target from stalling the probe. A failure or
    // timeout gives empty text. n is the number of characters copied, at most 2047 plus the
    // terminator.
    if (!SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &n)) return {};
    return std::wstring(buf, n);
}

std::wstring className(HWND w) {
    wchar_t buf[256];
    const int n = GetClassNameW(w, buf, 256);
    // GetClassNameW returns 0 on failure, which gives an empty name.
    return std::wstring(buf, n > 0 ? n : 0);
}

// This is the class the launcher window is looked up by. fake-window registers a window of this
// same class, so waitWindow and cmdGone find that window just like the real one.
const wchar_t* kClass = L"Vantral.Main.2";

// Polls FindWindowW every 50 ms until the deadline and returns nullptr if nothing appears. The
// lookup runs before the deadline check, so a timeout of 0 still looks once.
HWND waitWindow(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (HWND w = FindWindowW(kClass, nullptr)) return w;
        if (std::chrono::steady_clock::now() >= end) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// --timeout-ms is found at any position. The bound i + 1 < argc ignores the flag when it is the
// last argument, and _wtoi turns a non-number into 0.
int timeoutArg(int argc, wchar_t** argv, int def) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (wcscmp(argv[i], L"--timeout-ms") == 0) return _wtoi(argv[i + 1]);
    }
    return def;
}

// This reads the horizontal logical DPI of the screen DC, the system-wide value rather than any
// window's own.
int systemDpi() {
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    return dpi;
}

std::string rectJson(const RECT& r) {
    return "{\"x\":" + json(static_cast<long long>(r.left)) + ",\"y\":" + json(static_cast<long long>(r.top)) +
           ",\"w\":" + json(static_cast<long long>(r.right - r.left)) +
           ",\"h\":" + json(static_cast<long long>(r.bottom - r.top)) + "}";
}

// Limited-information access is enough to query the image path. size is the buffer length in wide
// characters on entry and the written length on return. Any failure gives an empty string.
std::string processImage(DWORD pid) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p == nullptr) return {};
    wchar_t buf[1024];
    DWORD size = 1024;
    std::string out;
    if (QueryFullProcessImageNameW(p, 0, buf, &size)) out = utf8(std::wstring(buf, size));
    CloseHandle(p);
    return out;
}

// EnumChildWindows also visits grandchildren, so the list holds every descendant. Returning TRUE
// continues the enumeration.
BOOL CALLBACK collectChild(HWND child, LPARAM lp) {
    auto* out = reinterpret_cast<std::vector<HWND>*>(lp);
    out->push_back(child);
    return TRUE;
}

int cmdWindow(int timeoutMs) {
    // Waits up to timeoutMs for the window, then reports the window and each child in a single
    // JSON line.
    HWND w = waitWindow(timeoutMs);
    if (w == nullptr) return fail("no launcher window");
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    RECT wr{}, cr{};
    GetWindowRect(w, &wr);
    GetClientRect(w, &cr);
    std::vector<HWND> children;
    EnumChildWindows(w, collectChild, reinterpret_cast<LPARAM>(&children));
    std::string kids;
    for (HWND c : children) {
        RECT r{};
        GetWindowRect(c, &r);
        // A RECT is laid out as two POINTs. Mapping them from the screen (nullptr) into w turns
        // screen coordinates into w's client coordinates.
        MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
        const std::wstring cls = className(c);
        const LONG style = GetWindowLongW(c, GWL_STYLE);
        bool checked = false;
        // Only buttons are asked for their check state, with the same hang guard as windowText;
        // every other class reports false. The class comparison ignores case.
        if (_wcsicmp(cls.c_str(), L"Button") == 0) {
            DWORD_PTR state = 0;
            SendMessageTimeoutW(c, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &state);
            checked = state == BST_CHECKED;
        }
        if (!kids.empty()) kids += ",";
        // The style goes through unsigned long first, so a style with the top bit set, such as
        // WS_POPUP, prints as 2147483648 rather than as a negative number.
        kids += "{\"id\":" + json(static_cast<long long>(GetDlgCtrlID(c))) + ",\"class\":" + json(cls) +
                ",\"text\":" + json(windowText(c)) + ",\"rect\":" + rectJson(r) +
                ",\"style\":" + json(static_cast<long long>(static_cast<unsigned long>(style))) +
                ",\"enabled\":" + json(IsWindowEnabled(c) != FALSE) + ",\"checked\":" + json(checked) + "}";
    }
    const LONG style = GetWindowLongW(w, GWL_STYLE);
    emit("{\"pid\":" + json(static_cast<long long>(pid)) + ",\"image\":" + json(processImage(pid)) +
         ",\"title\":" + json(windowText(w)) + ",\"dpi\":" + json(static_cast<long long>(systemDpi())) +
         ",\"iconic\":" + json(IsIconic(w) != FALSE) + ",\"visible\":" + json(IsWindowVisible(w) != FALSE) +
         ",\"style\":" + json(static_cast<long long>(static_cast<unsigned long>(style))) +
         ",\"window\":" + rectJson(wr) + ",\"client\":" + rectJson(cr) + ",\"children\":[" + kids + "]}");
    return 0;
}

int cmdClick(int id) {
    HWND w = waitWindow(5000);
    if (w == nullptr) return fail("no launcher window");
    // GetDlgItem looks the id up among the window's direct children only.
    HWND c = GetDlgItem(w, id);
    if (c == nullptr) return fail("no control " + std::to_string(id));
    // Posted, not sent: "停止并退出" destroys the window while handling it.
    PostMessageW(c, BM_CLICK, 0, 0);
    // The reply only says the click was posted, not that it was handled.
    emit("{\"clicked\":" + json(static_cast<long long>(id)) + "}");
    return 0;
}

int cmdGone(int timeoutMs) {
    // Succeeds at once when no window of the class exists; otherwise polls every 50 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FindWindowW(kClass, nullptr) != nullptr) {
        if (std::chrono::steady_clock::now() >= end) return fail("the launcher window is still there");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    emit("{\"gone\":true}");
    return 0;
}

int cmdClipboard() {
    std::wstring text;
    bool have = false;
    // Another process may hold the clipboard, so opening is retried up to 50 times, 50 ms apart,
    // 2.5 s in all. If it never opens, GetClipboardData returns nothing and the reply reports
    // present as false.
    for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            // Copies up to the terminator while the memory is locked, then unlocks it.
            text = p;
            have = true;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    emit("{\"present\":" + json(have) + ",\"text\":" + json(text) + "}");
    return 0;
}

int cmdRunValue() {
    wchar_t buf[2048];
    // RegGetValueW takes the size in bytes. An absent value or any other failure gives exists
    // false and empty data, and the exit code is still 0.
    DWORD size = sizeof buf;
    const LSTATUS st = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                    L"Vantral", RRF_RT_REG_SZ, nullptr, buf, &size);
    emit("{\"exists\":" + json(st == ERROR_SUCCESS) + ",\"data\":" + json(st == ERROR_SUCCESS ? std::wstring(buf) : L"") +
         "}");
    return 0;
}

template <class F>
void forEachProcess(F f) {
    // A failed snapshot visits nothing. dwSize must be set before Process32FirstW, and each entry
    // is handed to f in turn.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) f(e);
    CloseHandle(snap);
}

int cmdProcesses() {
    std::string list;
    forEachProcess([&](const PROCESSENTRY32W& e) {
        if (!list.empty()) list += ",";
        list += "{\"pid\":" + json(static_cast<long long>(e.th32ProcessID)) + ",\"name\":" + json(std::wstring(e.szExeFile)) +
                ",\"parent\":" + json(static_cast<long long>(e.th32ParentProcessID)) + "}";
    });
    emit("{\"processes\":[" + list + "]}");
    return 0;
}

int cmdKill(const std::wstring& prefix) {
    long long killed = 0;
    forEachProcess([&](const PROCESSENTRY32W& e) {
        // The prefix match ignores case. An empty prefix compares no characters and so matches
        // every process.
        if (_wcsnicmp(e.szExeFile, prefix.c_str(), prefix.size()) != 0) return;
        if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, e.th32ProcessID)) {
            // The process ends with exit code 1. Waiting up to 10 s lets it be gone before the
            // count is printed, and only terminations that succeeded are counted.
            if (TerminateProcess(p, 1)) {
                WaitForSingleObject(p, 10000);
                ++killed;
            }
            CloseHandle(p);
        }
    });
    emit("{\"killed\":" + json(killed) + "}");
    return 0;
}

struct dialogSearch {
    HWND found = nullptr;
};
BOOL CALLBACK findDialog(HWND w, LPARAM lp) {
    // #32770 is the standard dialog class; the box must be titled exactly Vantral and be visible.
    // Returning FALSE stops the enumeration at the first match.
    if (className(w) == L"#32770" && windowText(w) == L"Vantral" && IsWindowVisible(w)) {
        reinterpret_cast<dialogSearch*>(lp)->found = w;
        return FALSE;
    }
    return TRUE;
}

int cmdDialog(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    dialogSearch s;
    // Polls the top-level windows every 50 ms until the box appears or the timeout ends.
    for (;;) {
        EnumWindows(findDialog, reinterpret_cast<LPARAM>(&s));
        if (s.found != nullptr) break;
        if (std::chrono::steady_clock::now() >= end) return fail("no message box");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<HWND> children;
    EnumChildWindows(s.found, collectChild, reinterpret_cast<LPARAM>(&children));
    std::wstring text;
    HWND button = nullptr;
    for (HWND c : children) {
        const std::wstring cls = className(c);
        // If several statics have id 0xFFFF, the last one supplies the text. The first button
        // found is the one that gets pressed.
        if (_wcsicmp(cls.c_str(), L"Static") == 0 && GetDlgCtrlID(c) == 0xFFFF) text = windowText(c);
        if (_wcsicmp(cls.c_str(), L"Button") == 0 && button == nullptr) button = c;
    }
    DWORD pid = 0;
    // The owning process id is read before the press, since the box may be gone once the click is
    // handled.
    GetWindowThreadProcessId(s.found, &pid);
    if (button != nullptr) PostMessageW(button, BM_CLICK, 0, 0);
    else PostMessageW(s.found, WM_COMMAND, IDOK, 0);
    emit("{\"text\":" + json(text) + ",\"pid\":" + json(static_cast<long long>(pid)) + "}");
    return 0;
}

// Counts the WM_APP + 2 messages the fake window receives; the count is printed only after its
// loop ends.
long long g_showRequests = 0;
LRESULT CALLBACK fakeProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP + 2) {
        ++g_showRequests;
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

int cmdFakeWindow(int seconds) {
    // The mutex is made without taking ownership. Keeping the handle open keeps the named mutex in
    // existence until the command ends.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Vantral.GUI.2");
    if (mutex == nullptr) return fail("CreateMutex failed");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = fakeProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    if (!RegisterClassExW(&wc)) return fail("RegisterClassEx failed");
    // The window is never shown, but FindWindowW also finds hidden windows, so lookups by kClass
    // reach it.
    HWND w = CreateWindowExW(0, kClass, L"not the launcher", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (w == nullptr) return fail("CreateWindowEx failed");
    // Ready is printed only once both the mutex and the window exist.
    emit("{\"ready\":true}");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    DestroyWindow(w);
    CloseHandle(mutex);
    emit("{\"showRequests\":" + json(g_showRequests) + "}");
    return 0;
}

int cmdScreenshot(const std::wstring& file) {
    HWND w = waitWindow(5000);
    if (w == nullptr) return fail("no launcher window");
    RECT r{};
    GetWindowRect(w, &r);
    const int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = height;  // bottom-up, as a .bmp file stores it
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    // Copies the screen area under the window's rectangle, so anything covering the window is
    // captured too.
    BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    // GdiFlush makes the BitBlt complete before the bits are read below.
    GdiFlush();
    // 32-bit rows need no padding, because width × 4 is always a multiple of 4. A 526 × 439 window
    // gives 923,656 bytes.
    const DWORD imageBytes = static_cast<DWORD>(width) * height * 4;
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    // The pixels follow the file header and the info header directly; at 32 bits there is no color
    // table.
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + imageBytes;
    HANDLE f = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    bool ok = f != INVALID_HANDLE_VALUE;
    DWORD done = 0;
    ok = ok && WriteFile(f, &fh, sizeof fh, &done, nullptr) && WriteFile(f, &bi.bmiHeader, sizeof bi.bmiHeader, &done, nullptr) &&
         WriteFile(f, bits, imageBytes, &done, nullptr);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    // GDI objects and the file handle are released before a failure is reported.
    if (!ok) return fail("cannot write the screenshot");
    emit("{\"width\":" + json(static_cast<long long>(width)) + ",\"height\":" + json(static_cast<long long>(height)) + "}");
    return 0;
}

int cmdHold(const std::wstring& file, int holdMs, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    HANDLE f = INVALID_HANDLE_VALUE;
    for (;;) {
        // Opens with read and write access but shares only reading, so while the file is held no
        // one else can open it for writing or delete it. A missing file or a sharing conflict
        // keeps the loop retrying every 20 ms until the timeout.
        f = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f != INVALID_HANDLE_VALUE) break;
        if (std::chrono::steady_clock::now() >= end) return fail("cannot open the file for writing");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static const char kOther[] = "held by the launcher tests";
    DWORD done = 0;
    // Writes from offset 0, then cuts the file at the end of the new bytes, so its content is
    // exactly the marker text.
    const bool ok = WriteFile(f, kOther, sizeof kOther - 1, &done, nullptr) && SetEndOfFile(f);
    if (!ok) {
        CloseHandle(f);
        return fail("cannot overwrite the file");
    }
    emit("{\"held\":true}");
    // The file stays open, and so stays locked, for the whole hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    CloseHandle(f);
    return 0;
}

int cmdHoldMutex(const std::wstring& name, int holdMs) {
    // CreateMutexW creates the mutex or opens an existing one without taking it. The wait then
    // takes ownership, giving up after 60 s.
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (m == nullptr) return fail("cannot make the mutex");
    if (WaitForSingleObject(m, 60000) != WAIT_OBJECT_0) {
        CloseHandle(m);
        return fail("cannot own the mutex");
    }
    emit("{\"held\":true}");
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    // Ownership is given back before the handle is closed.
    ReleaseMutex(m);
    CloseHandle(m);
    return 0;
}

// WM_NULL does nothing, but it is only answered while the launcher's thread is pumping messages.
// The count and the slowest time show how responsive that thread stayed.
int cmdAnswers(int count, int everyMs, int withinMs) {
    HWND w = waitWindow(5000);
    if (w == nullptr) return fail("no launcher window");
    long long answered = 0, slowest = 0;
    for (int i = 0; i < count; ++i) {
        // The first message goes out with no pause; later ones come everyMs apart.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
        const auto start = std::chrono::steady_clock::now();
        DWORD_PTR result = 0;
        const bool ok = SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(withinMs), &result) != 0;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // A timed-out message still counts toward the slowest time, at about withinMs.
        answered += ok;
        if (ms > slowest) slowest = ms;
    }
    emit("{\"asked\":" + json(static_cast<long long>(count)) + ",\"answered\":" + json(answered) +
         ",\"slowest_ms\":" + json(slowest) + "}");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return fail("usage: launcher_probe COMMAND ...");
    const std::wstring cmd = argv[1];
    // The timeout is read once, from anywhere in the arguments, and passed to the commands that
    // wait. A command without its required arguments falls through to unknown command.
    const int timeoutMs = timeoutArg(argc, argv, 10000);
    if (cmd == L"window") return cmdWindow(timeoutMs);
    // _wtoi gives 0 for a non-number, so a malformed id asks for control 0.
    if (cmd == L"click" && argc > 2) return cmdClick(_wtoi(argv[2]));
    if (cmd == L"close") {
        HWND w = waitWindow(5000);
        if (w == nullptr) return fail("no launcher window");
        // Posted, as the title bar's X would post it; the reply does not wait for the window to
        // go.
        PostMessageW(w, WM_CLOSE, 0, 0);
        emit("{\"closed\":true}");
        return 0;
    }
    if (cmd == L"gone") return cmdGone(timeoutMs);
    if (cmd == L"clipboard") return cmdClipboard();
    if (cmd == L"run-value") return cmdRunValue();
    if (cmd == L"processes") return cmdProcesses();
    if (cmd == L"kill" && argc > 2) return cmdKill(argv[2]);
    if (cmd == L"dialog") return cmdDialog(timeoutMs);
    if (cmd == L"fake-window" && argc > 2) return cmdFakeWindow(_wtoi(argv[2]));
    if (cmd == L"screenshot" && argc > 2) return cmdScreenshot(argv[2]);
    if (cmd == L"hold" && argc > 3) return cmdHold(argv[2], _wtoi(argv[3]), timeoutMs);
    if (cmd == L"hold-mutex" && argc > 3) return cmdHoldMutex(argv[2], _wtoi(argv[3]));
    if (cmd == L"answers" && argc > 4) return cmdAnswers(_wtoi(argv[2]), _wtoi(argv[3]), _wtoi(argv[4]));
    return fail("unknown command");
}
