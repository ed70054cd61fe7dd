/*
 * Turns the configured server into a WebSocket URL, dials it, and wraps the connection in safeWS.
 * safeWS puts each write under one mutex with its own deadline, closes the connection once, and
 * keeps the last read deadline in an atomic the read watch can poll from its own thread.
 */
#include "client/session/server_link.h"

#include "base/format.h"
#include "base/strings.h"
#include "net/ip.h"
#include "net/url.h"
#include "protocol/message.h"
#include "tlsutil/tlsutil.h"

namespace vantral::client {

bool clientLoopbackHost(std::string_view host) { return net::isLoopbackHost(host); }

base::Result<std::string> normalizeWS(std::string_view raw, bool allowInsecure) {
    std::string text(raw);
    if (text.find("://") == std::string::npos) text = "wss://" + text;
    auto url = net::parseUrl(text);
    if (!url) return base::fail(url.error());
    if (url->scheme == "http") url->scheme = "ws";
    else if (url->scheme == "https") url->scheme = "wss";
    if (url->scheme != "ws" && url->scheme != "wss")
        return base::fail(base::Errorf("unsupported websocket scheme %q", url->scheme));
    // Plaintext is allowed only to a loopback host unless the insecure option is set.
    if (url->scheme == "ws" && !clientLoopbackHost(url->hostname()) && !allowInsecure)
        return base::fail(base::Error::New("non-loopback plaintext client transport is disabled"));
    if (url->path.empty() || url->path == "/") url->path = "/ws/client";
    return url->toString();
}

base::Result<std::unique_ptr<net::WebSocket>> dial(const std::string& rawURL,
                                                   std::shared_ptr<const tlsutil::CertPool> roots,
                                                   const std::string& deviceKey) {
    net::DialConfig config;
    config.roots = std::move(roots);
    if (!deviceKey.empty()) {
        if (rawURL.rfind("wss://", 0) != 0) return base::fail(base::Error::New("trusted device key requires TLS"));
        // Sent in the upgrade request, which follows the verified TLS handshake.
        config.headers.emplace_back("X-Vantral-Device-Key", deviceKey);
    }
    auto url = net::parseUrl(rawURL);
    if (!url) return base::fail(url.error());
    return net::WebSocket::dial(*url, config);
}

base::Error safeWS::WriteMessage(int kind, std::string_view data) {
    base::Error err;
    {
        std::lock_guard lk(mu_);
        (void)conn_->SetWriteDeadline(net::Clock::now() + kWriteLimit);
        err = conn_->WriteMessage(static_cast<net::WebSocket::MessageType>(kind), data);
    }
    // Closing after a failed write also ends the reader's blocked read; it runs outside the lock.
    if (err) (void)Close();
    return err;
}

base::Error safeWS::WriteJSON(const protocol::Message& m) {
    return WriteMessage(net::WebSocket::text, protocol::encodeMessage(m));
}

base::Error safeWS::Close() {
    if (!closeOnce_.first()) return {};
    return conn_->Close();
}

base::Error safeWS::RefreshReadDeadline(base::Duration d) {
    // A non-positive duration leaves both the stored and the connection's deadline as they were.
    if (d <= base::Duration::zero()) return {};
    const net::Clock::time_point due = net::Clock::now() + d;
    // Stored before it is applied, so the watch sees the new deadline even if applying it fails
    // and closes the connection.
    readDeadline_.store(due.time_since_epoch().count());
    if (base::Error e = conn_->SetReadDeadline(due)) {
        (void)Close();
        return e;
    }
    return {};
}

}  // namespace vantral::client
