/*
 * Maps key and modifier names to a Windows virtual key, its extended-key flag and an X keysym,
 * from one table. kNamed lists the named keys with the flag left false. table(), built once on
 * first use through keyTable(), copies them, sets the flag from extendedVK and adds F1 to F24 by
 * arithmetic. lookupKey lowercases its input and searches the named entries before parsing
 * function keys. lookupModifier matches its own case-sensitive list and then returns the named
 * entry of the same name.
 */
#include "desktop/keys.h"

#include <array>
#include <string>

#include "base/strings.h"

namespace vantral::desktop {
namespace {

// X keysyms (X11/keysymdef.h), kept here so the table stays portable.
constexpr std::uint32_t XK_BackSpace = 0xff08, XK_Tab = 0xff09, XK_Return = 0xff0d, XK_Pause = 0xff13,
                        XK_Scroll_Lock = 0xff14, XK_Escape = 0xff1b, XK_Home = 0xff50, XK_Left = 0xff51,
                        XK_Up = 0xff52, XK_Right = 0xff53, XK_Down = 0xff54, XK_Prior = 0xff55,
                        XK_Next = 0xff56, XK_End = 0xff57, XK_Print = 0xff61, XK_Insert = 0xff63,
                        XK_Menu = 0xff67, XK_Num_Lock = 0xff7f, XK_F1 = 0xffbe, XK_Shift_L = 0xffe1,
                        XK_Shift_R = 0xffe2, XK_Control_L = 0xffe3, XK_Control_R = 0xffe4,
                        XK_Caps_Lock = 0xffe5, XK_Alt_L = 0xffe9, XK_Alt_R = 0xffea, XK_Super_L = 0xffeb,
                        XK_Super_R = 0xffec, XK_Delete = 0xffff, XK_space = 0x20;

// One name of a key; several names may share the same keyInfo, as "enter" and "return" do.
struct namedKey {
    std::string_view name;
    keyInfo info;
};

// Returns true only for the listed codes; the left-hand Shift, Control and Alt codes (160, 162,
// 164) give false.
bool extendedVK(std::uint16_t vk) {
    switch (vk) {
    case 45: case 46: case 36: case 35: case 33: case 34:  // Insert Delete Home End Prior Next
    case 37: case 38: case 39: case 40:                    // arrows
    case 144: case 44:                                     // NumLock Snapshot
    case 163: case 165:                                    // right Control, right Menu
    case 91: case 92: case 93:                             // Windows keys, Apps
        return true;
    default:
        return false;
    }
}

// Builds an entry with the extended flag false; table() sets the real flag afterwards, so kNamed
// itself never carries it.
constexpr keyInfo k(std::uint16_t vk, std::uint32_t keysym) { return keyInfo{vk, false, keysym}; }

const std::array kNamed = {
    namedKey{"enter", k(13, XK_Return)},        namedKey{"return", k(13, XK_Return)},
    namedKey{"tab", k(9, XK_Tab)},              namedKey{"space", k(32, XK_space)},
    namedKey{"backspace", k(8, XK_BackSpace)},  namedKey{"delete", k(46, XK_Delete)},
    namedKey{"esc", k(27, XK_Escape)},          namedKey{"escape", k(27, XK_Escape)},
    namedKey{"up", k(38, XK_Up)},               namedKey{"down", k(40, XK_Down)},
    namedKey{"left", k(37, XK_Left)},           namedKey{"right", k(39, XK_Right)},
    namedKey{"home", k(36, XK_Home)},           namedKey{"end", k(35, XK_End)},
    namedKey{"pageup", k(33, XK_Prior)},        namedKey{"pgup", k(33, XK_Prior)},
    namedKey{"pagedown", k(34, XK_Next)},       namedKey{"pgdn", k(34, XK_Next)},
    namedKey{"insert", k(45, XK_Insert)},
    namedKey{"shift", k(16, XK_Shift_L)},       namedKey{"shiftl", k(160, XK_Shift_L)},
    namedKey{"shiftr", k(161, XK_Shift_R)},
    namedKey{"ctrl", k(17, XK_Control_L)},      namedKey{"control", k(17, XK_Control_L)},
    namedKey{"ctrll", k(162, XK_Control_L)},    namedKey{"ctrlr", k(163, XK_Control_R)},
    namedKey{"alt", k(18, XK_Alt_L)},           namedKey{"altl", k(164, XK_Alt_L)},
    namedKey{"altr", k(165, XK_Alt_R)},
    namedKey{"cmd", k(91, XK_Super_L)},         namedKey{"cmdl", k(91, XK_Super_L)},
    namedKey{"win", k(91, XK_Super_L)},
    namedKey{"cmdr", k(92, XK_Super_R)},        namedKey{"rwin", k(92, XK_Super_R)},
    namedKey{"capslock", k(20, XK_Caps_Lock)},
    namedKey{"print", k(44, XK_Print)},         namedKey{"printscreen", k(44, XK_Print)},
    namedKey{"menu", k(93, XK_Menu)},
    namedKey{"num_lock", k(144, XK_Num_Lock)},  namedKey{"scroll_lock", k(145, XK_Scroll_Lock)},
    namedKey{"pause", k(19, XK_Pause)},
};

// The modifier names, compared case-sensitively.
constexpr std::array<std::string_view, 15> kModifierNames = {
    "alt", "altl", "altr", "ctrl", "control", "ctrll", "ctrlr", "shift",
    "shiftl", "shiftr", "cmd", "cmdl", "cmdr", "win", "rwin"};

// Entries are handed out by pointer from lookupKey and lookupModifier, so they live as long as the
// program; fkeys[i] is F(i+1) with virtual key 112 + i and keysym XK_F1 + i, e.g. fkeys[11] is F12
// with 123 and 0xffc9.
struct table {
    std::array<namedKey, kNamed.size()> named;
    std::array<keyInfo, 24> fkeys;
    table() {
        for (std::size_t i = 0; i < kNamed.size(); ++i) {
            named[i] = kNamed[i];
            named[i].info.extended = extendedVK(named[i].info.vk);
        }
        for (std::size_t i = 0; i < fkeys.size(); ++i) {
            fkeys[i] = keyInfo{static_cast<std::uint16_t>(112 + i), false, static_cast<std::uint32_t>(XK_F1 + i)};
        }
    }
};

// A function-local static is initialised once on the first call, and the language makes that
// initialisation thread-safe, so the flags and F-keys are filled before any lookup reads them.
const table& keyTable() {
    static const table t;
    return t;
}

// An exact-match linear search; the caller must pass a lower-case name, since every table name is
// lower case.
const keyInfo* findNamed(std::string_view lower) {
    for (const auto& e : keyTable().named) {
        if (e.name == lower) return &e.info;
    }
    return nullptr;
}

}  // namespace

bool isExtendedVK(std::uint16_t vk) { return extendedVK(vk); }

const keyInfo* lookupKey(std::string_view name) {
    const std::string lower = base::toLowerASCII(name);
    if (const keyInfo* named = findNamed(lower)) return named;
    // "f1" to "f24"
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < lower.size(); ++i) {
            // Any non-digit after the "f" ends the lookup, so "fx" and "f1a" give nullptr.
            if (lower[i] < '0' || lower[i] > '9') return nullptr;
            n = n * 10 + (lower[i] - '0');
        }
        // The second-character test rejects leading zeros, so "f0" and "f01" give nullptr, while
        // "f12" gives n = 12 and fkeys[11]; "f25" is out of range.
        if (lower[1] != '0' && n >= 1 && n <= 24) return &keyTable().fkeys[static_cast<std::size_t>(n - 1)];
    }
    return nullptr;
}

// The comparison is case-sensitive, so "Alt" gives nullptr; each listed name is also in kNamed, so
// a match always finds its entry.
const keyInfo* lookupModifier(std::string_view name) {
    for (std::string_view m : kModifierNames) {
        if (m == name) return findNamed(m);
    }
    return nullptr;
}

// Only the exact lower-case names match; "Left" gives an empty view.
std::string_view physicalButton(std::string_view button, bool swapped) {
    if (button == "left") return swapped ? "right" : "left";
    if (button == "right") return swapped ? "left" : "right";
    if (button == "center") return "center";
    return {};
}

}  // namespace vantral::desktop
