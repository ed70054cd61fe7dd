/*
 * Drives SCTP associations over usrsctp's AF_CONN interface and turns its upcalls into ordered
 * events. usrsctpProcess holds the process-wide state: a reference count that initialises usrsctp
 * and starts the timer thread for the first association and stops both after the last. It also
 * keeps a registry mapping each association's numeric id, used as its AF_CONN address, to the
 * object. The static callbacks look that id up, so output or an upcall for an association no
 * longer registered is dropped. Callbacks only queue events (sendCallback also records held_), and
 * drain() later runs them through the handlers on the thread that called input(), start() or
 * peerClosed(), or on the global timer queue.
 */
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "base/format.h"
#include "base/guard.h"
#include "base/timer.h"
#include "webrtc/sctp_association.h"

namespace vantral::webrtc {

using namespace std::chrono_literals;

// usrsctp for the whole process: started by the first association, finished
// after the last; a registry maps the AF_CONN address (an id) to the live
// association, so a packet usrsctp emits for one that is gone is dropped.
struct usrsctpProcess {
    // Serialises acquire and release, and with them refs, initialized and the timer thread object.
    std::mutex mu;  // acquire/release
    int refs = 0;
    bool initialized = false;
    std::thread timer;
    std::mutex timerMu;
    std::condition_variable timerCv;
    // Read by timerLoop under timerMu; each acquire that starts a new thread clears it first.
    bool timerStop = false;

    std::mutex regMu;
    // Raw pointers: an entry lives from open() until close() erases it, and every lookup and use
    // of it below happens under regMu.
    std::map<std::uintptr_t, sctpAssociation*> registry;
    // Ids start at 1, so an id_ of 0 means no registered address.
    std::uintptr_t nextId = 1;

    static usrsctpProcess& get() {
        static usrsctpProcess p;
        return p;
    }

    void acquire() {
        std::lock_guard lock(mu);
        // Only the 0 to 1 transition does anything; later callers just count.
        if (refs++ > 0) return;
        // initialized survives a release whose usrsctp_finish never succeeded, so usrsctp is not
        // initialised twice in that case.
        if (!initialized) {
            // The nothreads variant starts no timer thread inside usrsctp, so timerLoop must feed
            // its clock; every packet usrsctp emits goes to connOutput.
            usrsctp_init_nothreads(0, &sctpAssociation::connOutput, nullptr);
            usrsctp_sysctl_set_sctp_ecn_enable(0);
            usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
            usrsctp_sysctl_set_sctp_max_chunks_on_queue(8192);
            initialized = true;
        }
        {
            std::lock_guard t(timerMu);
            timerStop = false;
        }
        // Started only after timerStop is cleared, or the new thread could see the previous
        // release's stop and exit at once.
        timer = std::thread([] { base::guardPanic("SCTP timer", [] { sctpAssociation::timerLoop(); }); });
    }

    void release() {
        std::lock_guard lock(mu);
        // Only the last release stops the timer and tries to finish usrsctp.
        if (--refs > 0) return;
        {
            std::lock_guard t(timerMu);
            timerStop = true;
        }
        timerCv.notify_all();
        // Joined while mu is held, so a concurrent acquire waits until the old thread is gone.
        if (timer.joinable()) timer.join();
        // Closed associations are freed on usrsctp's clock: run it here until
        // finish succeeds (bounded; a refusal leaves usrsctp to the next user).
        for (int i = 0; i < 200 && initialized; ++i) {
            // Up to 200 tries about 10 ms apart, roughly two seconds; the timer thread is gone, so
            // each failed try advances usrsctp's clock by 10 ms by hand.
            if (usrsctp_finish() == 0) {
                initialized = false;
            } else {
                std::this_thread::sleep_for(10ms);
                usrsctp_handle_timers(10);
            }
        }
    }
};

// Runs on the process timer thread: every 10 ms, or at once on stop, it advances usrsctp's clock
// by the real elapsed time, then walks the registry to wake blocked senders and schedule drains.
void sctpAssociation::timerLoop() {
    usrsctpProcess& p = usrsctpProcess::get();
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(p.timerMu);
    while (!p.timerStop) {
        p.timerCv.wait_for(lock, 10ms, [&] { return p.timerStop; });
        // timerMu is released during the work so release() can set timerStop and notify without
        // waiting out a tick.
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        // last moves only when a whole millisecond is handed over, so ticks shorter than that add
        // up instead of each counting as zero: two 0.6 ms ticks hand over 0, then 1.
        if (elapsed > 0) {
            usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed));
            last = now;
        }
        // Timer-driven events are delivered on the process timer queue.
        {
            std::lock_guard reg(p.regMu);
            for (auto& [id, a] : p.registry) {
                // A send that found no space retries on the next tick even
                // when usrsctp's send upcall stays silent.
                if (a->wantWritable_.exchange(false)) {
                    // The exchange clears the flag, so one refusal yields one writable event, from
                    // here or from sendCallback.
                    event e;
                    e.notification = true;
                    a->push(std::move(e));
                }
                bool pending;
                {
                    std::lock_guard q(a->mu_);
                    // draining_ means a drainer is already running and will take these events
                    // itself.
                    pending = !a->queue_.empty() && !a->draining_;
                }
                // posted_ keeps at most one scheduled drain per association in flight; the task
                // clears it before draining, so events pushed during that drain can be posted
                // again.
                if (pending && !a->posted_.exchange(true)) {
                    // create() owns every association through a shared_ptr, so this works; a task
                    // that outlives the association finds the pointer expired and does nothing.
                    std::weak_ptr<sctpAssociation> weak = a->weak_from_this();
                    base::TimerQueue::global().schedule(base::TimerQueue::Clock::now(), [weak] {
                        if (auto self = weak.lock()) {
                            self->posted_ = false;
                            // A fault of a handler stays here: the process
                            // timer thread serves everyone.
                            base::guardPanic("SCTP events", [&self] { self->drain(); });
                        }
                    });
                }
            }
        }
        lock.lock();
    }
}

// usrsctp's output for every association, addr being the registered id. The output function is
// copied out under regMu and called after it is released, so a slow DTLS send does not hold the
// registry, and a close() that erases the entry meanwhile leaves the copy alive for this call; an
// unknown id just drops the packet.
int sctpAssociation::connOutput(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    usrsctpProcess& p = usrsctpProcess::get();
    std::shared_ptr<outputFn> out;
    {
        std::lock_guard reg(p.regMu);
        auto it = p.registry.find(reinterpret_cast<std::uintptr_t>(addr));
        if (it == p.registry.end()) return 0;
        out = it->second->output_;
    }
    if (out && *out) (*out)(std::string_view(static_cast<const char*>(buffer), length));
    return 0;
}

// ulp is the id given to usrsctp_socket. A null data pointer is the end-of-association upcall and
// becomes a gone event; otherwise the chunk, notification or user data, is copied into an event
// with its payload protocol id in host order.
int sctpAssociation::receiveCallback(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                                     struct sctp_rcvinfo info, int flags, void* ulp) {
    usrsctpProcess& p = usrsctpProcess::get();
    if (!data) {  // the association went away
        std::lock_guard reg(p.regMu);
        auto it = p.registry.find(reinterpret_cast<std::uintptr_t>(ulp));
        if (it != p.registry.end()) {
            event e;
            e.gone = true;
            it->second->push(std::move(e));
        }
        return 1;
    }
    {
        std::lock_guard reg(p.regMu);
        auto it = p.registry.find(reinterpret_cast<std::uintptr_t>(ulp));
        if (it != p.registry.end()) {
            event e;
            e.notification = (flags & MSG_NOTIFICATION) != 0;
            e.stream = info.rcv_sid;
            e.ppid = ntohl(info.rcv_ppid);
            e.endOfRecord = (flags & MSG_EOR) != 0;
            e.data.assign(static_cast<const char*>(data), length);
            it->second->push(std::move(e));
        }
    }
    // Freed on both paths, whether or not the id was still registered.
    std::free(data);  // the callback owns the buffer
    return 1;
}

// usrsctp calls this after an acknowledgement, with the send buffer's free
// space, whenever at least kLocalMaxMessageSize of it is free.
int sctpAssociation::sendCallback(struct socket*, std::uint32_t free, void* ulp) {
    usrsctpProcess& p = usrsctpProcess::get();
    std::lock_guard reg(p.regMu);
    auto it = p.registry.find(reinterpret_cast<std::uintptr_t>(ulp));
    if (it == p.registry.end()) return 0;
    // held is the used part of the send buffer, never negative: free 1,000,000 of 1,048,576 gives
    // 48,576, below kSctpSendHold's 131,072, so a send waiting for space gets a writable event.
    const std::size_t held = kSctpSendBuffer - std::min<std::size_t>(free, kSctpSendBuffer);
    // Replaces the estimate send() has built up with usrsctp's own figure.
    it->second->held_ = held;
    if (held < kSctpSendHold && it->second->wantWritable_.exchange(false)) {
        event e;
        e.notification = true;  // an empty notification: writable again
        it->second->push(std::move(e));
    }
    return 0;
}

// output_ is shared so that connOutput's copy outlives a concurrent close().
sctpAssociation::sctpAssociation(sctpConfig config, outputFn output)
    : config_(config), output_(std::make_shared<outputFn>(std::move(output))) {}

// close() is idempotent, so a destructor after an explicit close() does nothing.
sctpAssociation::~sctpAssociation() { close(); }

base::Result<std::shared_ptr<sctpAssociation>> sctpAssociation::create(sctpConfig config, outputFn output) {
    // Built with new because the constructor is private; the shared_ptr is what weak_from_this in
    // timerLoop relies on.
    std::shared_ptr<sctpAssociation> a(new sctpAssociation(config, std::move(output)));
    if (base::Error e = a->open()) {
        // close() undoes whatever open() got through: the registry entry, the socket and the
        // process reference.
        a->close();
        return base::fail(e);
    }
    return a;
}

base::Error sctpAssociation::open() {
    usrsctpProcess& p = usrsctpProcess::get();
    // usrsctp is initialised before any other usrsctp call, and acquired_ tells close() to give
    // the reference back even if a later step fails.
    p.acquire();
    acquired_ = true;
    {
        std::lock_guard reg(p.regMu);
        id_ = p.nextId++;
        p.registry[id_] = this;
    }
    void* addr = reinterpret_cast<void*>(id_);
    usrsctp_register_address(addr);
    // addr comes back as ulp in both upcalls.
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &receiveCallback, &sendCallback,
                           kLocalMaxMessageSize, addr);
    if (!sock_) return base::Errorf("sctp: socket: errno %d", errno);
    // Non-blocking: send() sees EWOULDBLOCK instead of waiting for space.
    usrsctp_set_non_blocking(sock_, 1);
    auto opt = [&](int level, int name, const void* value, std::size_t size, const char* what) -> base::Error {
        if (usrsctp_setsockopt(sock_, level, name, value, static_cast<socklen_t>(size)) != 0)
            return base::Errorf("sctp: setsockopt %s: errno %d", what, errno);
        return {};
    };
    struct linger lg {};
    lg.l_onoff = 1;  // close aborts at once
    lg.l_linger = 0;
    if (base::Error e = opt(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "SO_LINGER")) return e;
    // 1 MiB each way, the same figure sendCallback subtracts the free space from.
    const int buf = kSctpSendBuffer;
    if (base::Error e = opt(SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf, "SO_RCVBUF")) return e;
    if (base::Error e = opt(SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf, "SO_SNDBUF")) return e;
    struct sctp_assoc_value reset {};
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    // Stream resets are how data channels close, so the peer's requests must be accepted.
    if (base::Error e = opt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "stream reset")) return e;
    const int on = 1;
    if (base::Error e = opt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "SCTP_NODELAY")) return e;
    // Only these notifications arrive; onNotification acts on association changes, shutdowns and
    // stream resets and ignores remote errors.
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_REMOTE_ERROR}) {
        struct sctp_event ev {};
        ev.se_assoc_id = SCTP_FUTURE_ASSOC;
        ev.se_type = type;
        ev.se_on = 1;
        if (base::Error e = opt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, "SCTP_EVENT")) return e;
    }
    struct sctp_initmsg init {};
    // 1024 streams each way are requested; the peer may agree to fewer.
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    if (base::Error e = opt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG")) return e;
    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(config_.localPort);
    local.sconn_addr = addr;
    // Bound to the local port on our own id; start() connects to the remote port on the same id,
    // the one AF_CONN address of this path.
    if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0)
        return base::Errorf("sctp: bind: errno %d", errno);
    return {};
}

// Handlers go in before connect, since the drain below may already run them. Both peers connect at
// once, so EINPROGRESS is the normal result of the non-blocking connect.
base::Error sctpAssociation::start(handlers h) {
    handlers_ = std::move(h);
    struct sockaddr_conn remote {};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(config_.remotePort);
    remote.sconn_addr = reinterpret_cast<void*>(id_);
    if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS)
        return base::Errorf("sctp: connect: errno %d", errno);
    // No socket to ask: a fixed path MTU that fits DTLS and UDP in 1280 bytes.
    struct sctp_paddrparams params {};
    std::memcpy(&params.spp_address, &remote, sizeof remote);
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = 1200;
    (void)usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
    // Delivers anything queued before the handlers were set.
    drain();
    return {};
}

void sctpAssociation::push(event e) {
    std::lock_guard lock(mu_);
    // Once closing, events are dropped, so nothing queued after close() begins reaches a handler.
    if (closing_) return;
    queue_.push_back(std::move(e));
}

void sctpAssociation::input(std::string_view packet) {
    // Inside the gate: close() waits for a packet still in usrsctp before it
    // closes the socket and lets usrsctp finish.
    callbackGate::scope in(gate_);
    // A shut gate means close() has begun; the packet is dropped.
    if (!in) return;
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
    }
    // usrsctp's receive upcalls run inside this call and only queue events; drain() then delivers
    // them on this thread outside usrsctp's locks.
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
    drain();
}

void sctpAssociation::drain() {
    callbackGate::scope in(gate_);
    if (!in) return;
    std::unique_lock lock(mu_);
    if (draining_) return;  // the running drainer takes what was added
    draining_ = true;
    // A handler that throws leaves the drain with the lock released: the
    // drainer's flag goes with it, or no later event would ever be drained.
    struct drainReset {
        sctpAssociation* a;
        std::unique_lock<std::mutex>& lock;
        ~drainReset() {
            // On a normal return the loop has already cleared the flag; only an exception
            // unwinding needs this.
            if (std::uncaught_exceptions() == 0) return;
            if (!lock.owns_lock()) lock.lock();
            a->draining_ = false;
        }
    } reset{this, lock};
    // The lock is dropped around each handler, so upcalls and other threads can push meanwhile;
    // this same loop takes what they add.
    while (!queue_.empty() && !closing_) {
        event e = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (e.gone) {
            reportClosed(base::Errorf("sctp: %s", e.why ? e.why : "association lost"));
        } else if (e.notification) {
            // An empty notification is the writable signal from sendCallback or timerLoop; a real
            // notification carries at least its 8-byte header.
            if (e.data.empty()) {
                if (handlers_.writable) handlers_.writable();
            } else {
                onNotification(e.data);
            }
        } else {
            // Per-stream reassembly: pieces usrsctp hands over without MSG_EOR build up here until
            // the last one.
            std::string& part = partial_[e.stream];
            // Example: 200,000 bytes held plus a 70,000-byte piece exceeds 262,144, so the
            // association is reported closed; draining_ is cleared by hand before the early
            // return.
            if (part.size() + e.data.size() > kLocalMaxMessageSize) {
                partial_.erase(e.stream);
                lock.lock();
                draining_ = false;
                lock.unlock();
                reportClosed(base::Errorf("sctp: a message over %d bytes arrived", kLocalMaxMessageSize));
                return;
            }
            if (!e.endOfRecord) {
                part += e.data;
            } else if (part.empty()) {
                partial_.erase(e.stream);
                if (handlers_.message) handlers_.message(e.stream, e.ppid, e.data);
            } else {
                std::string whole = std::move(part);
                partial_.erase(e.stream);
                whole += e.data;
                if (handlers_.message) handlers_.message(e.stream, e.ppid, whole);
            }
        }
        lock.lock();
    }
    draining_ = false;
}

void sctpAssociation::onNotification(const std::string& data) {
    if (data.size() < 8) return;  // type, flags and length at least
    union sctp_notification n;
    std::memset(&n, 0, sizeof n);
    // At most one union's worth is copied into a zeroed union, so fields a short notification
    // lacks read as zero.
    std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
    switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
            // connected runs once, however many COMM_UP notifications arrive.
            if (!connected_.exchange(true) && handlers_.connected) handlers_.connected();
            break;
        case SCTP_COMM_LOST:
            reportClosed(base::Errorf("sctp: association lost"));
            break;
        case SCTP_SHUTDOWN_COMP:
            reportClosed(base::Errorf("sctp: the peer shut the association down"));
            break;
        case SCTP_CANT_STR_ASSOC:
            reportClosed(base::Errorf("sctp: the association could not be set up"));
            break;
        default:
            break;
        }
        break;
    case SCTP_SHUTDOWN_EVENT:
        reportClosed(base::Errorf("sctp: the peer shut the association down"));
        break;
    case SCTP_STREAM_RESET_EVENT: {
        const auto& r = n.sn_strreset_event;
        // Only a successful reset of the peer's outgoing side, our incoming streams, is reported.
        if (!(r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
        if (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
        // The stream list follows the fixed header; its extent is bounded by both the
        // notification's own length and the bytes received.
        const std::size_t header = offsetof(struct sctp_stream_reset_event, strreset_stream_list);
        const std::size_t length = std::min<std::size_t>(r.strreset_length, data.size());
        if (length < header) break;
        std::vector<std::uint16_t> streams;
        // Two bytes per stream id, in host order: a length of header plus 4 yields two streams,
        // and an odd trailing byte is ignored.
        for (std::size_t off = header; off + 2 <= length; off += 2) {
            std::uint16_t s;
            std::memcpy(&s, data.data() + off, 2);
            streams.push_back(s);
        }
        if (!streams.empty() && handlers_.incomingReset) handlers_.incomingReset(streams);
        break;
    }
    default:
        break;
    }
}

// Queued and drained on the calling thread, so the closed handler runs before this returns unless
// another drain is running or close() has begun.
void sctpAssociation::peerClosed() {
    event e;
    e.gone = true;
    e.why = "the peer closed DTLS";
    push(std::move(e));
    drain();
}

// The check is under mu_ and the handler call outside it; close() sets closedReported_, so our own
// close never reports.
void sctpAssociation::reportClosed(base::Error err) {
    {
        std::lock_guard lock(mu_);
        if (closedReported_) return;
        closedReported_ = true;
    }
    connected_ = false;
    if (handlers_.closed) handlers_.closed(err);
}

base::Result<bool> sctpAssociation::send(std::uint16_t stream, std::uint32_t ppid, std::string_view data,
                                         const sctpSendOptions& options) {
    // Shared lock: sends may run concurrently, but close() cannot free the socket under one.
    std::shared_lock sockLock(sockMu_);
    if (!sock_) return base::fail(base::Errorf("sctp: closed"));
    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.unordered ? SCTP_UNORDERED : 0);
    if (options.maxRetransmits >= 0 || options.maxLifetimeMs >= 0) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        // maxRetransmits wins when both are set; values above UINT32_MAX are clamped.
        spa.sendv_prinfo.pr_policy = options.maxRetransmits >= 0 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
        const std::int64_t v = options.maxRetransmits >= 0 ? options.maxRetransmits : options.maxLifetimeMs;
        spa.sendv_prinfo.pr_value = static_cast<std::uint32_t>(std::min<std::int64_t>(v, UINT32_MAX));
    }
    // Set first: space may come back while usrsctp refuses. A send that goes
    // through leaves the flag as it found it: an earlier refusal (of another
    // stream's message, say) still waits for its writable event.
    const bool waiting = wantWritable_.exchange(true);
    // Enough is on its way: the next acknowledgement that finds less says so.
    if (held_.load() >= kSctpSendHold) return false;
    // held_ grows by each accepted message until the next acknowledgement replaces it, so sends
    // overshoot kSctpSendHold by at most one message: held 120,000 lets a 20,000-byte send through
    // to 140,000, and the next send returns false with wantWritable_ set.
    const auto n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n >= 0) {
        held_ += data.size();
        if (!waiting) wantWritable_ = false;
        return true;
    }
    // A full buffer returns false with wantWritable_ left set, so sendCallback or timerLoop raise
    // writable later.
    if (errno == EWOULDBLOCK || errno == EAGAIN) return false;
    // A hard error restores the flag, as success does.
    if (!waiting) wantWritable_ = false;
    return base::fail(base::Errorf("sctp: send failed: errno %d", errno));
}

base::Error sctpAssociation::resetStream(std::uint16_t stream) {
    std::shared_lock sockLock(sockMu_);
    if (!sock_) return base::Errorf("sctp: closed");
    // The request ends in a stream list, so the buffer adds room for exactly one id.
    char buf[sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t)] = {};
    auto* r = reinterpret_cast<struct sctp_reset_streams*>(buf);
    r->srs_assoc_id = SCTP_ALL_ASSOC;
    r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    r->srs_number_streams = 1;
    r->srs_stream_list[0] = stream;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof buf) != 0)
        return base::Errorf("sctp: stream reset: errno %d", errno);
    return {};
}

// Empty when the socket is gone or SCTP_STATUS fails.
std::string sctpAssociation::statusText() {
    std::shared_lock sockLock(sockMu_);
    if (!sock_) return {};
    struct sctp_status st {};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return {};
    return base::format("state %d rwnd %d unacked %d pending %d cwnd %d rto %d", st.sstat_state, st.sstat_rwnd,
                        st.sstat_unackdata, st.sstat_penddata, st.sstat_primary.spinfo_cwnd,
                        st.sstat_primary.spinfo_rto);
}

void sctpAssociation::close() {
    {
        std::lock_guard lock(mu_);
        if (closeCalled_) return;
        closeCalled_ = true;
        closing_ = true;
        // Marked as reported so the closed handler never runs for our own close.
        closedReported_ = true;
        queue_.clear();
    }
    connected_ = false;
    // Shut before the socket goes, so no input() or drain() starts on it afterwards.
    gate_.shut();
    {
        // Exclusive: waits for sends, resets and status queries in progress.
        std::unique_lock sockLock(sockMu_);
        if (sock_) {
            // ABORT now, through the registry's output (closing alone may
            // leave it to a later timer, when the output is gone).
            struct sctp_sndinfo info {};
            info.snd_flags = SCTP_ABORT;
            (void)usrsctp_sendv(sock_, nullptr, 0, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
            usrsctp_close(sock_);
            sock_ = nullptr;
        }
    }
    usrsctpProcess& p = usrsctpProcess::get();
    // Deregistered and erased before the process reference is dropped, so later output or upcalls
    // for this id are dropped and the last release's usrsctp_finish runs without this address.
    if (id_) {
        usrsctp_deregister_address(reinterpret_cast<void*>(id_));
        std::lock_guard reg(p.regMu);
        p.registry.erase(id_);
        id_ = 0;
    }
    connected_ = false;
    // Only an open() that took a reference gives one back.
    if (acquired_) {
        acquired_ = false;
        p.release();
    }
}

}  // namespace vantral::webrtc
