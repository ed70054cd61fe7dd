/*
 * Accessors for clientState that each take mu around a single read or write of a shared field.
 */
#include "client/client_state.h"

namespace vantral::client {

std::string clientState::sessionID() {
    std::lock_guard lk(mu);
    return session;
}

std::shared_ptr<clientTransportSwitch> clientState::transportSnapshot() {
    std::lock_guard lk(mu);
    return transport;
}

std::string clientState::modeSnapshot() {
    std::lock_guard lk(mu);
    return mode;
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
        // Close runs after mu is released; a second call finds ui empty and does nothing.
        old.swap(ui);
    }
    if (old) old->Close();
}

}  // namespace vantral::client
