// TLS client connections over TCP. The platform's TLS stack (an "engine")
// only transforms bytes in memory; this connection moves them over the
// socket, so a reader waiting for data never holds the lock that writers
// need, and Close works as for TCP.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"
#include "net/tcp.h"
#include "tlsutil/tlsutil.h"

namespace vantral::net {

struct TlsConfig {
    std::string serverName;                          // verified against the certificate
    std::shared_ptr<const tlsutil::CertPool> roots;  // extra roots; none: system roots only
};

// The platform TLS stack working on memory buffers.
class TlsEngine {
public:
    virtual ~TlsEngine() = default;
    static base::Result<std::unique_ptr<TlsEngine>> newClient(const TlsConfig& config);

    // Advances the handshake with the received bytes in `in` (consumed);
    // bytes to send are appended to `out`. True when the handshake is done
    // and the server's certificate verified.
    virtual base::Result<bool> handshake(std::string& in, std::string& out) = 0;
    // Appends the records for `plain` to `out`.
    virtual base::Error encrypt(std::string_view plain, std::string& out) = 0;
    // Decrypts what it can of `in` (consumed) into `plain`; bytes to send
    // (alerts, key updates) go to `out`. False once the peer closed.
    virtual base::Result<bool> decrypt(std::string& in, std::string& plain, std::string& out) = 0;
};

class TlsConn : public Conn {
public:
    // Runs the handshake over `tcp`, bounded by `deadline`.
    static base::Result<std::unique_ptr<TlsConn>> client(std::unique_ptr<TcpConn> tcp, const TlsConfig& config,
                                                         Deadline deadline);

    base::Result<std::size_t> Read(char* buf, std::size_t n) override;
    base::Error Write(std::string_view data) override;
    base::Error SetReadDeadline(Deadline d) override { return tcp_->SetReadDeadline(d); }
    base::Error SetWriteDeadline(Deadline d) override { return tcp_->SetWriteDeadline(d); }
    base::Error Close() override { return tcp_->Close(); }

private:
    TlsConn(std::unique_ptr<TcpConn> tcp, std::unique_ptr<TlsEngine> engine);
    base::Error sendPending(std::string& out);

    std::unique_ptr<TcpConn> tcp_;
    std::unique_ptr<TlsEngine> engine_;
    std::mutex engineMu_;  // the engine's state
    std::mutex writeMu_;   // order of records on the wire
    std::string cipherIn_, plainIn_;  // reader side only
    std::size_t plainPos_ = 0;
    bool peerClosed_ = false;
};

}  // namespace vantral::net
