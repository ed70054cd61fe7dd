/*
 * Builds and runs the launcher's Win32 window: runUI registers the class, creates the window,
 * starts the first client and pumps messages, while wndProc routes each message to the single ui
 * record reached through g_ui. The supervisor's change callback only posts kStateChangedMessage
 * through a shared atomic handle, so render runs on the UI thread from a fresh snapshot. Button
 * clicks map to copy, reconnect, quit and toggleLogin, and closing minimises instead of exiting. A
 * scoped cleanup object clears the callback target, shuts down the supervisor, deletes the fonts
 * and clears g_ui on every exit from runUI.
 */
#include "launcher/app/window.h"

#include <commctrl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/utf.h"
#include "base/win/error.h"
#include "base/win/text.h"
#include "launcher/app/autostart.h"
#include "launcher/app/resource_ids.h"
#include "launcher/app/texts.h"
#include "launcher/app/view.h"
#include "launcher/launcher_log.h"
#include "launcher/safe_write.h"

namespace vantral::launcher::app {
namespace {

constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// The horizontal dots per inch of the screen.
int systemDpi() {
    HDC dc = GetDC(nullptr);
    // Falls back to 96, the scale-1.0 density, when no screen DC is available or the device
    // reports a non-positive value.
    const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    if (dc != nullptr) ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : 96;
}

// The text as UTF-16 with its terminator; a text holding a NUL character
// shows as empty.
std::wstring utf16(std::string_view text) {
    base::Result<std::wstring> w = base::win::toUtf16(text);
    return w ? *w : std::wstring();
}

void setText(HWND w, std::string_view text) { SetWindowTextW(w, utf16(text).c_str()); }

HICON loadAppIcon(int cxIndex, int cyIndex) {
    // LR_SHARED leaves the icon to the system, so it is never destroyed here; its size comes from
    // the given system metrics.
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(VANTRAL_ICON_APP), IMAGE_ICON,
                                         GetSystemMetrics(cxIndex), GetSystemMetrics(cyIndex), LR_SHARED));
}

Origin centeredOnCursorMonitor(int width, int height) {
    POINT pt{};
    GetCursorPos(&pt);
    HMONITOR mon = MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    // Centres the window on the work area of the monitor nearest the cursor, which excludes the
    // taskbar. Without monitor information the window goes to (100, 100).
    if (mon == nullptr || !GetMonitorInfoW(mon, &mi)) return {100, 100};
    const RECT& wa = mi.rcWork;
    return centeredOrigin(wa.left, wa.top, wa.right - wa.left, wa.bottom - wa.top, width, height);
}

// The window's record; one per process, reachable from the window procedure.
struct ui {
    HWND hwnd = nullptr;
    HWND title = nullptr, intro = nullptr, code = nullptr, status = nullptr, note = nullptr;
    HWND btnCopy = nullptr, btnReconnect = nullptr, btnStop = nullptr;
    HWND chkLogin = nullptr;
    std::vector<HFONT> fonts;
    double scale = 1.0;
    // Not owned; runUI points it at the caller's supervisor for the record's whole life.
    core::supervisor* sup = nullptr;
    paths p;
    bool quitting = false;
    // The window the supervisor's change callback posts to; cleared before
    // the record goes away, so a late callback posts nowhere.
    std::shared_ptr<std::atomic<HWND>> target = std::make_shared<std::atomic<HWND>>(nullptr);

    // Each call creates a new font at the current screen DPI and records it in fonts, which the
    // cleanup in runUI deletes.
    HFONT font(FontRole role) {
        const FontSpec spec = fontSpec(role);
        HFONT f = CreateFontW(fontHeight(spec.points, systemDpi()), 0, 0, 0, spec.bold ? FW_BOLD : FW_NORMAL, FALSE,
                              FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                              CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, utf16(spec.face).c_str());
        fonts.push_back(f);
        return f;
    }

    HWND control(const wchar_t* cls, std::string_view text, DWORD style, const ControlSpec& c, HFONT f) {
        // The control id travels in the HMENU parameter, which is how WM_COMMAND later reports
        // which button was clicked.
        HWND w = CreateWindowExW(0, cls, utf16(text).c_str(), style | WS_CHILD | WS_VISIBLE, scaled(c.x, scale),
                                 scaled(c.y, scale), scaled(c.width, scale), scaled(c.height, scale), hwnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), GetModuleHandleW(nullptr),
                                 nullptr);
        if (w != nullptr && f != nullptr) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
        return w;
    }

    // Runs from WM_CREATE, inside runUI's CreateWindowExW, so hwnd and the callback target are set
    // before that call even returns.
    void build(HWND w) {
        hwnd = w;
        target->store(w);
        HFONT byRole[4];
        byRole[static_cast<int>(FontRole::body)] = font(FontRole::body);
        byRole[static_cast<int>(FontRole::title)] = font(FontRole::title);
        byRole[static_cast<int>(FontRole::code)] = font(FontRole::code);
        byRole[static_cast<int>(FontRole::note)] = font(FontRole::note);
        // This slot order must match LayoutIndex and kLayout, or handles would land in the wrong
        // fields.
        HWND* slots[kControlCount] = {&title, &intro, &code, &status, &btnCopy, &btnReconnect, &btnStop, &chkLogin,
                                      &note};
        const std::string note = noteText();
        for (int i = 0; i < kControlCount; ++i) {
            const ControlSpec& c = kLayout[i];
            const wchar_t* cls = L"STATIC";
            DWORD style = SS_LEFT;
            switch (c.kind) {
                case ControlKind::label: break;
                case ControlKind::centeredLabel: style = SS_CENTER; break;
                case ControlKind::pushButton: cls = L"BUTTON"; style = WS_TABSTOP | BS_PUSHBUTTON; break;
                case ControlKind::checkbox: cls = L"BUTTON"; style = WS_TABSTOP | BS_AUTOCHECKBOX; break;
            }
            *slots[i] = control(cls, i == kNoteRow ? std::string_view(note) : c.text, style, c,
                                byRole[static_cast<int>(c.font)]);
        }
        // The checkbox shows the saved choice. Both buttons start disabled until the first render
        // enables what the state allows.
        if (loginDesired(p)) SendMessageW(chkLogin, BM_SETCHECK, BST_CHECKED, 0);
        EnableWindow(btnCopy, FALSE);
        EnableWindow(btnReconnect, FALSE);
    }

    void render() {
        // Takes one snapshot so the code, status and button states all come from the same moment.
        const core::supervisorSnapshot s = sup->snapshot();
        const View v = viewOf(s.phase, s.code, s.message, s.running);
        setText(code, v.code);
        setText(status, v.status);
        EnableWindow(btnCopy, v.copyEnabled);
        EnableWindow(btnReconnect, v.reconnectEnabled);
    }

    void show() {
        ShowWindow(hwnd, SW_RESTORE);
        SetForegroundWindow(hwnd);
    }

    void copy() {
        const core::supervisorSnapshot s = sup->snapshot();
        // Copies the supervisor's current code rather than the label text, and changes the status
        // only after the clipboard accepted it. The next render overwrites that status.
        if (!s.code.empty() && setClipboardText(hwnd, s.code)) setText(status, kCopiedMessage);
    }

    void quit() {
        quitting = true;
        // The supervisor is stopped before the window is destroyed; WM_DESTROY then posts the quit
        // message that ends the loop in runUI.
        sup->shutdown();
        DestroyWindow(hwnd);
    }

    void toggleLogin() {
        // BS_AUTOCHECKBOX has already flipped the check before WM_COMMAND arrives, so this reads
        // the newly wanted state.
        const bool on = SendMessageW(chkLogin, BM_GETCHECK, 0, 0) == BST_CHECKED;
        if (base::Error err = applyAutostart(p, on)) {
            logf(p, kLogAutostartFailed, err);
            setText(status, std::string(kAutostartFailedPrefix) + err.message());
            // On failure the check is flipped back, so the box keeps showing the setting actually
            // in effect, and the choice is not saved.
            SendMessageW(chkLogin, BM_SETCHECK, on ? BST_UNCHECKED : BST_CHECKED, 0);
            return;
        }
        saveLoginChoice(p, on);
    }
};

// Set by runUI before the window exists, so WM_CREATE finds it; messages arriving while it is null
// get default handling.
ui* g_ui = nullptr;

LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    ui* u = g_ui;
    if (u == nullptr) return DefWindowProcW(w, msg, wp, lp);
    switch (msg) {
        case WM_CREATE: u->build(w); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        case WM_CLOSE:
            if (u->quitting) break;
            ShowWindow(w, SW_MINIMIZE);
            return 0;
        // Allows the session to end. When WM_ENDSESSION confirms it (wp non-zero), the client is
        // shut down while the session ends.
        case WM_QUERYENDSESSION: return 1;
        case WM_ENDSESSION:
            if (wp != 0) u->sup->shutdown();
            return 0;
        case WM_COMMAND:
            switch (LOWORD(wp)) {
                case kIdCopy: u->copy(); break;
                case kIdReconnect: u->sup->reconnect(); break;
                case kIdStop: u->quit(); break;
                case kIdLogin: u->toggleLogin(); break;
                default: break;
            }
            return 0;
        // Posted by the supervisor's change callback from any thread; handling it here keeps all
        // control updates on the UI thread.
        case kStateChangedMessage: u->render(); return 0;
        case kShowMessage: u->show(); return 0;
        default: break;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

void enableVisualStyles(const paths& p) {
    // ensureFile returns an error on failure, so any problem writing the manifest leaves the
    // classic look.
    if (ensureFile(p.manifest, manifestText())) return;
    const std::wstring source = utf16(p.manifest);
    ACTCTXW ctx{};
    ctx.cbSize = sizeof ctx;
    ctx.lpSource = source.c_str();
    HANDLE h = CreateActCtxW(&ctx);
    if (h == INVALID_HANDLE_VALUE) return;
    ULONG_PTR cookie = 0;
    ActivateActCtx(h, &cookie);  // active for the life of the process
    INITCOMMONCONTROLSEX icc{sizeof icc, 0xFF};
    InitCommonControlsEx(&icc);
}

int messageBox(HWND owner, std::string_view text, UINT flags) {
    return MessageBoxW(owner, utf16(text).c_str(), utf16(kTitle).c_str(), flags);
}

bool setClipboardText(HWND owner, std::string_view text) {
    base::Result<std::wstring> w = base::win::toUtf16(text);
    if (!w) return false;
    if (!OpenClipboard(owner)) return false;
    bool ok = false;
    EmptyClipboard();
    // Includes the terminator: a nine-character code such as "AB12-CD34" needs (9 + 1) × 2 = 20
    // bytes.
    const std::size_t bytes = (w->size() + 1) * sizeof(wchar_t);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (mem != nullptr) {
        void* dst = GlobalLock(mem);
        if (dst != nullptr) {
            std::memcpy(dst, w->c_str(), bytes);
            GlobalUnlock(mem);
            ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
        }
        // After SetClipboardData succeeds the clipboard owns the memory, so it is freed here only
        // on failure.
        if (!ok) GlobalFree(mem);
    }
    CloseClipboard();
    return ok;
}

base::Error runUI(const paths& p, core::supervisor& sup, bool background) {
    ui u;
    u.scale = systemDpi() / 96.0;
    u.p = p;
    u.sup = &sup;
    g_ui = &u;
    std::shared_ptr<std::atomic<HWND>> target = u.target;
    // The callback captures only the shared target, not the ui record, so it stays valid after
    // runUI returns and posts nowhere once the target is cleared.
    sup.setOnChange([target] {
        if (HWND w = target->load()) PostMessageW(w, kStateChangedMessage, 0, 0);
    });
    // The destructor runs on every return, including the registration and creation failures. It
    // clears the target first, so no further posts reach a destroyed window.
    struct cleanup {
        ui& u;
        core::supervisor& sup;
        ~cleanup() {
            u.target->store(nullptr);
            sup.shutdown();
            for (HFONT f : u.fonts) DeleteObject(f);
            g_ui = nullptr;
        }
    } atEnd{u, sup};

    HINSTANCE inst = GetModuleHandleW(nullptr);
    const std::wstring cls(kWindowClass);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = 0;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.hIcon = loadAppIcon(SM_CXICON, SM_CYICON);
    wc.hIconSm = loadAppIcon(SM_CXSMICON, SM_CYSMICON);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = cls.c_str();
    // Clearing the last error lets lastErrorOrCallFailed tell a real error code from a failure
    // that set none.
    SetLastError(0);
    if (RegisterClassExW(&wc) == 0) return base::Errorf("RegisterClassEx: %w", base::win::lastErrorOrCallFailed());

    RECT r{0, 0, scaled(kClientWidth, u.scale), scaled(kClientHeight, u.scale)};
    // Turns the scaled client size into the outer window size with caption and borders; at scale
    // 1.25 the client area is 650 × 513 (410 × 1.25 = 512.5, rounded up).
    AdjustWindowRectEx(&r, kWindowStyle, FALSE, 0);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    const Origin at = centeredOnCursorMonitor(width, height);
    SetLastError(0);
    HWND w = CreateWindowExW(0, cls.c_str(), utf16(kTitle).c_str(), kWindowStyle, at.x, at.y, width, height, nullptr,
                             nullptr, inst, nullptr);
    if (w == nullptr) return base::Errorf("CreateWindowEx: %w", base::win::lastErrorOrCallFailed());

    if (background) {
        ShowWindow(w, SW_SHOWMINNOACTIVE);
    } else {
        ShowWindow(w, SW_SHOWNORMAL);
        SetForegroundWindow(w);
    }
    UpdateWindow(w);
    // The first client starts only after the window exists, so its first change notification has a
    // window to post to.
    sup.launch(-1);
    u.render();

    MSG msg;
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // GetMessageW returns -1 on error, which also ends the loop.
        if (got == 0 || got == -1) break;
        // IsDialogMessageW gives Tab and keyboard navigation between the WS_TABSTOP controls; the
        // IsWindow check skips it once the window is destroyed.
        if (u.hwnd != nullptr && IsWindow(u.hwnd) && IsDialogMessageW(u.hwnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return {};
}

}  // namespace vantral::launcher::app
