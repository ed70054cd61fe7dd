// One SCTP association through usrsctp's AF_CONN interface: packets leave
// through an output function (the DTLS transport's send) and come in
// through input() (DTLS application data). usrsctp itself is process-wide:
// initialised by the first association and finished after the last one,
// with one timer thread of ours driving its clock in between.
//
// Events (connected, messages, stream resets, writable, closed) are queued
// by usrsctp's callbacks and delivered outside usrsctp's locks, in order,
// on the thread that fed the packet in (or the process timer thread for
// timer-driven events). No handler runs after close() returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webrtc/dtls_transport.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace vantral::webrtc {

// Payload protocol identifiers of WebRTC data channels.
enum : std::uint32_t {
    kPpidControl = 50,
    kPpidString = 51,
    kPpidBinary = 53,
    kPpidStringEmpty = 56,
    kPpidBinaryEmpty = 57,
};

// The largest message we accept (our a=max-message-size).
inline constexpr std::size_t kLocalMaxMessageSize = 262144;
// usrsctp's send buffer: room for the largest message we send.
inline constexpr std::size_t kSctpSendBuffer = 1 << 20;
// What usrsctp may hold of our sends (unsent or unacknowledged) before a
// send counts as full. The rest waits in the data channels' queues, where
// the buffered amount shows it to the senders: on a slow path the bytes
// between a program's output and the peer stay few.
inline constexpr std::size_t kSctpSendHold = 128 * 1024;

struct sctpConfig {
    std::uint16_t localPort = 5000;
    std::uint16_t remotePort = 5000;
};

// How one message is sent.
struct sctpSendOptions {
    bool unordered = false;
    // Partial reliability: at most one of the two is set (negative: unset).
    std::int64_t maxRetransmits = -1;
    std::int64_t maxLifetimeMs = -1;
};

class sctpAssociation : public std::enable_shared_from_this<sctpAssociation> {
public:
    struct handlers {
        std::function<void()> connected;
        // One whole message.
        std::function<void(std::uint16_t stream, std::uint32_t ppid, std::string_view data)> message;
        // The peer reset its outgoing side of these streams.
        std::function<void(const std::vector<std::uint16_t>& streams)> incomingReset;
        // Send space came back after a send found none (usrsctp holds less
        // than kSctpSendHold again).
        std::function<void()> writable;
        // Once: the association ended (ABORT, SHUTDOWN, lost) with its reason.
        std::function<void(base::Error)> closed;
    };
    using outputFn = std::function<void(std::string_view packet)>;

    static base::Result<std::shared_ptr<sctpAssociation>> create(sctpConfig config, outputFn output);
    ~sctpAssociation();
    sctpAssociation(const sctpAssociation&) = delete;
    sctpAssociation& operator=(const sctpAssociation&) = delete;

    // Installs the handlers and starts the association (both sides connect).
    base::Error start(handlers h);
    // A packet from the peer (DTLS application data).
    void input(std::string_view packet);
    // Sends one message: true when usrsctp took it, false when its send
    // buffer is full or holds kSctpSendHold bytes or more (retry after
    // `writable`), or an error.
    base::Result<bool> send(std::uint16_t stream, std::uint32_t ppid, std::string_view data,
                            const sctpSendOptions& options);
    // Resets our outgoing side of a stream (closing a data channel).
    base::Error resetStream(std::uint16_t stream);
    // Aborts the association; no handler runs after it returns.
    void close();
    // The path below ended at the peer's word (its DTLS close_notify):
    // nothing more can arrive, so the association is reported ended now, as
    // an ABORT would be, rather than when its timers give up.
    void peerClosed();
    bool isConnected() const { return connected_.load(); }
    // usrsctp's view of the association, for diagnostics: "state S rwnd R
    // unacked U pending P cwnd C rto T" (empty when there is none).
    std::string statusText();

private:
    struct event {
        bool notification = false;
        bool gone = false;  // usrsctp's end-of-association upcall, or peerClosed()
        const char* why = nullptr;
        std::uint16_t stream = 0;
        std::uint32_t ppid = 0;
        bool endOfRecord = true;
        std::string data;
    };

    sctpAssociation(sctpConfig config, outputFn output);
    base::Error open();
    void push(event e);
    // Runs queued events through the handlers; one drainer at a time.
    void drain();
    void onNotification(const std::string& data);
    void reportClosed(base::Error err);

    static int receiveCallback(struct socket* sock, union sctp_sockstore addr, void* data, std::size_t length,
                               struct sctp_rcvinfo info, int flags, void* ulp);
    static int sendCallback(struct socket* sock, std::uint32_t free, void* ulp);
    static int connOutput(void* addr, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t df);
    static void timerLoop();
    friend struct usrsctpProcess;

    sctpConfig config_;
    std::shared_ptr<outputFn> output_;
    std::uintptr_t id_ = 0;
    std::shared_mutex sockMu_;  // shared by senders, exclusive for closing the socket
    struct socket* sock_ = nullptr;
    bool acquired_ = false;
    callbackGate gate_;
    handlers handlers_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> wantWritable_{false};
    // What usrsctp holds of our sends: counted up by send, set from the free
    // space each acknowledgement reports.
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> posted_{false};

    std::mutex mu_;  // guards the queue, the drainer flag and closing
    std::deque<event> queue_;
    bool draining_ = false;
    bool closing_ = false;
    bool closedReported_ = false;
    bool closeCalled_ = false;
    // Partial deliveries, per stream (only the drainer touches them).
    std::map<std::uint16_t, std::string> partial_;
};

}  // namespace vantral::webrtc
