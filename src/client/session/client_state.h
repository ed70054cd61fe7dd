// The per-connection record shared by the dispatcher, the keyboard control,
// the terminal, the peer connection and the transport switch. Its methods
// are the life cycle of an assistance session: the dispatcher and the
// keyboard control change it only through them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/session/metrics.h"
#include "client/ports/ports.h"
#include "client/terminal/terminal_control.h"
#include "client/transport/rtc_stack.h"
#include "client/transport/transport_switch.h"
#include "protocol/message.h"

namespace vantral::client {

class taskManager;

// The remote candidates kept for a peer that does not exist yet.
inline constexpr std::size_t kMaxPendingCandidates = 256;

class clientState {
public:
    clientState(std::string shell, std::shared_ptr<messageWriter> writer, std::shared_ptr<metricsState> metrics,
                bool noStdin, terminalFactoryFunc terminalFactory = nullptr, uiFactoryFunc uiFactory = nullptr,
                rtcStackFactory rtcStack = nullptr)
        : ws(std::move(writer)),
          metrics(std::move(metrics)),
          noStdin(noStdin),
          terminal(std::move(shell), std::move(terminalFactory)),
          uiFactory_(std::move(uiFactory)),
          rtcStack_(std::move(rtcStack)) {}

    const std::shared_ptr<messageWriter> ws;
    const std::shared_ptr<metricsState> metrics;
    const bool noStdin;
    terminalControl terminal;  // has its own lock

    // "server_online": registered, waiting for an operator.
    void setOnline(const std::string& sessionID);
    // "server_connected": closes what the previous session left and opens a
    // new assistance session with a fresh transport switch and screen manager.
    void beginAssistance(const std::string& sessionID, const std::string& deviceID,
                         std::vector<protocol::ICEServer> iceServers);
    // "server_disconnected": closes the session's features and returns to online.
    void endAssistance();
    // "server_relay_start": the session's bytes take the WebSocket for good.
    void startRelay();
    // Closes the screen manager, the peer and the terminal (in this order).
    void closeFeatures();

    std::string sessionID();
    clientMode modeSnapshot();
    std::shared_ptr<clientTransportSwitch> transportSnapshot();
    std::shared_ptr<uiManager> uiSnapshot();
    std::shared_ptr<taskManager> tasksSnapshot();
    void setTasks(std::shared_ptr<taskManager> tasks);
    void requestStop();
    bool stopWasRequested();

    // Closes and forgets the screen manager of the assistance session.
    void closeUI();
    // Closes and forgets the peer connection and the candidates kept for it.
    void closeRTC();
    // Starts the peer connection for an operator's offer.
    base::Error handleOffer(const protocol::Message& offer);
    // Adds a remote candidate (kept until the peer exists, at most
    // kMaxPendingCandidates of them: beyond, the oldest is dropped and counted
    // as a loss).
    void addCandidate(const protocol::Message& m);
    // The candidates kept for a peer that does not exist yet (for tests).
    std::size_t pendingCandidates();

private:
    const uiFactoryFunc uiFactory_;  // empty: no screen manager (every request is refused)
    const rtcStackFactory rtcStack_;  // empty: no WebRTC (every offer fails)

    // Lock order: the terminal's start lock, then mu. No lock is held while
    // a feature is closed or a message is written.
    std::mutex mu;
    // Guarded by mu:
    std::string session;
    clientMode mode = clientMode::online;
    std::vector<protocol::ICEServer> iceServers;
    std::shared_ptr<clientTransportSwitch> transport;
    std::shared_ptr<clientRTC> rtc;
    std::vector<protocol::Candidate> pendingICE;
    std::shared_ptr<taskManager> tasks;
    std::shared_ptr<uiManager> ui;
    bool stopRequested = false;
};

}  // namespace vantral::client
