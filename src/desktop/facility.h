// The desktop automation facility: the small platform interface under the
// backend. facility_win.cpp implements it with GDI and SendInput,
// facility_x11.cpp with Xlib, MIT-SHM, XRandR and XTest; tests may script one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/backend.h"
#include "imaging/image.h"

namespace vantral::desktop {

class facility {
public:
    virtual ~facility() = default;

    // The primary screen's bounds. An error when the display cannot be
    // reached; an empty rectangle when its size reads as zero.
    virtual base::Result<Rect> displays() = 0;
    // The pixels of that screen rectangle as opaque RGBA, (0,0)-(w,h).
    virtual base::Result<imaging::Image> capture(const Rect& r) = 0;
    // Sets the cursor to an absolute screen position.
    virtual void move(int x, int y) = 0;
    // Presses and releases "left", "right" or "center" at the cursor; twice,
    // 50 ms apart, for a double click.
    virtual base::Error click(const std::string& button, bool doubleClick) = 0;
    // Wheel steps: positive dy scrolls down, positive dx scrolls right; at
    // most 1000 steps each way (more are cut to 1000). An error when the
    // system refused the input.
    virtual base::Error scroll(int dx, int dy) = 0;
    // Taps a named key (keys.h, or one character) with the given modifiers;
    // an unknown key name is an error naming the key.
    virtual base::Error keyTap(const std::string& key, const std::vector<std::string>& modifiers) = 0;
    // Types UTF-8 text, a character at a time; stops between characters
    // once `ctx` is done (its error returned). An error when the system
    // refused a character (nothing after it is typed).
    virtual base::Error typeText(const base::Context& ctx, const std::string& text) = 0;
    // The cursor position; (0, 0) when it cannot be read.
    struct point {
        int x = 0, y = 0;
    };
    virtual point location() = 0;
};

// The platform facility (facility_win.cpp / facility_x11.cpp).
std::unique_ptr<facility> newPlatformFacility();

#ifdef _WIN32
// Per-monitor DPI awareness (version 2) when the system offers it.
void enablePhysicalPixelCoordinates();
#endif

}  // namespace vantral::desktop
