/*
 * Wraps a connected TCP connection in a TLS client session. client drives the engine's handshake
 * by moving bytes between engine and socket under the given deadline, then clears the deadlines.
 * Read and Write then pass data through the engine. The reader keeps ciphertext and plaintext in
 * its own buffers and holds engineMu_ only while decrypting, never while waiting on the socket.
 * Writers hold writeMu_ across encryption and sending, so records reach the wire in the order the
 * engine produced them.
 */
#include "net/tls.h"

#include <cstring>

namespace vantral::net {

TlsConn::TlsConn(std::unique_ptr<TcpConn> tcp, std::unique_ptr<TlsEngine> engine)
    : tcp_(std::move(tcp)), engine_(std::move(engine)) {}

base::Result<std::unique_ptr<TlsConn>> TlsConn::client(std::unique_ptr<TcpConn> tcp, const TlsConfig& config,
                                                       Deadline deadline) {
    auto engine = TlsEngine::newClient(config);
    if (!engine) return base::fail(engine.error());
    (void)tcp->SetReadDeadline(deadline);
    (void)tcp->SetWriteDeadline(deadline);
    // in holds received bytes not yet given to the engine, out the engine's bytes still to send.
    std::string in, out;
    char buf[16384];
    for (;;) {
        auto done = (*engine)->handshake(in, out);
        // Output is sent before a failure is returned, so an alert the engine produced still
        // reaches the server.
        if (!out.empty()) {
            if (base::Error e = tcp->Write(out)) return base::fail(e);
            out.clear();
        }
        if (!done) return base::fail(done.error());
        if (*done) break;
        // Not done yet: the engine needs more server bytes, read under the handshake deadline.
        auto n = tcp->Read(buf, sizeof buf);
        if (!n) return base::fail(n.error());
        in.append(buf, *n);
    }
    (void)tcp->SetReadDeadline(std::nullopt);
    (void)tcp->SetWriteDeadline(std::nullopt);
    auto conn = std::unique_ptr<TlsConn>(new TlsConn(std::move(tcp), std::move(*engine)));
    conn->cipherIn_ = std::move(in);  // application data that came with the last handshake flight
    return conn;
}

base::Error TlsConn::sendPending(std::string& out) {
    if (out.empty()) return {};
    return tcp_->Write(out);
}

// Serves buffered plaintext first, copying at most n bytes and resetting the buffer once it is
// used up. With no plaintext left it decrypts buffered ciphertext, and only when that yields
// nothing does it read more from the socket.
base::Result<std::size_t> TlsConn::Read(char* buf, std::size_t n) {
    char raw[16384];
    for (;;) {
        if (plainPos_ < plainIn_.size()) {
            const std::size_t k = std::min(n, plainIn_.size() - plainPos_);
            std::memcpy(buf, plainIn_.data() + plainPos_, k);
            plainPos_ += k;
            if (plainPos_ == plainIn_.size()) {
                plainIn_.clear();
                plainPos_ = 0;
            }
            return k;
        }
        if (peerClosed_) return base::fail(errEOF());
        if (!cipherIn_.empty()) {
            std::string out;
            base::Result<bool> open = true;
            {
                std::lock_guard lk(engineMu_);
                open = engine_->decrypt(cipherIn_, plainIn_, out);
            }
            if (!out.empty()) {
                // Bytes the engine must send while reading, such as alerts or key updates, go out
                // under the write lock so they never land between a writer's records.
                std::lock_guard wl(writeMu_);
                (void)sendPending(out);
            }
            if (!open) return base::fail(open.error());
            if (!*open) peerClosed_ = true;
            // No plaintext and no close means the buffered ciphertext holds only part of a record,
            // so more is read from the socket.
            if (!plainIn_.empty() || peerClosed_) continue;
        }
        auto got = tcp_->Read(raw, sizeof raw);
        if (!got) return base::fail(got.error());
        cipherIn_.append(raw, *got);
    }
}

base::Error TlsConn::Write(std::string_view data) {
    // writeMu_ is taken before encrypting and held through sending, so two writers' records go out
    // in the order they were encrypted.
    std::lock_guard wl(writeMu_);
    std::string out;
    {
        std::lock_guard lk(engineMu_);
        if (base::Error e = engine_->encrypt(data, out)) return e;
    }
    return sendPending(out);
}

}  // namespace vantral::net
