// The desktop backend: list the displays, capture (part of) a display, and
// perform one input action. Every request is validated against fixed limits
// before anything touches the desktop, and every pointer action is checked
// afterwards by reading the cursor position back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "imaging/image.h"

namespace vantral::desktop {

// An integer pixel rectangle: min corner inclusive, max corner exclusive.
struct Rect {
    int minX = 0, minY = 0, maxX = 0, maxY = 0;

    bool empty() const { return minX >= maxX || minY >= maxY; }
    bool contains(int x, int y) const { return minX <= x && x < maxX && minY <= y && y < maxY; }
    int width() const { return maxX - minX; }
    int height() const { return maxY - minY; }
    bool operator==(const Rect&) const = default;
};

struct Display {
    std::string ID;
    Rect Bounds;
    double Scale = 1.0;
    bool Primary = false;
    bool operator==(const Display&) const = default;
};

struct CaptureRequest {
    std::string DisplayID;
    std::optional<Rect> Region;  // absent: the whole display
    int MaxWidth = 0;            // 320..2560
    std::string Format;          // "png", "jpg", "jpeg" (any letter case)
    int JPEGQuality = 0;         // 60..95, checked for the JPEG formats only
};

struct Frame {
    Display display;
    base::WallTime CapturedAt;
    imaging::Image Image;  // its own bounds start at (0, 0)
};

struct InputAction {
    std::string Kind;  // "move", "click", "scroll", "key", "text"
    int X = 0, Y = 0;
    std::string Button;  // "left", "right", "center"
    int Clicks = 0;      // 1 or 2
    int DeltaX = 0, DeltaY = 0;
    std::string Text;
    std::string Key;
    std::vector<std::string> Modifiers;
};

struct ActionResult {
    base::WallTime AcceptedAt;
    int CursorX = 0, CursorY = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual base::Result<std::vector<Display>> Displays(const base::Context& ctx) = 0;
    virtual base::Result<Frame> Capture(const base::Context& ctx, const CaptureRequest& req) = 0;
    virtual base::Result<ActionResult> Act(const base::Context& ctx, const InputAction& a) = 0;
};

// The platform desktop facility (facility.h).
class facility;

// Makes the platform backend (Windows: enablePhysicalPixelCoordinates first).
// Never fails: a missing display shows up as Displays' error ("desktop:
// Windows display is unavailable" on Windows; on Linux "desktop: X display is
// unavailable: %w" with the reason). The X connection is opened lazily,
// reopened as needed and closed with the backend.
std::unique_ptr<Backend> New();

// The same backend over a given facility.
std::unique_ptr<Backend> newWithFacility(std::unique_ptr<facility> f);

// The pure checks that Capture and Act run first; the first failure wins.
base::Error ValidateCapture(const CaptureRequest& req, const std::vector<Display>& displays);
base::Error ValidateAction(const std::vector<Display>& displays, const InputAction& a);
// The point must lie inside the bounds of at least one display.
base::Error validatePoint(int x, int y, const std::vector<Display>& displays);

}  // namespace vantral::desktop
