/*
 * Runs an OpenSSL DTLS 1.2 session over memory BIOs. Datagrams from the lower path are written
 * into the input BIO, and the handshake or the reads run under mu_. The records that land in the
 * output BIO are packed into MTU-sized datagrams and sent after mu_ is released but while sendMu_
 * is held, so datagrams leave in the order OpenSSL produced them. Retransmission timers on the
 * global TimerQueue carry a generation, so superseded ones do nothing, and a separate deadline
 * fails a handshake that runs too long. Handlers run outside both locks; closedReported_ keeps the
 * closed handler to at most one call, and callbackGate lets close() wait out callbacks on other
 * threads.
 */
#include "webrtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/format.h"
#include "net/openssl_errors.h"

namespace vantral::webrtc {
namespace {

using net::openSSLErrors;

// A DTLS record header is 13 bytes: content type, version (2), epoch (2), sequence number (6) and
// length (2). The length sits at offsets 11 and 12, which is where drainOutput reads it.
constexpr std::size_t kRecordHeader = 13;
// 2^14, the record plaintext limit; send() rejects anything longer, and onDatagram's read buffer
// adds 1024 bytes of headroom on top of it.
constexpr std::size_t kMaxRecordPayload = 16384;

}  // namespace

// --- callbackGate -------------------------------------------------------------

bool callbackGate::enter() {
    // Once shut() has set shut_, entry is refused. Otherwise one id entry is added per call, so
    // nested entries on the same thread are counted separately, and each leave() removes only one
    // of them.
    std::lock_guard lock(mu_);
    if (shut_) return false;
    inside_.push_back(std::this_thread::get_id());
    return true;
}

void callbackGate::leave() {
    {
        std::lock_guard lock(mu_);
        // Only one matching entry is erased, which pairs each leave() with exactly one earlier
        // enter().
        auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
        if (it != inside_.end()) inside_.erase(it);
    }
    // The notify comes after the lock is released, so the woken shut() can take mu_ at once.
    cv_.notify_all();
}

void callbackGate::shut() {
    std::unique_lock lock(mu_);
    shut_ = true;
    const auto self = std::this_thread::get_id();
    // shut_ is set before the wait, so no new callback enters while waiting. The wait ends when
    // every remaining entry is the calling thread's own: a callback that calls close() would
    // otherwise wait for itself forever.
    cv_.wait(lock, [&] {
        return std::all_of(inside_.begin(), inside_.end(), [&](std::thread::id id) { return id == self; });
    });
}

// --- dtlsTransport -------------------------------------------------------------

dtlsTransport::dtlsTransport(datagramTransport& lower, dtlsConfig config)
    : lower_(lower), config_(std::move(config)) {}

// close() stops callbacks and timers before anything is freed. SSL_free also frees in_ and out_,
// which SSL_set_bio handed to ssl_, so they are not freed here.
dtlsTransport::~dtlsTransport() {
    close();
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
}

// The private constructor leaves create as the only way to build a transport, and it always
// returns the transport inside a shared_ptr, which start and armTimer need for weak_from_this. If
// init fails, dropping t runs the destructor, which frees whatever init had already allocated.
base::Result<std::shared_ptr<dtlsTransport>> dtlsTransport::create(datagramTransport& lower, dtlsConfig config) {
    if (!config.local) return base::fail(base::Errorf("dtls: no local certificate"));
    std::shared_ptr<dtlsTransport> t(new dtlsTransport(lower, std::move(config)));
    if (base::Error e = t->init()) return base::fail(e);
    return t;
}

// OpenSSL calls this for each certificate of the peer's chain. The ok argument is ignored, so
// self-signed chains pass, and only the leaf (depth 0) is compared with the configured SHA-256
// fingerprint. Returning 0 aborts the handshake; fingerprintMismatch_ lets onDatagram name that as
// the reason.
int dtlsTransport::verifyCallback(int /*ok*/, X509_STORE_CTX* store) {
    // Self-signed certificates are expected: the fingerprint carries the trust.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    // The SSL is reached through the store context's ex data, and the transport through the app
    // data that init set.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<dtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self) return 0;
    fingerprint seen{};
    if (!certificateFingerprint(X509_STORE_CTX_get_current_cert(store), seen) ||
        seen != self->config_.remoteFingerprint) {
        self->fingerprintMismatch_ = true;  // under mu_: called from inside OpenSSL
        return 0;
    }
    return 1;
}

// Builds a context restricted to DTLS 1.2, with ECDSA cipher suites and the listed groups, and
// installs the local certificate and key. Any failing step returns OpenSSL's error queue as text;
// objects already allocated stay in ctx_ or ssl_, where the destructor frees them.
base::Error dtlsTransport::init() {
    ctx_ = SSL_CTX_new(DTLS_method());
    if (!ctx_) return base::Errorf("dtls: %s", openSSLErrors());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx_,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA") != 1 ||
        SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384") != 1 ||
        SSL_CTX_use_certificate(ctx_, config_.local->cert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, config_.local->key()) != 1)
        return base::Errorf("dtls: %s", openSSLErrors());
    // FAIL_IF_NO_PEER_CERT matters in the server role: without it, a client sending no certificate
    // could finish the handshake without verifyCallback ever seeing a leaf.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return base::Errorf("dtls: %s", openSSLErrors());
    // verifyCallback finds this object through this app data pointer.
    SSL_set_app_data(ssl_, this);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Until SSL_set_bio runs, ssl_ does not own the BIOs, so both are freed here if either failed.
    if (!in_ || !out_) {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        return base::Errorf("dtls: %s", openSSLErrors());
    }
    BIO_set_mem_eof_return(in_, -1);  // empty means "try again", not end of stream
    // From here on ssl_ owns both BIOs.
    SSL_set_bio(ssl_, in_, out_);
    // No socket to ask: a fixed path MTU.
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    // The MTU bounds OpenSSL's handshake fragments; drainOutput packs records against the same
    // limit.
    SSL_set_mtu(ssl_, static_cast<long>(config_.mtu));
    // The role is fixed here; start() only has to push the client's first flight.
    if (config_.client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
    return {};
}

dtlsState dtlsTransport::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

// Reads everything OpenSSL wrote, then walks the records using their length fields and packs
// consecutive whole records into datagrams. A record is never split: a new datagram starts only
// when the current one is non-empty and the record would take it past mtu. For example, with mtu
// 1200, records of 500, 600 and 300 bytes give datagrams of 1100 and 300 bytes.
void dtlsTransport::drainOutput(std::vector<std::string>& out) {
    std::string bytes;
    char buf[4096];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    // The BIO holds whole records back to back: pack them into datagrams.
    std::size_t pos = 0;
    std::string datagram;
    while (pos < bytes.size()) {
        std::size_t len = bytes.size() - pos;
        // Fewer than 13 bytes left means no full header, so the remainder goes as one piece.
        // Otherwise the big-endian length is read; hi 0x01 and lo 0x2C give 300, so len becomes
        // 313. min() stops a length that claims more than remains.
        if (len >= kRecordHeader) {
            const auto hi = static_cast<unsigned char>(bytes[pos + 11]);
            const auto lo = static_cast<unsigned char>(bytes[pos + 12]);
            len = std::min(len, kRecordHeader + (std::size_t(hi) << 8 | lo));
        }
        if (!datagram.empty() && datagram.size() + len > config_.mtu) out.push_back(std::move(datagram)), datagram.clear();
        datagram.append(bytes, pos, len);
        pos += len;
    }
    if (!datagram.empty()) out.push_back(std::move(datagram));
}

// Only a transport that is connecting or connected gets a timer. When DTLSv1_get_timeout reports
// no running timer, the armed flag is cleared. The extra millisecond puts the callback after
// OpenSSL's deadline rather than on it.
void dtlsTransport::armTimer() {
    struct timeval tv {};
    if (state_ != dtlsState::connecting && state_ != dtlsState::connected) return;
    if (DTLSv1_get_timeout(ssl_, &tv) != 1) {
        timerArmed_ = false;
        return;
    }
    const auto due = base::TimerQueue::Clock::now() + std::chrono::seconds(tv.tv_sec) +
                     std::chrono::microseconds(tv.tv_usec) + std::chrono::milliseconds(1);
    // One pending timer is enough while the due time has not moved earlier.
    if (timerArmed_ && timerDue_ <= due + std::chrono::milliseconds(5) && timerDue_ + std::chrono::milliseconds(5) >= due)
        return;
    timerArmed_ = true;
    timerDue_ = due;
    // Bumping the generation makes every timer scheduled earlier return without effect in onTimer.
    const std::uint64_t generation = ++timerGeneration_;
    std::weak_ptr<dtlsTransport> weak = weak_from_this();
    // The weak pointer keeps a queued timer from holding the transport alive; after destruction
    // lock() fails and nothing runs.
    timers_.push_back(base::TimerQueue::global().schedule(due, [weak, generation] {
        if (auto self = weak.lock()) self->onTimer(generation);
    }));
    // Only the newest 64 ids stay in the list that close() cancels. A dropped one still fires, and
    // then the weak pointer, onTimer's generation check or onHandshakeDeadline's state check
    // decides what happens.
    if (timers_.size() > 64) timers_.erase(timers_.begin());
}

void dtlsTransport::sendAll(const std::vector<std::string>& datagrams) {
    // Errors from the lower path are ignored here; only send() reports them.
    for (const std::string& d : datagrams) (void)lower_.Send(d);  // loss is DTLS's to repair
}

// start() may be called only in the created state. A failed client handshake is returned as an
// error instead of through the closed handler, and closedReported_ keeps that handler from running
// later.
base::Error dtlsTransport::start(handlers h) {
    std::vector<std::string> out;
    std::unique_lock lock(mu_);
    if (state_ != dtlsState::created) return base::Errorf("dtls: already started");
    handlers_ = std::move(h);
    state_ = dtlsState::connecting;
    // The lambda captures this. Datagrams the lower path still delivers after close() has shut the
    // gate are dropped at the scope check.
    lower_.setReceiver([this](std::string_view d) {
        callbackGate::scope in(gate_);
        if (in) onDatagram(d);
    });
    if (config_.client) {
        // The first SSL_do_handshake writes the ClientHello into out_ and normally returns
        // WANT_READ; any other outcome is a failure.
        const int r = SSL_do_handshake(ssl_);
        if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
            state_ = dtlsState::failed;
            closedReported_ = true;
            return base::Errorf("dtls: handshake failed: %s", openSSLErrors());
        }
        drainOutput(out);
    }
    // For the client this starts retransmission of the first flight; the server normally has no
    // OpenSSL timer yet.
    armTimer();
    std::weak_ptr<dtlsTransport> weak = weak_from_this();
    // The overall handshake deadline runs independently of the retransmission timer.
    timers_.push_back(base::TimerQueue::global().schedule(
        base::TimerQueue::Clock::now() + config_.handshakeTimeout, [weak] {
            if (auto self = weak.lock()) self->onHandshakeDeadline();
        }));
    // sendMu_ is taken before mu_ is released, so output that another thread produces later cannot
    // overtake this batch.
    std::unique_lock send(sendMu_);
    lock.unlock();
    sendAll(out);
    return {};
}

void dtlsTransport::onDatagram(std::string_view datagram) {
    // Empty datagrams and datagrams over 64 KiB are ignored. So is any first byte outside 20 to
    // 63, such as STUN or RTP sharing the path.
    if (datagram.empty() || datagram.size() > 65536) return;
    // RFC 7983: DTLS records begin with a content type of 20 to 63.
    const auto first = static_cast<unsigned char>(datagram[0]);
    if (first < 20 || first > 63) return;
    std::vector<std::string> out;
    std::vector<std::string> received;
    bool justConnected = false;
    bool peerClosed = false;
    base::Error failure;
    std::unique_lock lock(mu_);
    if (state_ != dtlsState::connecting && state_ != dtlsState::connected) return;
    (void)BIO_reset(in_);
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    // When the handshake completes in this call, the peer's leaf is fingerprinted again,
    // independently of verifyCallback. The same datagram may also carry application records, which
    // the read loop below picks up.
    if (state_ == dtlsState::connecting) {
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) {
            fingerprint seen{};
            if (!certificateFingerprint(SSL_get0_peer_certificate(ssl_), seen) || seen != config_.remoteFingerprint) {
                failure = base::Errorf("dtls: remote certificate fingerprint mismatch");
            } else {
                state_ = dtlsState::connected;
                justConnected = true;
            }
        } else {
            const int err = SSL_get_error(ssl_, r);
            // WANT_READ or WANT_WRITE means the handshake waits for more input. Any other error
            // fails it, naming a fingerprint mismatch if verifyCallback saw one.
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                failure = fingerprintMismatch_ ? base::Errorf("dtls: remote certificate fingerprint mismatch")
                                               : base::Errorf("dtls: handshake failed: %s", openSSLErrors());
            }
        }
    }
    if (!failure && state_ == dtlsState::connected) {
        char buf[kMaxRecordPayload + 1024];
        for (;;) {
            // Records are read until OpenSSL has nothing more. close_notify shows up as
            // ZERO_RETURN and is reported as a clean peer close.
            const int r = SSL_read(ssl_, buf, sizeof buf);
            if (r > 0) {
                received.emplace_back(buf, static_cast<std::size_t>(r));
                continue;
            }
            const int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_ZERO_RETURN) peerClosed = true;
            else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                failure = base::Errorf("dtls: read failed: %s", openSSLErrors());
            break;
        }
    }
    // Clearing the error queue keeps stale entries out of a later openSSLErrors() message.
    ERR_clear_error();
    // Output is drained even on failure, so alerts OpenSSL wrote are still sent.
    drainOutput(out);
    if (failure || peerClosed) {
        state_ = failure ? dtlsState::failed : dtlsState::closed;
        // When closed was already reported, the outcome is suppressed so the handler does not run
        // twice.
        if (closedReported_) failure = {}, peerClosed = false;
        closedReported_ = true;
    } else {
        armTimer();
    }
    std::unique_lock send(sendMu_);
    lock.unlock();
    sendAll(out);
    send.unlock();
    // Handlers run after both locks are released, in the order connected, data, closed, so they
    // may call send() or close().
    if (justConnected && handlers_.connected) handlers_.connected();
    if (handlers_.data)
        for (const std::string& r : received) handlers_.data(r);
    if ((failure || peerClosed) && handlers_.closed) handlers_.closed(failure);
}

// Entered through the gate like the receiver. A generation mismatch means a later armTimer() or
// close() has superseded this timer.
void dtlsTransport::onTimer(std::uint64_t generation) {
    callbackGate::scope in(gate_);
    if (!in) return;
    std::vector<std::string> out;
    base::Error failure;
    std::unique_lock lock(mu_);
    if (generation != timerGeneration_ || (state_ != dtlsState::connecting && state_ != dtlsState::connected)) return;
    // The armed flag is cleared first, so the armTimer() below schedules afresh after OpenSSL
    // retransmits.
    timerArmed_ = false;
    // DTLSv1_handle_timeout writes the retransmitted flight into out_. A negative return ends the
    // handshake as failed.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
        failure = base::Errorf("dtls: handshake failed: the peer stopped answering");
        state_ = dtlsState::failed;
        if (closedReported_) failure = {};
        closedReported_ = true;
    }
    ERR_clear_error();
    drainOutput(out);
    armTimer();
    std::unique_lock send(sendMu_);
    lock.unlock();
    sendAll(out);
    send.unlock();
    if (failure && handlers_.closed) handlers_.closed(failure);
}

// The state is checked under mu_ and then released, because failWith enters the gate and takes mu_
// itself.
void dtlsTransport::onHandshakeDeadline() {
    {
        std::lock_guard lock(mu_);
        if (state_ != dtlsState::connecting) return;
    }
    failWith(base::Errorf("dtls: handshake timed out"));
}

// A no-op after close() has shut the gate or once a closed outcome has been reported. Otherwise it
// marks the transport failed and calls the closed handler outside mu_.
void dtlsTransport::failWith(base::Error err) {
    callbackGate::scope in(gate_);
    if (!in) return;
    {
        std::lock_guard lock(mu_);
        if (closedReported_) return;
        closedReported_ = true;
        state_ = dtlsState::failed;
    }
    if (handlers_.closed) handlers_.closed(err);
}

// Each call is one SSL_write and so one record; the size is checked before taking the lock. Unlike
// sendAll, a failure of the lower path is wrapped and returned to the caller.
base::Error dtlsTransport::send(std::string_view data) {
    if (data.size() > kMaxRecordPayload)
        return base::Errorf("dtls: record of %d bytes is too long", data.size());
    std::vector<std::string> out;
    std::unique_lock lock(mu_);
    if (state_ != dtlsState::connected) return base::Errorf("dtls: not connected");
    const int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (r <= 0) return base::Errorf("dtls: write failed: %s", openSSLErrors());
    drainOutput(out);
    std::unique_lock send(sendMu_);
    lock.unlock();
    for (const std::string& d : out)
        if (base::Error e = lower_.Send(d)) return base::Errorf("dtls: %w", e);
    return {};
}

// Idempotent through closeCalled_. Under mu_ it sends close_notify when connected, marks the state
// closed (a failed state stays failed), sets closedReported_ so no closed handler follows, bumps
// the generation to disarm queued timers, and takes the timer ids. The output is then sent, the
// gate is shut, the receiver is removed and the timers are cancelled.
void dtlsTransport::close() {
    std::vector<std::string> out;
    std::vector<base::TimerQueue::Id> timers;
    bool wasStarted = false;
    {
        std::lock_guard lock(mu_);
        if (closeCalled_) return;
        closeCalled_ = true;
        // Only start() installs the receiver, so an unstarted transport leaves the lower path
        // alone.
        wasStarted = state_ != dtlsState::created;
        if (state_ == dtlsState::connected) {
            (void)SSL_shutdown(ssl_);
            ERR_clear_error();
            drainOutput(out);
        }
        if (state_ == dtlsState::connecting || state_ == dtlsState::connected || state_ == dtlsState::created)
            state_ = dtlsState::closed;
        closedReported_ = true;
        ++timerGeneration_;
        timers.swap(timers_);
    }
    {
        std::lock_guard send(sendMu_);
        sendAll(out);
    }
    // After shut() returns, no receiver or timer callback of this transport is running on another
    // thread, and none starts again.
    gate_.shut();
    if (wasStarted) lower_.setReceiver({});
    for (auto id : timers) base::TimerQueue::global().cancel(id);
}

}  // namespace vantral::webrtc
