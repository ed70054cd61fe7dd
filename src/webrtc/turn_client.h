// A TURN client (RFC 8656) for one server: an allocation with long-term
// credentials (the 401 realm/nonce exchange, 438 stale nonce), its refresh,
// permissions for the peers ICE talks to, data through Send and Data
// indications, and a channel (ChannelBind, ChannelData) for the peer of the
// selected pair. Over UDP, or over TCP / TLS (our TLS engine), where STUN
// messages and ChannelData frames delimit themselves on the stream.
//
// Driven by the ICE agent's I/O thread: poll() runs timers and hands over
// the data that arrived; sendTo() may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/socket_sys.h"
#include "webrtc/address.h"
#include "webrtc/ice_agent.h"

namespace vantral::webrtc {

class turnClient {
public:
    using Clock = std::chrono::steady_clock;
    struct config {
        transportAddress server;
        std::string serverName;       // for TLS certificate checks
        std::string transport = "udp";  // "udp", "tcp" or "tls"
        transportAddress localAddress;  // the local address to send UDP from (port 0)
        std::string username, password;
        iceTimers timers;
        std::shared_ptr<const tlsutil::CertPool> roots;  // TLS: extra roots for the server's certificate
    };
    struct allocationInfo {
        transportAddress relayed, mapped;
    };

    // `wake` is called (from any thread) when poll() has work.
    static base::Result<std::unique_ptr<turnClient>> create(config cfg, std::function<void()> wake);
    ~turnClient();

    void start(Clock::time_point now);
    // Timers and arrived data; `onData` gets what peers sent through the relay.
    void poll(Clock::time_point now, const std::function<void(const transportAddress&, std::string_view)>& onData);
    // The socket to wait on (UDP only; TCP has its own reader).
    std::optional<net::sys::Socket> pollSocket() const;
    // Reads what waits on the UDP socket (kept for the next poll()).
    void onReadable();
    Clock::time_point nextDue() const;

    std::optional<allocationInfo> allocation() const;
    bool failed() const;
    base::Error lastError() const;

    // A permission for the peer's address (installed once allocated, refreshed).
    void permit(const transportAddress& peer);
    // Binds a channel to the peer (after the allocation, refreshed before it
    // expires); once bound, data to and from the peer travels as ChannelData.
    // A refused binding leaves the peer on Send/Data indications.
    void bindChannel(const transportAddress& peer);
    // The channel bound to the peer (0: none yet) and the client's counts of
    // ChannelData and indications each way.
    iceAgent::relayCounters counters(const transportAddress& peer) const;
    // Sends data to a peer through the relay.
    base::Error sendTo(const transportAddress& peer, std::string_view data);
    // Releases the allocation (best effort) and ends the reader; idempotent.
    void close();

    struct impl;

private:
    explicit turnClient(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

}  // namespace vantral::webrtc
