// The screen and input requests of one assistance session: at most one
// request runs at a time, on a worker of its own, under a 12-second deadline;
// the operator can cancel it; every request ends with exactly one recorded
// final message ("ui_frame_end" or "ui_error"), sent again when the operator
// asks about the same request id once more.
//
// The worker's end belongs to the thread set the manager is given, not to
// the code that closes or drops the manager: closing only cancels, and the
// worker keeps the manager alive until its backend call has returned, so no
// caller (the read loop, the dispatcher, the local controls) ever waits for
// the desktop. Managers are always held by shared_ptr.
//
// A capture streams the encoded image as screen chunks through the session's
// transport switch; an input action is aimed at the last image sent and is
// followed by a fresh capture (the readback).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_set.h"
#include "client/ports/ports.h"
#include "client/ui/view.h"
#include "desktop/backend.h"
#include "protocol/message.h"

namespace vantral::client {

// Limits and defaults of the screen requests.
inline constexpr std::chrono::seconds kUIRequestTimeout{12};
inline constexpr std::chrono::seconds kUIFreshness{5};
inline constexpr std::chrono::milliseconds kUIMinSettle{100};
inline constexpr std::chrono::milliseconds kUIMaxSettle{3000};
inline constexpr int kUIDefaultMaxWidth = 1920;
inline constexpr int kUIDefaultJPEGQuality = 82;
inline constexpr std::int64_t kUIMaxPixels = 20'000'000;
inline constexpr std::size_t kUIMaxEncodedBytes = 12'582'912;

// The settings a test may change; the defaults are the product's.
struct uiManagerOptions {
    base::Duration requestTimeout = kUIRequestTimeout;
    // The monotonic clock the freshness of the last capture is measured on.
    std::function<std::chrono::steady_clock::time_point()> now;
};

class uiRequestManager final : public uiManager, public std::enable_shared_from_this<uiRequestManager> {
public:
    // `workers` runs each request's worker and waits for it when its owner
    // closes; the manager does not keep it (a worker holds the manager).
    uiRequestManager(std::string deviceID, std::unique_ptr<desktop::Backend> backend, std::shared_ptr<uiSender> sender,
                     std::shared_ptr<base::ThreadSet> workers, uiManagerOptions opts = {});
    // Cancels the running request; never waits (a worker holds the manager
    // until it ends).
    ~uiRequestManager() override;
    uiRequestManager(const uiRequestManager&) = delete;
    uiRequestManager& operator=(const uiRequestManager&) = delete;

    base::Error Start(const base::Context& ctx, const protocol::Message& request) override;
    void Cancel(const std::string& requestID) override;
    void Close() override;

private:
    void run(const base::Context& ctx, const protocol::Message& request);
    void finish(const std::string& requestID, const protocol::Message& final);
    base::Result<protocol::Message> captureAndSend(const base::Context& ctx, const protocol::Message& request);
    base::Result<protocol::Message> actAndReadback(const base::Context& ctx, const protocol::Message& request);
    std::chrono::steady_clock::time_point now() const;

    const std::string deviceID_;
    const std::unique_ptr<desktop::Backend> backend_;
    const std::shared_ptr<uiSender> sender_;
    const std::weak_ptr<base::ThreadSet> workers_;
    const uiManagerOptions opts_;

    std::mutex mu_;
    // Guarded by mu_:
    std::string activeID_;
    base::CancelFunc activeCancel_;
    std::map<std::string, protocol::Message> terminal_;
    std::vector<desktop::Display> lastDisplays_;
    std::optional<std::chrono::steady_clock::time_point> lastCaptureAt_;
    captureView lastView_;
    bool closed_ = false;
};

}  // namespace vantral::client
