// The portable half of a pseudo-console session: the output copier, the
// process waiter, the end notice and the bounded close, over a platform
// terminalBackend.
//
// Threads: the copier, the output sender and the waiter hold the session,
// so the backend lives as long as any of them; a read or a wait that never
// returns keeps the session's resources, never the other way round. The
// copier reads the next block while the sender sends the one before, so
// reading and sending overlap (two blocks, no more: the copier's reads stay
// full while the sender is busy); a transport that waits (back-pressure)
// stops the reading once the next block is read. Sends go through a gate
// that Close shuts: once Close has returned no new send starts (the
// transport is shared with the rest of the assistance session; a send that
// passed the gate before may still finish).
#include <atomic>
#include <condition_variable>
#include <cstring>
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
        // A fault in the copier or the sender still lets Close go on.
        std::thread([self] {
            base::guardPanic("终端输出", [&] { self->copyOutput(); }, [&] { self->readerFailed(); });
        }).detach();
        std::thread([self] {
            base::guardPanic("终端输出", [&] { self->sendOutput(); }, [&] { self->senderFailed(); });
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
    // The copier: reads blocks of up to kTerminalReadBlock bytes into the
    // ring. After the first read of a block, whatever else is ready goes into
    // the same block (while kTopUpRoom is left), so one send carries about as
    // much as the block allows. It
    // reads while the sender sends, and waits when the ring is full.
    void copyOutput() {
        for (;;) {
            char* buf;
            std::size_t slot;
            {
                std::unique_lock lk(ringMu_);
                ringCv_.wait(lk, [this] { return filled_ < kOutputBlocks || senderStopped_; });
                if (senderStopped_) break;
                slot = (next_ + filled_) % kOutputBlocks;
                buf = ring_.get() + slot * kTerminalReadBlock;
            }
            terminalRead r = backend_->read(std::span<char>(buf, kTerminalReadBlock), true);
            std::size_t n = r.n;
            bool end = r.end;
            while (!end && n > 0 && kTerminalReadBlock - n >= kTopUpRoom) {
                const terminalRead more = backend_->read(std::span<char>(buf + n, kTerminalReadBlock - n), false);
                n += more.n;
                end = more.end;
                if (more.n == 0) break;
            }
            {
                std::lock_guard lk(ringMu_);
                if (n > 0) {
                    // A block still waiting for the sender takes what fits
                    // behind it: fewer, fuller sends while the transport is busy.
                    const std::size_t last = (next_ + filled_ + kOutputBlocks - 1) % kOutputBlocks;
                    if (filled_ > 0 && !(last == next_ && sending_) && sizes_[last] + n <= kTerminalReadBlock) {
                        std::memcpy(ring_.get() + last * kTerminalReadBlock + sizes_[last], buf, n);
                        sizes_[last] += n;
                    } else {
                        sizes_[slot] = n;
                        ++filled_;
                    }
                }
                if (end) readEnded_ = true;
            }
            ringCv_.notify_all();
            if (end || sendsClosed()) break;
        }
        readerFailed();  // the same as its end: nothing more comes
    }

    // The sender: hands the ring's blocks to the transport in order, then
    // the end notice once the output has ended.
    void sendOutput() {
        for (;;) {
            std::size_t slot, n;
            {
                std::unique_lock lk(ringMu_);
                ringCv_.wait(lk, [this] { return filled_ > 0 || readEnded_; });
                if (filled_ == 0) break;  // the output ended and all of it went
                slot = next_;
                n = sizes_[slot];
                sending_ = true;
            }
            const bool sent = send(std::string_view(ring_.get() + slot * kTerminalReadBlock, n));
            {
                std::lock_guard lk(ringMu_);
                sending_ = false;
                next_ = (next_ + 1) % kOutputBlocks;
                --filled_;
            }
            ringCv_.notify_all();
            if (!sent || sendsClosed()) break;
        }
        sessionEnded();
        senderFailed();  // the same as its end: the copier reads no more
    }

    void readerFailed() {
        {
            std::lock_guard lk(ringMu_);
            readEnded_ = true;
        }
        ringCv_.notify_all();
        copierEnded();
    }

    void senderFailed() {
        {
            std::lock_guard lk(ringMu_);
            senderStopped_ = true;
        }
        ringCv_.notify_all();
        copierEnded();
    }

    // The output is done once both the copier and the sender have ended.
    void copierEnded() {
        if (--copiers_ == 0) outputDone_.raise();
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

    // Blocks read but not yet sent: the copier fills, the sender empties.
    static constexpr std::size_t kOutputBlocks = 2;
    // A block is topped up only while this much room is left: a read costs
    // the same for two bytes as for four thousand, and a Linux pty hands
    // out at most 4095 bytes a read (two reads leave 2 bytes of a block,
    // and a third read for them cost a third of all reads under a flood).
    static constexpr std::size_t kTopUpRoom = 1024;

    const std::unique_ptr<terminalBackend> backend_;
    const std::shared_ptr<terminalTransport> transport_;
    const std::unique_ptr<char[]> ring_{new char[kOutputBlocks * kTerminalReadBlock]};
    std::mutex ringMu_;
    std::condition_variable ringCv_;
    // Guarded by ringMu_:
    std::size_t next_ = 0;    // the next block to send
    std::size_t filled_ = 0;  // blocks read and not yet sent
    std::size_t sizes_[kOutputBlocks] = {};
    bool sending_ = false;         // the block at next_ is in the sender's hands
    bool readEnded_ = false;       // nothing more will be read
    bool senderStopped_ = false;   // nothing more will be sent
    std::atomic<int> copiers_{2};  // the copier and the sender, while they run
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
