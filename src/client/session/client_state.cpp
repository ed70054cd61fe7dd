#include "client/session/client_state.h"

#include "client/tasks/task_manager.h"
#include "client/transport/peer.h"

namespace vantral::client {

void clientState::setOnline(const std::string& sessionID) {
    std::lock_guard lk(mu);
    session = sessionID;
    mode = clientMode::online;
}

void clientState::beginAssistance(const std::string& sessionID, std::vector<protocol::ICEServer> servers) {
    closeFeatures();
    auto fresh = std::make_shared<clientTransportSwitch>(ws, metrics);
    std::shared_ptr<uiManager> screen = uiFactory_ ? uiFactory_(fresh) : nullptr;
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

void clientState::endAssistance() {
    metrics->setMode(linkMode::online);
    closeUI();
    closeRTC();
    terminal.endSession();
    std::lock_guard lk(mu);
    mode = clientMode::online;
    transport.reset();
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
    std::vector<protocol::ICEServer> servers;
    {
        std::lock_guard lk(mu);
        servers = iceServers;
    }
    auto made = newClientRTC(offer, servers);
    if (!made) return made.error();
    std::shared_ptr<clientRTC> previous;
    {
        std::lock_guard lk(mu);
        previous = std::exchange(rtc, *made);
    }
    if (previous) previous->Close();
    return {};
}

void clientState::addCandidate(const protocol::Message& m) {
    if (!m.Candidate) return;
    std::lock_guard lk(mu);
    if (!rtc) pendingICE.push_back(*m.Candidate);
}

std::size_t clientState::pendingCandidates() {
    std::lock_guard lk(mu);
    return pendingICE.size();
}

}  // namespace vantral::client
