#include "client/session/client_state.h"

#include "base/memory.h"

#include "client/tasks/task_manager.h"
#include "client/transport/peer.h"
#include "protocol/message_types.h"
#include "rtcutil/rtcutil.h"

namespace vantral::client {

void clientState::setOnline(const std::string& sessionID) {
    std::lock_guard lk(mu);
    session = sessionID;
    mode = clientMode::online;
}

void clientState::beginAssistance(const std::string& sessionID, const std::string& deviceID,
                                  std::vector<protocol::ICEServer> servers) {
    closeFeatures();
    auto fresh = std::make_shared<clientTransportSwitch>(ws, metrics);
    std::shared_ptr<uiManager> screen = uiFactory_ ? uiFactory_(deviceID, fresh) : nullptr;
    {
        std::lock_guard lk(mu);
        session = sessionID;
        mode = clientMode::session;
        iceServers = std::move(servers);
        transport = fresh;
        ui = std::move(screen);
    }
    terminal.beginSession(fresh);
}

// "online" is set once the peer is closed: a third channel opening
// meanwhile cannot leave the ended session's metrics at its mode (closing
// the peer waits for an install under way).
void clientState::endAssistance() {
    closeUI();
    closeRTC();
    if (auto sw = transportSnapshot()) sw->Close();  // terminal output waiting for a path stops waiting
    metrics->setMode(linkMode::online);
    terminal.endSession();
    {
        std::lock_guard lk(mu);
        mode = clientMode::online;
        transport.reset();
    }
    base::releaseFreeMemory();  // the session's frames and buffers were just freed
}

void clientState::startRelay() {
    std::shared_ptr<clientTransportSwitch> current, made;
    {
        std::lock_guard lk(mu);
        if (!transport) transport = made = std::make_shared<clientTransportSwitch>(ws, metrics);
        current = transport;
    }
    if (made) terminal.beginSession(made);
    current->SetWebSocket();
    closeRTC();
    std::lock_guard lk(mu);
    mode = clientMode::session;
}

void clientState::closeFeatures() {
    closeUI();
    closeRTC();
    if (auto sw = transportSnapshot()) sw->Close();
    terminal.closeTerminal();
}

std::string clientState::sessionID() {
    std::lock_guard lk(mu);
    return session;
}

clientMode clientState::modeSnapshot() {
    std::lock_guard lk(mu);
    return mode;
}

std::shared_ptr<clientTransportSwitch> clientState::transportSnapshot() {
    std::lock_guard lk(mu);
    return transport;
}

std::shared_ptr<uiManager> clientState::uiSnapshot() {
    std::lock_guard lk(mu);
    return ui;
}

std::shared_ptr<taskManager> clientState::tasksSnapshot() {
    std::lock_guard lk(mu);
    return tasks;
}

void clientState::setTasks(std::shared_ptr<taskManager> t) {
    std::lock_guard lk(mu);
    tasks = std::move(t);
}

void clientState::requestStop() {
    std::lock_guard lk(mu);
    stopRequested = true;
}

bool clientState::stopWasRequested() {
    std::lock_guard lk(mu);
    return stopRequested;
}

void clientState::closeUI() {
    std::shared_ptr<uiManager> old;
    {
        std::lock_guard lk(mu);
        old.swap(ui);
    }
    if (old) old->Close();
}

void clientState::closeRTC() {
    std::shared_ptr<clientRTC> old;
    {
        std::lock_guard lk(mu);
        old.swap(rtc);
        pendingICE.clear();
    }
    if (old) old->Close();
}

base::Error clientState::handleOffer(const protocol::Message& offer) {
    base::Result<rtcutil::SessionDescription> desc = rtcutil::DescriptionFromMessage(offer);
    if (!desc) return desc.error();
    std::vector<protocol::ICEServer> servers;
    {
        std::lock_guard lk(mu);
        servers = iceServers;
    }
    rtcSessionHost host;
    host.ws = ws;
    host.sessionID = sessionID();
    host.metrics = metrics;
    host.metricsMode = [m = metrics] { return m->modeSnapshot(); };
    host.transport = [this] { return transportSnapshot(); };
    // Channel input arrives on the stack's I/O thread: the terminal's own writer delivers it.
    host.writeTerminal = [this](std::string_view data) { terminal.queueInput(data); };
    host.noStdin = noStdin;
    auto made = newClientRTC(std::move(host), servers, rtcStack_);
    if (!made) return made.error();
    std::shared_ptr<clientRTC> previous;
    std::vector<protocol::Candidate> pending;
    {
        std::lock_guard lk(mu);
        previous = std::exchange(rtc, *made);
        pending.swap(pendingICE);
    }
    // A second offer in one session replaces the peer: the previous one is
    // closed, not left running beside it.
    if (previous) previous->Close();
    if (base::Error e = (*made)->handleOffer(*desc)) return e;
    for (protocol::Candidate& c : pending) {
        protocol::Message m = protocol::typed(protocol::kRTCICECandidate);
        m.Candidate = std::move(c);
        (*made)->addCandidate(m);
    }
    return {};
}

void clientState::addCandidate(const protocol::Message& m) {
    if (!m.Candidate) return;
    std::shared_ptr<clientRTC> peer;
    {
        std::lock_guard lk(mu);
        peer = rtc;
        if (!peer) {
            if (pendingICE.size() >= kMaxPendingCandidates) {
                pendingICE.erase(pendingICE.begin());
                metrics->incLosses();
            }
            pendingICE.push_back(*m.Candidate);
            return;
        }
    }
    peer->addCandidate(m);
}

std::size_t clientState::pendingCandidates() {
    std::lock_guard lk(mu);
    return pendingICE.size();
}

}  // namespace vantral::client
