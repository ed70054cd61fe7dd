// DTLS 1.2 over a datagram path (the ICE agent's selected pair, or a test
// link): OpenSSL on memory BIOs, our own retransmission timer, the remote
// certificate accepted only with the SHA-256 fingerprint of the SDP. No SRTP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "webrtc/certificate.h"
#include "webrtc/datagram.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace vantral::webrtc {

// Lets callbacks run until it is shut; shut() then waits for the callbacks
// still running on other threads (one running on the calling thread itself
// is its caller, so it is not waited for). After shut() returns no callback
// of its owner starts again.
class callbackGate {
public:
    bool enter();
    void leave();
    void shut();

    class scope {
    public:
        explicit scope(callbackGate& g) : g_(g), in_(g.enter()) {}
        ~scope() {
            if (in_) g_.leave();
        }
        explicit operator bool() const { return in_; }
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        callbackGate& g_;
        bool in_;
    };

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool shut_ = false;
    std::vector<std::thread::id> inside_;
};

enum class dtlsState { created, connecting, connected, closed, failed };

struct dtlsConfig {
    std::shared_ptr<const certificate> local;
    fingerprint remoteFingerprint{};
    bool client = true;  // our DTLS role (a=setup:active is the client)
    std::size_t mtu = 1200;
    std::chrono::milliseconds handshakeTimeout{30000};
};

class dtlsTransport : public std::enable_shared_from_this<dtlsTransport> {
public:
    struct handlers {
        std::function<void()> connected;
        // The payload of one application record, on the lower path's thread.
        std::function<void(std::string_view)> data;
        // Once: an empty error when the peer closed (close_notify), else the failure.
        std::function<void(base::Error)> closed;
    };

    // The transport does not own `lower`, which must outlive it (or its close()).
    static base::Result<std::shared_ptr<dtlsTransport>> create(datagramTransport& lower, dtlsConfig config);
    ~dtlsTransport();
    dtlsTransport(const dtlsTransport&) = delete;
    dtlsTransport& operator=(const dtlsTransport&) = delete;

    // Installs the handlers and the receiver on the lower path; the client
    // role sends its first flight.
    base::Error start(handlers h);
    // One application record (at most 16384 bytes).
    base::Error send(std::string_view data);
    // Sends close_notify when connected and stops; no handler runs after it returns.
    void close();
    dtlsState state() const;

private:
    explicit dtlsTransport(datagramTransport& lower, dtlsConfig config);
    base::Error init();
    void onDatagram(std::string_view datagram);
    void onTimer(std::uint64_t generation);
    void onHandshakeDeadline();
    // Under mu_: moves OpenSSL's output into datagrams of at most mtu bytes.
    void drainOutput(std::vector<std::string>& out);
    // Under mu_: arms the retransmission timer when OpenSSL runs one.
    void armTimer();
    // Outside mu_ but under sendMu_ (taken before mu_ is released).
    void sendAll(const std::vector<std::string>& datagrams);
    void failWith(base::Error err);
    static int verifyCallback(int ok, X509_STORE_CTX* store);

    datagramTransport& lower_;
    dtlsConfig config_;
    callbackGate gate_;
    handlers handlers_;

    mutable std::mutex mu_;  // guards everything below and every OpenSSL call
    std::mutex sendMu_;      // keeps datagrams in the order OpenSSL made them
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    dtlsState state_ = dtlsState::created;
    bool fingerprintMismatch_ = false;
    bool closedReported_ = false;
    bool closeCalled_ = false;
    std::uint64_t timerGeneration_ = 0;
    base::TimerQueue::Clock::time_point timerDue_{};
    bool timerArmed_ = false;
    std::vector<base::TimerQueue::Id> timers_;
};

}  // namespace vantral::webrtc
