#include "client/session/user_control.h"

#include "base/strings.h"
#include "protocol/message_types.h"

namespace vantral::client {

void userControlLoop(clientState& state, LineQueue& lines, const base::Signal& done) {
    for (;;) {
        auto line = lines.pop(&done);
        if (!line) return;  // done, or no more input
        const std::string cmd(base::trimSpace(base::toLowerASCII(*line)));
        const bool inSession = state.modeSnapshot() == clientMode::session;
        const bool stop = cmd == "q";
        const bool endSession = cmd == "d" && inSession;
        if (!stop && !endSession) continue;
        if (stop) state.requestStop();
        (void)state.ws->WriteJSON(protocol::typed(protocol::kClientDisconnect));
        if (inSession) {
            state.closeRTC();
            state.terminal.closeTerminal();
        }
        (void)state.ws->Close();
        return;
    }
}

}  // namespace vantral::client
