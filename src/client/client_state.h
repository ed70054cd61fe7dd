// The per-connection record shared by the dispatcher, the keyboard control,
// the terminal, the peer connection and the transport switch, and the
// interfaces of the features it owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/metrics.h"
#include "client/server_link.h"
#include "client/transport_switch.h"
#include "protocol/message.h"

namespace vantral::client {

// Structured tasks of one connection (task_manager.h).
class taskManager;

// Screen and input requests of one assistance session.
class uiManager {
public:
    virtual ~uiManager() = default;
    virtual base::Error Start(const base::Context& ctx, const protocol::Message& request) = 0;
    virtual void Cancel(const std::string& requestID) = 0;
    virtual void Close() = 0;
};

// A running shell in a pseudo console.
class terminalSession {
public:
    virtual ~terminalSession() = default;
    virtual base::Error Write(std::string_view data) = 0;
    virtual base::Error Resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual base::Error Close() = 0;
};

// The WebRTC peer of one assistance session.
class clientRTC {
public:
    virtual ~clientRTC() = default;
    virtual void Close() = 0;
};

// Starts a terminal for the shell option, sending its output through the transport.
using terminalFactoryFunc = std::function<base::Result<std::shared_ptr<terminalSession>>(
    const std::string& shell, const std::shared_ptr<clientTransportSwitch>& transport)>;

// The default terminal factory: a shell in a pseudo console.
base::Result<std::shared_ptr<terminalSession>> startTerminalSession(
    const std::string& shell, const std::shared_ptr<clientTransportSwitch>& transport);

inline constexpr std::size_t kMaxPendingInput = 0x100000;

struct clientState {
    clientState(std::string shellText, messageWriter& writer, metricsState& metricsRef, bool noStdinFlag)
        : shell(std::move(shellText)), ws(writer), metrics(metricsRef), noStdin(noStdinFlag) {}

    std::mutex mu;
    std::mutex terminalStartMu;
    std::string session;
    std::string mode = "online";
    const std::string shell;
    messageWriter& ws;
    std::vector<protocol::ICEServer> iceServers;
    std::shared_ptr<terminalSession> term;
    std::shared_ptr<clientTransportSwitch> transport;
    std::shared_ptr<clientRTC> rtc;
    std::vector<std::string> pendingInput;
    std::size_t pendingBytes = 0;
    std::uint16_t pendingCols = 0;
    std::uint16_t pendingRows = 0;
    std::vector<protocol::Candidate> pendingICE;
    metricsState& metrics;
    std::shared_ptr<taskManager> tasks;
    std::shared_ptr<uiManager> ui;
    const bool noStdin;
    bool stopRequested = false;
    terminalFactoryFunc terminalFactory;  // empty: startTerminalSession

    std::string sessionID();
    std::shared_ptr<clientTransportSwitch> transportSnapshot();
    std::string modeSnapshot();
    void requestStop();
    bool stopWasRequested();

    // Closes and forgets the screen manager of the assistance session.
    void closeUI();
    // Closes and forgets the peer connection.
    void closeRTC();
    // Closes and forgets the terminal.
    void closeTerminal();
    // Starts the peer connection for an operator's offer.
    base::Error handleOffer(const protocol::Message& offer);
    // Adds a remote candidate (kept until the peer exists).
    void addCandidate(const protocol::Message& m);
    // Terminal input from the operator.
    void writeTerminal(std::string_view data);
    // The operator's window size.
    void resizeTerminal(std::uint16_t cols, std::uint16_t rows);
    // Starts the terminal of the current assistance session when none runs.
    base::Error ensureTerminal(const std::shared_ptr<clientTransportSwitch>& transport);
};

}  // namespace vantral::client
