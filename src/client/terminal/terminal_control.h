// When the shell starts (lazily, on the first input of an assistance
// session), what happens to input and sizes that arrive before it runs, and
// how input, sizes and closing reach the running terminal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "client/ports/ports.h"

namespace vantral::client {

// Starts a terminal for the shell option, sending its output through the transport.
using terminalFactoryFunc = std::function<base::Result<std::shared_ptr<terminalSession>>(
    const std::string& shell, const std::shared_ptr<terminalTransport>& transport)>;

// The default terminal factory: a shell in a pseudo console.
base::Result<std::shared_ptr<terminalSession>> startTerminalSession(
    const std::string& shell, const std::shared_ptr<terminalTransport>& transport);

// Input held before the shell runs is dropped once this much is held.
inline constexpr std::size_t kMaxPendingInput = 0x100000;

// The terminal of one connection. An assistance session opens it with its
// transport; input and sizes that arrive before the shell runs are held and
// handed over when it starts.
class terminalControl {
public:
    explicit terminalControl(std::string shell, terminalFactoryFunc factory = nullptr)
        : shell_(std::move(shell)), factory_(std::move(factory)) {}
    // Ends the input writer (after the write or start it is in).
    ~terminalControl();
    terminalControl(const terminalControl&) = delete;
    terminalControl& operator=(const terminalControl&) = delete;

    // A new assistance session whose output goes to `transport`: held input
    // and sizes are forgotten. The caller has closed any running terminal.
    void beginSession(std::shared_ptr<terminalTransport> transport);
    // The session ended: closes the terminal and forgets held input.
    void endSession();

    // Terminal input from the operator.
    void writeTerminal(std::string_view data);
    // Terminal input from a receiver that must not wait (the WebRTC stack's
    // I/O thread answers the connection's checks): the terminal's input
    // writer, a thread of its own, delivers it as writeTerminal does (the
    // shell's start included), in arrival order, to the assistance session
    // it arrived in. At most kMaxPendingInput bytes wait for the writer; a
    // chunk that finds that much waiting is dropped.
    void queueInput(std::string_view data);
    // The operator's window size.
    void resizeTerminal(std::uint16_t cols, std::uint16_t rows);
    // Closes and forgets the running terminal; input held for a later start stays.
    void closeTerminal();
    // Starts the terminal of the current session when none runs.
    base::Error ensureTerminal(const std::shared_ptr<terminalTransport>& forTransport);

    // The transport of the current session (empty outside one).
    std::shared_ptr<terminalTransport> sessionTransport();
    // Held input in bytes and the held size (for tests).
    std::size_t pendingBytes();
    bool running();

private:
    void forgetPendingLocked();
    // writeTerminal for input that arrived in the session of `from`.
    void deliver(std::string_view data, const std::shared_ptr<terminalTransport>& from);
    void inputWriter();

    const std::string shell_;
    const terminalFactoryFunc factory_;  // empty: startTerminalSession

    // Lock order: startMu_ before mu_. startMu_ makes one start at a time.
    std::mutex startMu_;
    std::mutex mu_;
    // Guarded by mu_:
    std::shared_ptr<terminalTransport> session_;  // set while an assistance session is open
    std::shared_ptr<terminalSession> term_;
    std::vector<std::string> pendingInput_;
    std::size_t pendingBytes_ = 0;
    std::uint16_t pendingCols_ = 0;
    std::uint16_t pendingRows_ = 0;

    // The input writer: started by the first queued input, ended by the destructor.
    struct queuedInput {
        std::shared_ptr<terminalTransport> session;  // the assistance session it arrived in
        std::string data;
    };
    std::mutex inMu_;
    std::condition_variable inCv_;
    // Guarded by inMu_:
    std::deque<queuedInput> inQueue_;
    std::size_t inBytes_ = 0;
    bool inStop_ = false;
    std::thread writer_;
};

}  // namespace vantral::client
