// The portable half of a pseudo-console session: the output copier, the
// process waiter, the end notice and the bounded close, over a platform
// terminalBackend.
//
// Threads: the copier and the waiter hold the session, so the backend lives
// as long as either of them; a read or a wait that never returns keeps the
// session's resources, never the other way round. Sends go through a gate
// that Close shuts: once Close has returned no new send starts (the
// transport is shared with the rest of the assistance session; a send that
// passed the gate before may still finish).
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/guard.h"
#include "base/signal.h"
#include "client/terminal/terminal_backend.h"
#include "client/terminal/terminal_session.h"

namespace vantral::client {

protocol::Message sessionEndedNotice() {
    protocol::Message m;
    m.Type = "client_session_ended";
    m.Reason = "shell 已关闭";
    return m;
}

namespace {

class terminalCore final : public terminalSession, public std::enable_shared_from_this<terminalCore> {
public:
    terminalCore(std::unique_ptr<terminalBackend> backend, std::shared_ptr<terminalTransport> transport)
        : backend_(std::move(backend)), transport_(std::move(transport)) {}

    void startThreads() {
        auto self = shared_from_this();
        // A fault in the copier still lets Close go on.
        std::thread([self] {
            base::guardPanic("终端输出", [&] { self->copyOutput(); }, [&] { self->outputDone_.raise(); });
        }).detach();
        std::thread([self] { base::guardPanic("终端进程", [&] { self->waitProcess(); }); }).detach();
    }

    base::Error Write(std::string_view data) override {
        std::shared_lock lk(ioMu_);
        if (closing_.load()) return base::Error::New("terminal session is closed");
        return backend_->write(data);
    }

    base::Error Resize(std::uint16_t cols, std::uint16_t rows) override {
        if (cols == 0 || rows == 0) return {};
        std::shared_lock lk(ioMu_);
        if (closing_.load()) return {};
        return backend_->resize(cols, rows);
    }

    base::Error Close() override {
        std::call_once(closer_, [this] { closeErr_ = closeSequence(); });
        return closeErr_;
    }

private:
    // Reads blocks of up to kTerminalReadBlock bytes: after the first read
    // of a block, whatever else is ready goes into the same block, so one
    // send carries as much as the block allows.
    void copyOutput() {
        char buf[kTerminalReadBlock];
        for (;;) {
            terminalRead r = backend_->read(std::span<char>(buf, sizeof buf), true);
            std::size_t n = r.n;
            bool end = r.end;
            while (!end && n > 0 && n < sizeof buf) {
                const terminalRead more = backend_->read(std::span<char>(buf + n, sizeof buf - n), false);
                n += more.n;
                end = more.end;
                if (more.n == 0) break;
            }
            if (n > 0 && !send(std::string_view(buf, n))) break;
            if (end || sendsClosed()) break;
        }
        sessionEnded();
        outputDone_.raise();
    }

    void waitProcess() {
        backend_->waitExit();
        processDone_.raise();
        (void)Close();
    }

    // Passes the gate and sends; false once Close has shut the gate.
    bool send(std::string_view data) {
        {
            std::lock_guard lk(gateMu_);
            if (gateShut_) return false;
        }
        (void)transport_->WriteBinary(data);
        return true;
    }

    bool sendsClosed() {
        std::lock_guard lk(gateMu_);
        return gateShut_;
    }

    // The end notice, sent once and never after Close has returned.
    void sessionEnded() {
        {
            std::lock_guard lk(gateMu_);
            if (gateShut_ || noticeSent_) return;
            noticeSent_ = true;
        }
        (void)transport_->SendControl(sessionEndedNotice());
    }

    base::Error closeSequence() {
        closing_.store(true);  // no new Write or Resize reaches the backend
        base::Error err;
        const auto processDeadline = std::chrono::steady_clock::now() + kTerminalCloseWait;
        err = backend_->killAll(processDeadline);
        if (!processDone_.waitUntil(processDeadline) && !err)
            err = base::Error::New("wait for terminal process: timeout");
        // Whatever survived the kill may still hold the terminal: stop reading.
        backend_->stopReading();
        if (!outputDone_.waitFor(kTerminalCloseWait) && !err)
            err = base::Error::New("wait for terminal output: timeout");
        sessionEnded();
        {
            std::lock_guard lk(gateMu_);
            gateShut_ = true;
        }
        // The handles go only when no read, write or resize uses them; a
        // reader or writer that is still inside the backend gets them
        // released behind it, never under it.
        if (outputDone_.raised() && ioMu_.try_lock()) {
            std::unique_lock lk(ioMu_, std::adopt_lock);
            backend_->release();
        } else {
            auto self = shared_from_this();
            std::thread([self] {
                base::guardPanic("终端关闭", [&] {
                    self->outputDone_.wait();
                    std::unique_lock lk(self->ioMu_);
                    self->backend_->release();
                });
            }).detach();
        }
        return err;
    }

    const std::unique_ptr<terminalBackend> backend_;
    const std::shared_ptr<terminalTransport> transport_;
    base::Signal processDone_, outputDone_;
    std::atomic<bool> closing_{false};
    // Shared by Write and Resize while they use the backend; held alone by release.
    std::shared_mutex ioMu_;
    std::mutex gateMu_;
    bool gateShut_ = false;    // guarded by gateMu_
    bool noticeSent_ = false;  // guarded by gateMu_
    std::once_flag closer_;
    base::Error closeErr_;
};

}  // namespace

std::shared_ptr<terminalSession> startTerminalCore(std::unique_ptr<terminalBackend> backend,
                                                   std::shared_ptr<terminalTransport> transport) {
    auto core = std::make_shared<terminalCore>(std::move(backend), std::move(transport));
    core->startThreads();
    return core;
}

base::Result<std::shared_ptr<terminalSession>> startConPTYTerminalSession(const std::string& shell,
                                                                        std::shared_ptr<terminalTransport> transport) {
    base::Result<std::unique_ptr<terminalBackend>> backend = startTerminalBackend(shell);
    if (!backend) return base::fail(backend.error());
    return startTerminalCore(std::move(*backend), std::move(transport));
}

}  // namespace vantral::client
