// The input step: one mouse or keyboard action aimed at the last image sent,
// the cursor readback reported, a settling wait, then a fresh capture.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/format.h"
#include "client/ui/request_values.h"
#include "client/ui/ui_manager.h"
#include "protocol/message_types.h"

namespace vantral::client {
namespace {

namespace msg = protocol;

}  // namespace

base::Result<protocol::Message> uiRequestManager::actAndReadback(const base::Context& ctx,
                                                                 const protocol::Message& request) {
    base::Result<std::vector<desktop::Display>> displays = backend_->Displays(ctx);
    if (!displays) return base::fail(displays.error());

    std::vector<desktop::Display> lastDisplays;
    std::optional<std::chrono::steady_clock::time_point> lastCaptureAt;
    captureView view;
    {
        std::lock_guard lk(mu_);
        lastDisplays = lastDisplays_;
        lastCaptureAt = lastCaptureAt_;
        view = lastView_;
    }
    if (!lastCaptureAt || now() - *lastCaptureAt > kUIFreshness || *displays != lastDisplays)
        return base::fail(base::Error::New("screen layout is stale; capture again before input"));

    desktop::InputAction action;
    action.Kind = request.Action;
    action.X = requestInt(request.X);
    action.Y = requestInt(request.Y);
    action.Button = request.Button;
    action.Clicks = requestInt(request.Clicks);
    action.DeltaX = requestInt(request.DeltaX);
    action.DeltaY = requestInt(request.DeltaY);
    action.Text = request.Text;
    action.Key = request.Key;
    action.Modifiers = request.Modifiers;
    if (action.Kind == "double_click") {
        action.Kind = "click";
        action.Clicks = 2;
    }

    if (action.Kind == "move" || action.Kind == "click" || action.Kind == "scroll") {
        if (!request.DisplayID.empty() && request.DisplayID != view.displayID)
            return base::fail(base::Error::New("input display does not match the last capture"));
        base::Result<std::pair<int, int>> screen = mapViewPoint(action.X, action.Y, view);
        if (!screen) return base::fail(screen.error());
        std::tie(action.X, action.Y) = *screen;
    }

    base::Result<desktop::ActionResult> acted = backend_->Act(ctx, action);
    if (!acted) return base::fail(acted.error());

    protocol::Message result = msg::typed(msg::kUIActionResult);
    result.RequestID = request.RequestID;
    result.DeviceID = deviceID_;
    result.Status = "accepted";
    result.X = acted->CursorX;
    result.Y = acted->CursorY;
    result.CapturedAt = unixMillis(acted->AcceptedAt);
    if (base::Error e = sender_->SendControl(result)) return base::fail(e);

    const auto settle = std::clamp<std::int64_t>(request.DelayMS, kUIMinSettle.count(), kUIMaxSettle.count());
    if (ctx.waitFor(std::chrono::milliseconds(settle))) return base::fail(ctx.err());
    return captureAndSend(ctx, request);
}

}  // namespace vantral::client
