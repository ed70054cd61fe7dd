#include "desktop/backend.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "desktop/facility.h"
#include "imaging/scale.h"

namespace vantral::desktop {
namespace {

constexpr int kMinCaptureWidth = 320;
constexpr int kMaxCaptureWidth = 2560;
constexpr int kMinJPEGQuality = 60;
constexpr int kMaxJPEGQuality = 95;
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxModifiers = 4;

base::Error errNoDisplays() { return base::Error::New("desktop: no displays available"); }

// The backend over a facility: each operation validates, calls the facility
// and checks the result. It keeps no state of its own.
class nativeBackend final : public Backend {
public:
    explicit nativeBackend(std::unique_ptr<facility> f) : f_(std::move(f)) {}

    base::Result<std::vector<Display>> Displays(const base::Context& ctx) override {
        if (base::Error err = ctx.err()) return base::fail(err);
        auto bounds = f_->displays();
        if (!bounds) return base::fail(bounds.error());
        if (bounds->width() <= 0 || bounds->height() <= 0) {
#ifdef _WIN32
            return base::fail(base::Error::New("desktop: Windows display is unavailable"));
#else
            return base::fail(base::Errorf("desktop: X display is unavailable: %w",
                                           base::Error::New(base::format("the screen measures %dx%d",
                                                                         bounds->width(), bounds->height()))));
#endif
        }
        return std::vector<Display>{Display{"primary", *bounds, 1.0, true}};
    }

    base::Result<Frame> Capture(const base::Context& ctx, const CaptureRequest& req) override {
        auto displays = Displays(ctx);
        if (!displays) return base::fail(displays.error());
        if (base::Error err = ValidateCapture(req, *displays)) return base::fail(err);
        Display display;
        for (const Display& d : *displays) {
            if (d.ID == req.DisplayID) {
                display = d;
                break;
            }
        }
        const Rect rect = req.Region ? *req.Region : display.Bounds;
        auto image = f_->capture(rect);
        if (!image) return base::fail(base::Errorf("desktop: capture failed: %w", image.error()));
        if (image->empty() || image->width <= 0 || image->height <= 0) {
            return base::fail(base::Error::New("desktop: capture returned an empty image"));
        }
        Frame frame;
        frame.display = display;
        if (image->width > req.MaxWidth) {
            frame.Image = imaging::scaleToWidth(*image, req.MaxWidth);
        } else {
            frame.Image = std::move(*image);
        }
        frame.CapturedAt = base::wallNow();
        return frame;
    }

    base::Result<ActionResult> Act(const base::Context& ctx, const InputAction& a) override {
        auto displays = Displays(ctx);
        if (!displays) return base::fail(displays.error());
        if (base::Error err = ValidateAction(*displays, a)) return base::fail(err);
        if (base::Error err = ctx.err()) return base::fail(err);

        bool pointer = false;
        if (a.Kind == "key") {
            if (base::Error err = f_->keyTap(a.Key, a.Modifiers)) {
                return base::fail(base::Errorf("desktop: key action failed: %w", err));
            }
        } else if (a.Kind == "move") {
            pointer = true;
            f_->move(a.X, a.Y);
        } else if (a.Kind == "text") {
            if (base::Error err = f_->typeText(ctx, a.Text)) {
                return base::fail(base::Errorf("desktop: text action failed: %w", err));
            }
        } else if (a.Kind == "click") {
            pointer = true;
            f_->move(a.X, a.Y);
            if (base::Error err = f_->click(a.Button, a.Clicks == 2)) {
                return base::fail(base::Errorf("desktop: click failed: %w", err));
            }
        } else if (a.Kind == "scroll") {
            pointer = true;
            f_->move(a.X, a.Y);
            if (base::Error err = f_->scroll(a.DeltaX, a.DeltaY)) {
                return base::fail(base::Errorf("desktop: scroll failed: %w", err));
            }
        }

        const facility::point at = f_->location();
        if (pointer && (at.x != a.X || at.y != a.Y)) {
            return base::fail(base::Errorf(
                "desktop: cursor readback is (%d,%d), expected (%d,%d); input permission may be missing", at.x,
                at.y, a.X, a.Y));
        }
        return ActionResult{base::wallNow(), at.x, at.y};
    }

private:
    std::unique_ptr<facility> f_;
};

}  // namespace

std::unique_ptr<Backend> newWithFacility(std::unique_ptr<facility> f) {
    return std::make_unique<nativeBackend>(std::move(f));
}

std::unique_ptr<Backend> New() {
#ifdef _WIN32
    enablePhysicalPixelCoordinates();
#endif
    return newWithFacility(newPlatformFacility());
}

base::Error validatePoint(int x, int y, const std::vector<Display>& displays) {
    for (const Display& d : displays) {
        if (d.Bounds.contains(x, y)) return {};
    }
    return base::Errorf("desktop: point (%d,%d) is outside the virtual desktop", x, y);
}

base::Error ValidateCapture(const CaptureRequest& req, const std::vector<Display>& displays) {
    if (displays.empty()) return errNoDisplays();
    const Display* display = nullptr;
    for (const Display& d : displays) {
        if (d.ID == req.DisplayID) {
            display = &d;
            break;
        }
    }
    if (display == nullptr) return base::Errorf("desktop: unknown display %q", req.DisplayID);
    if (req.MaxWidth < kMinCaptureWidth || req.MaxWidth > kMaxCaptureWidth) {
        return base::Errorf("desktop: max width must be between %d and %d", kMinCaptureWidth, kMaxCaptureWidth);
    }
    const std::string format = base::toLowerASCII(req.Format);
    if (format == "jpg" || format == "jpeg") {
        if (req.JPEGQuality < kMinJPEGQuality || req.JPEGQuality > kMaxJPEGQuality) {
            return base::Error::New("desktop: JPEG quality must be between 60 and 95");
        }
    } else if (format != "png") {
        return base::Errorf("desktop: unsupported capture format %q", req.Format);
    }
    if (req.Region) {
        const Rect& r = *req.Region;
        const Rect& b = display->Bounds;
        if (r.minX >= r.maxX || r.minY >= r.maxY || r.minX < b.minX || r.minY < b.minY || r.maxX > b.maxX ||
            r.maxY > b.maxY) {
            return base::Error::New("desktop: capture region is outside the selected display");
        }
    }
    return {};
}

base::Error ValidateAction(const std::vector<Display>& displays, const InputAction& a) {
    if (displays.empty()) return errNoDisplays();
    if (a.Kind == "move") return validatePoint(a.X, a.Y, displays);
    if (a.Kind == "click") {
        if (base::Error err = validatePoint(a.X, a.Y, displays)) return err;
        if (a.Button != "left" && a.Button != "right" && a.Button != "center") {
            return base::Error::New("desktop: click button must be left, right, or center");
        }
        if (a.Clicks != 1 && a.Clicks != 2) return base::Error::New("desktop: click count must be one or two");
        return {};
    }
    if (a.Kind == "scroll") {
        if (base::Error err = validatePoint(a.X, a.Y, displays)) return err;
        if (a.DeltaX == 0 && a.DeltaY == 0) return base::Error::New("desktop: scroll delta is empty");
        return {};
    }
    if (a.Kind == "key") {
        if (base::trimSpace(a.Key).empty()) return base::Error::New("desktop: key is required");
        if (a.Modifiers.size() > kMaxModifiers) {
            return base::Error::New("desktop: at most four key modifiers are allowed");
        }
        return {};
    }
    if (a.Kind == "text") {
        if (a.Text.empty() || a.Text.size() > kMaxTextBytes) {
            return base::Errorf("desktop: text must contain 1..%d UTF-8 bytes", kMaxTextBytes);
        }
        return {};
    }
    return base::Errorf("desktop: unsupported input kind %q", a.Kind);
}

}  // namespace vantral::desktop
