// The key names of key taps and the modifier names, one table for both
// platforms: each name maps to a Windows virtual key (with its extended-key
// flag) and to the X keysym of the same key.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantral::desktop {

struct keyInfo {
    std::uint16_t vk = 0;       // Windows virtual key
    bool extended = false;      // sent with KEYEVENTF_EXTENDEDKEY
    std::uint32_t keysym = 0;   // X keysym
};

// A named key ("enter", "pgup", "f12", ...), matched case-insensitively;
// nullptr for a name not in the table (one-character names are not in it).
const keyInfo* lookupKey(std::string_view name);

// A modifier name ("alt", "ctrlr", "win", ...), matched case-sensitively;
// nullptr for any other text (such entries are ignored).
const keyInfo* lookupModifier(std::string_view name);

// True for the virtual keys sent with the extended-key flag.
bool isExtendedVK(std::uint16_t vk);

// The physical mouse button ("left", "right", "center") that does what an
// operator's button name means to the user: with the buttons swapped (a
// left-handed set-up on Windows, where injected input names physical
// buttons) left and right trade places. Empty for any other name.
std::string_view physicalButton(std::string_view button, bool swapped);

}  // namespace vantral::desktop
