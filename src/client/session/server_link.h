// The connection to the server: the endpoint URL, the dial, and safeWS, the
// one writer every part of a session goes through.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"
#include "client/ports/ports.h"
#include "net/websocket.h"
#include "protocol/message.h"
#include "tlsutil/tlsutil.h"

namespace vantral::client {

inline constexpr auto kWriteLimit = std::chrono::seconds(10);

// Turns the "server" option into a WebSocket URL.
base::Result<std::string> normalizeWS(std::string_view raw, bool allowInsecure);
// True for "localhost" (any case) and loopback addresses (127.0.0.0/8, ::1).
bool clientLoopbackHost(std::string_view host);

// Opens the WebSocket connection, trusting the system roots plus `roots`
// (the client's CA file, loaded once per connection; null for none).
base::Result<std::unique_ptr<net::WebSocket>> dial(const std::string& url,
                                                   std::shared_ptr<const tlsutil::CertPool> roots,
                                                   const std::string& deviceKey);

class safeWS : public messageWriter {
public:
    explicit safeWS(std::unique_ptr<net::WebSocket> conn) : conn_(std::move(conn)) {}

    // One write at a time, each bounded by a 10-second deadline; a failed
    // write closes the connection.
    base::Error WriteMessage(int kind, std::string_view data) override;
    base::Error WriteJSON(const protocol::Message& m) override;
    // Closes the network connection once (no close frame); later calls do nothing.
    base::Error Close() override;
    base::Error RefreshReadDeadline(base::Duration d);
    // The read deadline last set (an epoch time point before the first).
    std::chrono::steady_clock::time_point readDeadline() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(readDeadline_.load()));
    }

    // For the session's one reader.
    net::WebSocket& conn() { return *conn_; }

private:
    std::mutex mu_;
    std::unique_ptr<net::WebSocket> conn_;
    base::OnceGuard closeOnce_;
    std::atomic<std::chrono::steady_clock::rep> readDeadline_{0};
};

}  // namespace vantral::client
