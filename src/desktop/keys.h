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

}  // namespace vantral::desktop
