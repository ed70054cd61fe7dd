// A scripted desktop and a recording sender for the screen manager's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "client/ports/ports.h"
#include "desktop/backend.h"
#include "imaging/scale.h"
#include "protocol/message.h"
#include "protocol/mux.h"

namespace vantral::client::testing {

// A noisy RGBA image, so that its encoding is not tiny.
inline imaging::Image noiseImage(int w, int h, std::uint32_t seed = 1) {
    // Four bytes per pixel. The size_t cast keeps w * h from overflowing int.
    imaging::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::size_t i = 0; i < img.pixels.size(); i++) {
        // A linear congruential step, so the same seed always gives the same image.
        seed = seed * 1664525u + 1013904223u;
        // Every fourth byte is alpha and set to 255; the other bytes take the state's top byte.
        img.pixels[i] = (i % 4 == 3) ? 255 : std::uint8_t(seed >> 24);
    }
    return img;
}

class fakeDesktop : public desktop::Backend {
public:
    // One display, "primary", with bounds (0, 0)–(2560, 1440).
    std::vector<desktop::Display> displays{{"primary", {0, 0, 2560, 1440}, 1.0, true}};
    // The captured image for a request; default: noise of the requested size.
    std::function<imaging::Image(const desktop::CaptureRequest&, const desktop::Rect&)> image;
    // Runs inside Capture/Act before they answer (to block or to throw).
    std::function<void(const base::Context&)> onCapture, onAct;

    // mu guards displays, captures and actions. Tests that change displays from outside take it.
    std::mutex mu;
    std::vector<desktop::CaptureRequest> captures;
    std::vector<desktop::InputAction> actions;

    base::Result<std::vector<desktop::Display>> Displays(const base::Context& ctx) override {
        // Once the context is done, returns the context's error instead of the display list.
        if (ctx.done()) return base::fail(ctx.err());
        std::lock_guard lk(mu);
        return displays;
    }
    // Records the request and copies the first display under the lock, then runs the hook outside
    // the lock so a blocking hook does not stall other readers. Every capture reports the first
    // display, whatever DisplayID asks for.
    base::Result<desktop::Frame> Capture(const base::Context& ctx, const desktop::CaptureRequest& req) override {
        desktop::Display d;
        {
            std::lock_guard lk(mu);
            captures.push_back(req);
            d = displays.front();
        }
        if (onCapture) onCapture(ctx);
        // With no region, the whole display is used: 2560x1440.
        desktop::Rect r = req.Region ? *req.Region : d.Bounds;
        imaging::Image img = image ? image(req, r) : noiseImage(r.width(), r.height());
        // Only wider images are scaled. A 2560-wide capture with MaxWidth 1920 is reduced, while a
        // 1900-wide image is kept.
        if (img.width > req.MaxWidth) img = imaging::scaleToWidth(img, req.MaxWidth);
        return desktop::Frame{d, base::wallNow(), std::move(img)};
    }
    // Records the action before the hook, so actionsSeen() includes actions that block or throw.
    // The reported point is the requested one.
    base::Result<desktop::ActionResult> Act(const base::Context& ctx, const desktop::InputAction& a) override {
        {
            std::lock_guard lk(mu);
            actions.push_back(a);
        }
        if (onAct) onAct(ctx);
        return desktop::ActionResult{base::wallNow(), a.X, a.Y};
    }
    std::size_t captureCount() {
        std::lock_guard lk(mu);
        return captures.size();
    }
    std::vector<desktop::InputAction> actionsSeen() {
        std::lock_guard lk(mu);
        return actions;
    }
};

class recordingSender : public uiSender {
public:
    // Runs inside SendControl / SendScreen; an error it returns is the send's.
    std::function<base::Error(const protocol::Message&)> onControl;
    std::function<base::Error(const protocol::MuxFrame&)> onScreen;

    // An error from the hook is returned before recording, so a failed send never appears in
    // control().
    base::Error SendControl(const protocol::Message& m) override {
        if (onControl) {
            if (base::Error e = onControl(m)) return e;
        }
        std::lock_guard lk(mu_);
        control_.push_back(m);
        // Wakes any waitFor callers to recount.
        cv_.notify_all();
        return {};
    }
    // Frames are recorded without notifying, because waitFor watches control messages only.
    base::Error SendScreen(const protocol::MuxFrame& f) override {
        if (onScreen) {
            if (base::Error e = onScreen(f)) return e;
        }
        std::lock_guard lk(mu_);
        frames_.push_back(f);
        return {};
    }
    // Waits for the n-th (1-based) control message of a type.
    protocol::Message waitFor(const std::string& type, int n = 1) {
        std::unique_lock lk(mu_);
        protocol::Message found;
        // Each wakeup recounts matches from the start of the list. After 30 seconds the wait gives
        // up.
        bool ok = cv_.wait_for(lk, std::chrono::seconds(30), [&] {
            int seen = 0;
            for (const auto& m : control_) {
                if (m.Type == type && ++seen == n) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        // On timeout, the returned Type names the awaited type, so a failing EXPECT on Type shows
        // what was missing.
        if (!ok) found.Type = "(timed out waiting for " + type + ")";
        return found;
    }
    // Returns a copy taken under the lock, so callers can iterate while workers keep sending.
    std::vector<protocol::Message> control() {
        std::lock_guard lk(mu_);
        return control_;
    }
    std::vector<protocol::MuxFrame> frames() {
        std::lock_guard lk(mu_);
        return frames_;
    }
    std::vector<std::string> types() {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& m : control_) out.push_back(m.Type);
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<protocol::Message> control_;
    std::vector<protocol::MuxFrame> frames_;
};

inline protocol::Message uiRequest(std::string id, std::string action) {
    protocol::Message m;
    m.Type = "ui_request";
    m.RequestID = std::move(id);
    m.Action = std::move(action);
    return m;
}

// A one-click left-button request at a point of the last captured image.
inline protocol::Message leftClick(std::string id, int x, int y, std::string action = "click") {
    // The action parameter lets a double click reuse this builder; Clicks stays 1 either way.
    protocol::Message m = uiRequest(std::move(id), std::move(action));
    m.X = x;
    m.Y = y;
    m.Button = "left";
    m.Clicks = 1;
    return m;
}

}  // namespace vantral::client::testing
