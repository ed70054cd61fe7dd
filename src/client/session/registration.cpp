/*
 * Builds the registration message from the options, the version constants and facts read from the
 * host.
 */
#include "client/session/registration.h"

#include "base/fs.h"
#include "base/host.h"
#include "base/strings.h"
#include "client/session/version.h"
#include "protocol/message_types.h"

namespace vantral::client {

std::string currentUsername() {
    // USERNAME is tried before USER; a value blank after trimming counts as unset.
    for (const char* name : {"USERNAME", "USER"}) {
        const std::string v(base::trimSpace(base::getEnv(name)));
        if (!v.empty()) return v;
    }
    if (std::string account = base::accountName(); !account.empty()) return account;
    return "unknown";
}

protocol::Message registration(const clientOptions& opts, const std::string& host) {
    protocol::Message m = protocol::typed(protocol::kClientRegister);
    m.DeviceID = opts.deviceID;
    m.ClientVersion = clientVersion;
    m.ClientSource = clientSource;
    m.ClientRunID = opts.clientRunID;
    m.ReconnectReason = opts.reconnectReason;
    m.Hostname = host;
    m.Username = currentUsername();
    m.OS = base::osName();
    // A fixed capability list sent with every registration.
    m.Capabilities = {"task-v1", "screen-v1", "input-v1", "mux-v1", "ui-cancel-v1"};
    return m;
}

}  // namespace vantral::client
