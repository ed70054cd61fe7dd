#include "client/ui/ui_manager.h"

#include <utility>

#include "base/guard.h"
#include "base/strings.h"
#include "protocol/message_types.h"

namespace vantral::client {
namespace {

namespace msg = protocol;

constexpr std::string_view kStatusUnknown = "unknown";
constexpr std::string_view kStatusFailed = "failed";

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

uiRequestManager::uiRequestManager(std::string deviceID, std::unique_ptr<desktop::Backend> backend,
                                   std::shared_ptr<uiSender> sender, std::shared_ptr<base::ThreadSet> workers,
                                   uiManagerOptions opts)
    : deviceID_(std::move(deviceID)),
      backend_(std::move(backend)),
      sender_(std::move(sender)),
      workers_(std::move(workers)),
      opts_(std::move(opts)) {}

uiRequestManager::~uiRequestManager() { Close(); }

std::chrono::steady_clock::time_point uiRequestManager::now() const {
    return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

base::Error uiRequestManager::Start(const base::Context& ctx, const protocol::Message& request) {
    if (request.Type != msg::kUIRequest || blank(request.RequestID)) return base::Error::New("invalid UI request");
    const std::string& id = request.RequestID;
    base::Context reqCtx = ctx;
    std::shared_ptr<base::ThreadSet> workers = workers_.lock();
    {
        std::unique_lock lk(mu_);
        if (closed_ || !workers) return base::Error::New("UI manager is closed");
        if (auto it = terminal_.find(id); it != terminal_.end()) {
            protocol::Message replay = it->second;
            lk.unlock();
            return sender_->SendControl(replay);
        }
        if (!activeID_.empty()) return base::Error::New("another UI request is active");
        auto [c, cancel] = base::withTimeout(ctx, opts_.requestTimeout);
        reqCtx = c;
        activeID_ = id;
        activeCancel_ = cancel;
    }

    protocol::Message accepted = msg::typed(msg::kUIAccepted);
    accepted.RequestID = id;
    accepted.DeviceID = deviceID_;
    accepted.Status = "running";
    if (base::Error e = sender_->SendControl(accepted)) {
        protocol::Message final = msg::uiError(id, std::string(kStatusUnknown), e.message());
        final.DeviceID = deviceID_;
        finish(id, final);
        return e;
    }

    // The previous request is finished (no request is active): its worker
    // at most still sends its final message and no longer uses the desktop.
    workers->start([self = shared_from_this(), reqCtx, request] {
        base::guardPanic(
            "界面操作", [&] { self->run(reqCtx, request); },
            [&] {
                protocol::Message final =
                    msg::uiError(request.RequestID, std::string(kStatusUnknown), "client internal error");
                final.DeviceID = self->deviceID_;
                self->finish(request.RequestID, final);
                (void)self->sender_->SendControl(final);
            });
    });
    return {};
}

void uiRequestManager::run(const base::Context& ctx, const protocol::Message& request) {
    base::Result<protocol::Message> done =
        request.Action == "capture" ? captureAndSend(ctx, request) : actAndReadback(ctx, request);
    protocol::Message final;
    if (done) {
        final = std::move(*done);
    } else {
        final = msg::uiError(request.RequestID, std::string(ctx.done() ? kStatusUnknown : kStatusFailed),
                             done.error().message());
        final.DeviceID = deviceID_;
    }
    finish(request.RequestID, final);
    (void)sender_->SendControl(final);
}

void uiRequestManager::finish(const std::string& requestID, const protocol::Message& final) {
    std::lock_guard lk(mu_);
    terminal_.try_emplace(requestID, final);
    if (requestID == activeID_) {
        activeID_.clear();
        if (activeCancel_) std::exchange(activeCancel_, nullptr)();
    }
}

void uiRequestManager::Cancel(const std::string& requestID) {
    protocol::Message replay;
    {
        std::lock_guard lk(mu_);
        if (!activeID_.empty() && requestID == activeID_ && activeCancel_) {
            activeCancel_();
            return;
        }
        auto it = terminal_.find(requestID);
        if (it == terminal_.end()) return;
        replay = it->second;
    }
    (void)sender_->SendControl(replay);
}

void uiRequestManager::Close() {
    base::CancelFunc cancel;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        cancel = activeCancel_;
    }
    if (cancel) cancel();
}

}  // namespace vantral::client
