// What the main window shows, apart from drawing it: the layout in units of
// 96 DPI, the fonts, the fixed texts, and what a state of the supervisor
// looks like in the window. The Win32 window (window_win.cpp) only applies it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "launcher/clientstate/state.h"

namespace vantral::launcher::app {

// The client area, in units of 96 DPI.
inline constexpr int kClientWidth = 520;
inline constexpr int kClientHeight = 410;

// Control identifiers (labels have 0).
inline constexpr int kIdCopy = 101;
inline constexpr int kIdReconnect = 102;
inline constexpr int kIdStop = 103;
inline constexpr int kIdLogin = 104;

enum class FontRole { body, title, code, note };

struct FontSpec {
    std::string_view face;
    int points;
    bool bold;
};
FontSpec fontSpec(FontRole role);

enum class ControlKind {
    label,          // "STATIC", left-aligned
    centeredLabel,  // "STATIC", SS_CENTER
    pushButton,     // "BUTTON", WS_TABSTOP, push button
    checkbox,       // "BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX
};

struct ControlSpec {
    ControlKind kind;
    int x, y, width, height;  // units of 96 DPI, relative to the client area
    int id;
    FontRole font;
    std::string_view text;  // initial text; the note's is noteText()
};

// Indexes into kLayout, in creation order.
enum LayoutIndex {
    kTitleRow, kIntroRow, kCodeRow, kStatusRow, kCopyRow, kReconnectRow, kStopRow, kLoginRow, kNoteRow, kControlCount
};
extern const std::array<ControlSpec, kControlCount> kLayout;

// The note under the controls: the install location, the unsigned-program
// hint, and the launcher's version text on a second line.
std::string noteText();

// The common-controls version 6 dependency manifest ("ui.manifest"), 372 bytes.
std::string_view manifestText();

// `units` of 96 DPI at `scale` (DPI / 96), rounded half up to whole pixels.
int scaled(int units, double scale);
// The height given to CreateFontW for `points` at `dpi`: the character height
// -((points × dpi + 36) / 72), integer division.
int fontHeight(int points, int dpi);

struct Origin {
    int x, y;
};
// The origin that centres a `width` × `height` window in a work area.
Origin centeredOrigin(int workLeft, int workTop, int workWidth, int workHeight, int width, int height);

// The supervisor's state as the window shows it.
struct View {
    std::string code;    // the large label
    std::string status;  // the status line
    bool copyEnabled = false;
    bool reconnectEnabled = false;
};
View viewOf(clientstate::Phase phase, std::string_view code, std::string_view message, bool running);

// The status line after a successful copy of the code.
inline constexpr std::string_view kCopiedMessage = "协助码已复制到剪贴板。";
// The status line after a failed change of the Run value (the reason follows).
inline constexpr std::string_view kAutostartFailedPrefix = "自启动设置失败：";

}  // namespace vantral::launcher::app
