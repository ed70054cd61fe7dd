#include "webrtc/turn_client.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/guard.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "webrtc/stun.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {
namespace {

using std::chrono::milliseconds;
constexpr std::size_t kMaxFrame = 65536 + 20;
// A request over UDP is sent at most 7 times, the interval doubling from the
// RTO; after the last one the client waits 16 RTOs. Over TCP and TLS it is
// sent once and waits as long (39.5 s with the 500-ms RTO).
constexpr int kMaxTransmits = 7;
constexpr int kTransactionRtos = (1 << (kMaxTransmits - 1)) - 1 + 16;
// What a stream transport holds for the writer before it refuses more
// (datagrams are dropped past it, as a full socket buffer would).
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// How long close() lets the writer hand the release to a stream.
constexpr auto kReleaseFlush = std::chrono::milliseconds(500);
// A stream that does not take one frame (a datagram: a STUN message or a
// DTLS record in ChannelData) within this long is taken as stalled and ends;
// the writer's wait also ends there where closing the socket does not wake
// it (Winsock under Wine).
constexpr auto kWriteStall = std::chrono::milliseconds(1500);
constexpr auto kReadSlice = std::chrono::milliseconds(250);

std::string ipKey(const transportAddress& a) { return std::string(a.ip.bytes.begin(), a.ip.bytes.end()); }
std::string addressKey(const transportAddress& a) { return ipKey(a) + std::to_string(a.port); }

}  // namespace

struct turnClient::impl {
    config cfg;
    std::function<void()> wake;

    // UDP
    std::unique_ptr<udpSocket> udp;
    // TCP / TLS: a reader thread dials, then reads frames into the inbox; a
    // writer thread empties the outbound queue, so no sender ever waits on
    // the stream.
    std::thread reader, writer;
    std::mutex connMu;  // conn, connFailed, connError, outQueue, outBytes, writing, closed, inbox
    std::condition_variable outCv;
    std::unique_ptr<net::Conn> conn;
    bool connFailed = false;
    base::Error connError;
    std::deque<std::string> outQueue;
    std::size_t outBytes = 0;
    bool writing = false;
    bool closed = false;
    std::deque<std::string> inbox;

    // State, on the agent's I/O thread (and allocation under stateMu for readers).
    mutable std::mutex stateMu;
    std::optional<allocationInfo> alloc;
    bool isFailed = false;
    base::Error err;

    std::string realm, nonce, key;
    bool authenticated = false;  // sent an authenticated Allocate
    int staleRetries = 0;
    enum class kind { allocate, refresh, permission, channelBind };
    struct transaction {
        kind k;
        stun::transactionId id{};
        std::string packet;
        std::string key;        // what the request was signed with; empty: unsigned
        transportAddress peer;  // permission, channel
        std::uint16_t channel = 0;
        int transmits = 0;
        Clock::time_point started{}, nextSend{}, deadline{};
        milliseconds rto{};
        // An error answer that could not be authenticated: the request goes
        // on (the real answer may still come) and this is its outcome if
        // nothing else arrives.
        std::optional<std::pair<int, std::string>> unauthenticatedError;
        // Sent again after an unauthenticated 438: its success still
        // counts, its end does not.
        bool superseded = false;
    };
    std::map<stun::transactionId, transaction> pending;
    Clock::time_point refreshAt = Clock::time_point::max();
    Clock::time_point allocationExpires = Clock::time_point::max();
    std::chrono::seconds allocationLifetime{600};
    bool refreshing = false;
    struct permission {
        transportAddress peer;
        bool inFlight = false;
        Clock::time_point refreshAt{}, expiresAt{};
    };
    std::map<std::string, permission> permissions;  // by IP
    Clock::time_point now{};

    // Channels (I/O thread), by number; the bound ones also in `bound` for senders.
    struct channel {
        transportAddress peer;
        bool isBound = false;
        bool inFlight = false;
        Clock::time_point refreshAt{}, expiresAt{};
    };
    std::map<std::uint16_t, channel> channels;
    std::uint16_t nextChannel = stun::kMinChannel;
    mutable std::mutex boundMu;
    std::map<std::string, std::uint16_t> bound;  // by peer address
    std::atomic<std::uint64_t> channelDataSent{0}, channelDataReceived{0}, indicationsSent{0},
        indicationsReceived{0};

    bool stream() const { return cfg.transport != "udp"; }
    // The pause before a failed refresh, permission or binding is tried again.
    milliseconds retryPause() const { return cfg.timers.serverRto * 4; }

    void fail(base::Error e) {
        std::lock_guard lk(stateMu);
        if (!alloc) isFailed = true;
        err = std::move(e);
    }

    // Sends over UDP, or queues for the stream's writer; never waits.
    base::Error writeRaw(std::string_view data) {
        if (!stream()) return udp->sendTo(data, cfg.server);
        {
            std::lock_guard lk(connMu);
            if (closed) return base::Error::New("turn: closed");
            if (connFailed) return connError;
            if (outBytes + data.size() > kMaxQueuedBytes)
                return base::Error::New(fmt::format("turn {}: send queue full", cfg.server.toString()));
            outQueue.emplace_back(data);
            outBytes += data.size();
        }
        outCv.notify_all();
        return {};
    }

    void writeStream() {
        for (;;) {
            std::string frame;
            net::Conn* c = nullptr;
            {
                std::unique_lock lk(connMu);
                outCv.wait(lk, [&] { return closed || connFailed || (conn && !outQueue.empty()); });
                if (closed || connFailed) return;
                frame = std::move(outQueue.front());
                outQueue.pop_front();
                outBytes -= frame.size();
                writing = true;
                c = conn.get();
            }
            (void)c->SetWriteDeadline(Clock::now() + kWriteStall);
            auto e = c->Write(frame);
            {
                std::lock_guard lk(connMu);
                writing = false;
                if (e && !closed && !connFailed) {
                    connFailed = true;
                    connError = base::Error::Wrap(fmt::format("turn {}: write: {}", cfg.server.toString(), e.message()), e);
                    inbox.emplace_back();  // an empty frame reports the failure
                }
            }
            outCv.notify_all();
            if (e) {
                wake();
                return;
            }
        }
    }

    void addAuth(stun::message& m) {
        m.add(stun::attr::username, cfg.username);
        m.add(stun::attr::realm, realm);
        m.add(stun::attr::nonce, nonce);
    }

    // Starts a transaction for the request; `peer` and `channel` for the
    // requests about a peer.
    void request(kind k, stun::message m, const transportAddress& peer = {}, std::uint16_t channel = 0) {
        m.cls = stun::messageClass::request;
        m.id = stun::newTransactionId();
        const bool auth = !realm.empty();
        if (auth) addAuth(m);
        transaction t;
        t.k = k;
        t.id = m.id;
        t.key = auth ? key : std::string{};
        t.packet = stun::encode(m, t.key, true);
        t.peer = peer;
        t.channel = channel;
        t.rto = cfg.timers.serverRto;
        t.started = now;
        t.nextSend = now;
        // Gathering waits for an allocation only so long; requests on a live
        // allocation get the whole STUN transaction.
        t.deadline = k == kind::allocate ? now + cfg.timers.serverTimeout : now + cfg.timers.serverRto * kTransactionRtos;
        const auto id = t.id;
        pending[id] = std::move(t);
        send(pending[id]);
    }

    void send(transaction& t) {
        ++t.transmits;
        (void)writeRaw(t.packet);
        t.nextSend = stream() || t.transmits >= kMaxTransmits ? t.deadline : now + t.rto;
        t.rto *= 2;
    }

    stun::message allocateRequest() const {
        stun::message m;
        m.m = stun::method::allocate;
        m.addU32(stun::attr::requestedTransport, 17u << 24);
        m.addU32(stun::attr::lifetime, static_cast<std::uint32_t>(cfg.timers.turnLifetime.count()));
        return m;
    }

    stun::message refreshRequest(std::uint32_t life) const {
        stun::message m;
        m.m = stun::method::refresh;
        m.addU32(stun::attr::lifetime, life);
        return m;
    }

    void sendRefresh() {
        refreshing = true;
        refreshAt = Clock::time_point::max();
        request(kind::refresh, refreshRequest(static_cast<std::uint32_t>(cfg.timers.turnLifetime.count())));
    }
    void sendPermission(permission& perm) {
        perm.inFlight = true;
        stun::message m;
        m.m = stun::method::createPermission;
        m.addXorAddress(stun::attr::xorPeerAddress, perm.peer);
        request(kind::permission, std::move(m), perm.peer);
    }
    void sendChannelBind(std::uint16_t number, channel& ch) {
        ch.inFlight = true;
        stun::message m;
        m.m = stun::method::channelBind;
        m.addU32(stun::attr::channelNumber, static_cast<std::uint32_t>(number) << 16);
        m.addXorAddress(stun::attr::xorPeerAddress, ch.peer);
        request(kind::channelBind, std::move(m), ch.peer, number);
    }

    // A channel that could not be bound: its peer stays on indications.
    void dropChannel(std::uint16_t number) {
        auto it = channels.find(number);
        if (it == channels.end()) return;
        {
            std::lock_guard lk(boundMu);
            bound.erase(addressKey(it->second.peer));
        }
        channels.erase(it);
    }

    // Sends a request again with the current nonce (after 438) or with credentials (after 401).
    void retry(const transaction& old) {
        if (old.k == kind::allocate) {
            request(kind::allocate, allocateRequest());
        } else if (old.k == kind::refresh) {
            sendRefresh();
        } else if (old.k == kind::channelBind) {
            if (auto it = channels.find(old.channel); it != channels.end()) sendChannelBind(old.channel, it->second);
        } else if (auto it = permissions.find(ipKey(old.peer)); it != permissions.end()) {
            sendPermission(it->second);
        }
    }

    // A request that ended without success (an error answer, or none):
    // maintenance is tried again while what it keeps alive lasts.
    void ended(const transaction& t, const std::string& why) {
        if (t.superseded) return;
        switch (t.k) {
            case kind::allocate:
                if (!alloc) fail(base::Error::New(fmt::format("turn {}: allocate: {}", cfg.server.toString(), why)));
                break;
            case kind::refresh:
                refreshing = false;
                if (now + retryPause() < allocationExpires) {
                    refreshAt = now + retryPause();
                } else {
                    std::lock_guard lk(stateMu);
                    err = base::Error::New(fmt::format("turn {}: refresh: {}", cfg.server.toString(), why));
                }
                break;
            case kind::permission:
                if (auto it = permissions.find(ipKey(t.peer)); it != permissions.end()) {
                    it->second.inFlight = false;
                    it->second.refreshAt = now + retryPause();
                }
                break;
            case kind::channelBind: {
                auto it = channels.find(t.channel);
                if (it == channels.end()) break;
                if (!it->second.isBound || now >= it->second.expiresAt) {
                    dropChannel(t.channel);
                } else {
                    it->second.inFlight = false;
                    it->second.refreshAt = now + retryPause();
                }
                break;
            }
        }
    }

    void onMessage(std::string_view raw, const std::function<void(const transportAddress&, std::string_view)>& onData) {
        if (!raw.empty() && (static_cast<unsigned char>(raw[0]) & 0xC0) == 0x40) {
            auto cd = stun::parseChannelData(raw);
            if (!cd) return;
            auto it = channels.find(cd->channel);
            if (it == channels.end() || !it->second.isBound) return;
            ++channelDataReceived;
            onData(it->second.peer, cd->data);
            return;
        }
        auto msg = stun::parse(raw);
        if (!msg) return;
        if (msg->cls == stun::messageClass::indication) {
            if (msg->m != stun::method::data) return;
            auto peer = msg->xorAddress(stun::attr::xorPeerAddress);
            const auto* d = msg->find(stun::attr::data);
            if (peer && d) {
                ++indicationsReceived;
                onData(*peer, d->value);
            }
            return;
        }
        auto it = pending.find(msg->id);
        if (it == pending.end()) return;
        auto& t = it->second;
        // An answer is authenticated with the key its request was signed
        // with. One whose integrity does not verify is not the server's:
        // the request goes on as if nothing had come.
        const bool signedRequest = !t.key.empty();
        const bool hasIntegrity = msg->integrityOffset != 0;
        if (signedRequest && hasIntegrity && !stun::verifyIntegrity(raw, *msg, t.key)) return;
        const bool authentic = signedRequest && hasIntegrity;
        if (msg->cls == stun::messageClass::error) {
            const auto e = msg->error();
            const int code = e ? e->first : 0;
            const std::string reason = e ? e->second : std::string{};
            const auto* r = msg->find(stun::attr::realm);
            const auto* n = msg->find(stun::attr::nonce);
            if (code == 401 && !signedRequest && t.k == kind::allocate && !authenticated && r && n) {
                // The challenge to the first Allocate (which nothing can sign).
                const transaction old = std::move(t);
                pending.erase(it);
                realm = r->value;
                nonce = n->value;
                key = stun::longTermKey(cfg.username, realm, cfg.password);
                authenticated = true;
                retry(old);
                return;
            }
            if (code == 438 && n && signedRequest && staleRetries < 3) {
                // A fresh nonce. Servers send 438 unsigned (the old nonce
                // no longer names a key they keep): the request is sent
                // again with it, and the first one stays open unless this
                // answer was authenticated, so a forged 438 costs a round.
                ++staleRetries;
                nonce = n->value;
                if (authentic) {
                    const transaction old = std::move(t);
                    pending.erase(it);
                    retry(old);
                } else {
                    t.superseded = true;
                    const transaction old = t;
                    retry(old);
                }
                return;
            }
            if (signedRequest && !authentic) {
                t.unauthenticatedError = std::make_pair(code, reason);
                return;
            }
            const transaction old = std::move(t);
            pending.erase(it);
            ended(old, fmt::format("{} {}", code, reason));
            return;
        }
        if (msg->cls != stun::messageClass::success) return;
        if (signedRequest && !authentic) return;
        const transaction done = std::move(t);
        pending.erase(it);
        // The other transactions of an unauthenticated 438's round are done too.
        for (auto& [id, other] : pending)
            if (other.k == done.k && other.peer == done.peer && other.channel == done.channel) other.superseded = true;
        staleRetries = 0;
        if (done.k == kind::allocate) {
            if (alloc) return;
            auto relayed = msg->xorAddress(stun::attr::xorRelayedAddress);
            if (!relayed) {
                fail(base::Error::New(fmt::format("turn {}: allocate: no relayed address", cfg.server.toString())));
                return;
            }
            auto mapped = msg->xorAddress(stun::attr::xorMappedAddress);
            scheduleRefresh(done, msg->u32(stun::attr::lifetime).value_or(600));
            {
                std::lock_guard lk(stateMu);
                alloc = allocationInfo{*relayed, mapped ? *mapped : cfg.localAddress};
            }
            // Permissions and channels asked for before: sent by poll().
            for (auto& [k, perm] : permissions) perm.refreshAt = now;
            for (auto& [number, ch] : channels) ch.refreshAt = now;
        } else if (done.k == kind::refresh) {
            refreshing = false;
            scheduleRefresh(done, msg->u32(stun::attr::lifetime).value_or(600));
        } else if (done.k == kind::channelBind) {
            auto ch = channels.find(done.channel);
            if (ch == channels.end()) return;
            ch->second.isBound = true;
            ch->second.inFlight = false;
            ch->second.expiresAt = done.started + std::min<Clock::duration>(cfg.timers.channelLifetime, allocationLifetime);
            ch->second.refreshAt = now + std::min<Clock::duration>(cfg.timers.channelLifetime, allocationLifetime) / 2;
            std::lock_guard lk(boundMu);
            bound[addressKey(done.peer)] = done.channel;
        } else if (auto perm = permissions.find(ipKey(done.peer)); perm != permissions.end()) {
            perm->second.inFlight = false;
            perm->second.expiresAt = done.started + std::min<Clock::duration>(cfg.timers.permissionLifetime, allocationLifetime);
            perm->second.refreshAt = now + std::min<Clock::duration>(cfg.timers.permissionLifetime, allocationLifetime) / 2;
        }
    }

    // The allocation lasts `life` seconds from its request; it is refreshed
    // at half of that, which leaves the other half for retries. Permissions
    // and bindings are refreshed at least as often: a server that grants
    // short allocations may keep them shorter than the protocol's 300 and
    // 600 seconds too, and refreshing them early costs one request.
    void scheduleRefresh(const transaction& done, std::uint32_t life) {
        const auto lifetime = std::chrono::seconds(life);
        allocationLifetime = lifetime;
        allocationExpires = done.started + lifetime;
        refreshAt = now + lifetime / 2;
    }

    void runTimers() {
        // Retransmissions and time-outs.
        std::vector<stun::transactionId> expired;
        for (auto& [id, t] : pending) {
            if (now >= t.deadline) {
                expired.push_back(id);
            } else if (now >= t.nextSend) {
                send(t);
            }
        }
        for (const auto& id : expired) {
            const transaction t = std::move(pending[id]);
            pending.erase(id);
            ended(t, t.unauthenticatedError ? fmt::format("{} {}", t.unauthenticatedError->first, t.unauthenticatedError->second)
                                            : std::string("no answer"));
        }
        if (!alloc) return;
        if (!refreshing && now >= refreshAt) sendRefresh();
        for (auto& [k, perm] : permissions)
            if (!perm.inFlight && now >= perm.refreshAt) sendPermission(perm);
        for (auto& [number, ch] : channels)
            if (!ch.inFlight && now >= ch.refreshAt) sendChannelBind(number, ch);
    }

    Clock::time_point nextDue() const {
        auto t = Clock::time_point::max();
        for (const auto& [id, tr] : pending) t = std::min({t, tr.nextSend, tr.deadline});
        if (!alloc) return t;
        if (!refreshing) t = std::min(t, refreshAt);
        for (const auto& [k, perm] : permissions)
            if (!perm.inFlight) t = std::min(t, perm.refreshAt);
        for (const auto& [number, ch] : channels)
            if (!ch.inFlight) t = std::min(t, ch.refreshAt);
        return t;
    }

    void readStream() {
        std::unique_ptr<net::Conn> c;
        base::Error e;
        const auto deadline = Clock::now() + cfg.timers.serverTimeout;
        auto tcp = net::TcpConn::dial(cfg.server.host(), std::to_string(cfg.server.port),
                                      std::chrono::duration_cast<milliseconds>(cfg.timers.serverTimeout), deadline);
        if (!tcp) {
            e = tcp.error();
        } else if (cfg.transport == "tls") {
            net::TlsConfig tc;
            tc.serverName = cfg.serverName;
            tc.roots = cfg.roots;
            auto tls = net::TlsConn::client(std::move(*tcp), tc, deadline);
            if (tls) c = std::move(*tls);
            else e = tls.error();
        } else {
            c = std::move(*tcp);
        }
        net::Conn* stream = nullptr;
        {
            std::lock_guard lk(connMu);
            if (closed) {
                if (c) (void)c->Close();
                return;
            }
            if (!c) {
                connFailed = true;
                connError = base::Error::Wrap("turn: " + e.message(), e);
                inbox.emplace_back();  // an empty frame reports the failure
            } else {
                conn = std::move(c);
                stream = conn.get();
            }
        }
        outCv.notify_all();
        if (!stream) {
            wake();
            return;
        }
        std::string buf;
        std::vector<char> chunk(16384);
        for (;;) {
            // Short waits: closing the socket does not wake a pending read
            // everywhere (Winsock under Wine), so the reader looks at `closed`
            // between them.
            (void)stream->SetReadDeadline(Clock::now() + kReadSlice);
            auto n = stream->Read(chunk.data(), chunk.size());
            if (!n) {
                if (!net::isTimeout(n.error())) break;
                std::lock_guard lk(connMu);
                if (closed) break;
                continue;
            }
            buf.append(chunk.data(), *n);
            bool any = false;
            for (;;) {
                if (buf.size() < 4) break;
                const auto frame = stun::streamFrameLength(buf);
                if (!frame) {
                    buf.clear();  // not TURN framing: give up on this stream
                    break;
                }
                const std::size_t len = *frame;
                if (len > kMaxFrame || buf.size() < len) break;
                std::lock_guard lk(connMu);
                inbox.push_back(buf.substr(0, len));
                buf.erase(0, len);
                any = true;
            }
            if (any) wake();
        }
    }
};

base::Result<std::unique_ptr<turnClient>> turnClient::create(config cfg, std::function<void()> wake) {
    auto p = std::make_unique<impl>();
    p->cfg = std::move(cfg);
    p->wake = std::move(wake);
    if (p->cfg.transport == "udp") {
        auto s = udpSocket::bind(p->cfg.localAddress);
        if (!s) return base::fail(s.error());
        p->udp = std::move(*s);
    } else if (p->cfg.transport != "tcp" && p->cfg.transport != "tls") {
        return base::fail(base::Error::New("turn: unknown transport " + p->cfg.transport));
    }
    return std::unique_ptr<turnClient>(new turnClient(std::move(p)));
}

turnClient::turnClient(std::unique_ptr<impl> p) : p_(std::move(p)) {}
turnClient::~turnClient() { close(); }

void turnClient::start(Clock::time_point now) {
    p_->now = now;
    if (p_->stream()) {
        auto* p = p_.get();
        p->reader = std::thread([p] { base::guardPanic("turn reader", [p] { p->readStream(); }); });
        p->writer = std::thread([p] { base::guardPanic("turn writer", [p] { p->writeStream(); }); });
    }
    p_->request(impl::kind::allocate, p_->allocateRequest());
}

std::optional<net::sys::Socket> turnClient::pollSocket() const {
    if (p_->udp) return p_->udp->native();
    return std::nullopt;
}

void turnClient::onReadable() {
    if (!p_->udp) return;
    std::vector<char> buf(65536);
    for (int n = 0; n < 256; ++n) {
        transportAddress from;
        auto r = p_->udp->recvFrom(buf.data(), buf.size(), from);
        if (!r || !*r) break;
        if (from != p_->cfg.server) continue;
        std::lock_guard lk(p_->connMu);
        p_->inbox.emplace_back(buf.data(), **r);
    }
}

void turnClient::poll(Clock::time_point now, const std::function<void(const transportAddress&, std::string_view)>& onData) {
    auto* p = p_.get();
    p->now = now;
    std::deque<std::string> in;
    {
        std::lock_guard lk(p->connMu);
        in.swap(p->inbox);
    }
    for (const auto& f : in) {
        if (f.empty()) {
            p->fail(p->connError);
            continue;
        }
        p->onMessage(f, onData);
    }
    p->runTimers();
}

turnClient::Clock::time_point turnClient::nextDue() const { return p_->nextDue(); }

std::optional<turnClient::allocationInfo> turnClient::allocation() const {
    std::lock_guard lk(p_->stateMu);
    return p_->alloc;
}

bool turnClient::failed() const {
    std::lock_guard lk(p_->stateMu);
    return p_->isFailed;
}

base::Error turnClient::lastError() const {
    std::lock_guard lk(p_->stateMu);
    return p_->err;
}

void turnClient::permit(const transportAddress& peer) {
    auto* p = p_.get();
    const auto key = ipKey(peer);
    if (p->permissions.count(key)) return;
    auto& perm = p->permissions[key];
    perm.peer = peer;
    perm.refreshAt = p->now;
    if (p->alloc) p->sendPermission(perm);
}

void turnClient::bindChannel(const transportAddress& peer) {
    auto* p = p_.get();
    for (const auto& [number, ch] : p->channels)
        if (ch.peer == peer) return;
    if (p->nextChannel > stun::kMaxChannel) return;  // all numbers used: indications
    const std::uint16_t number = p->nextChannel++;
    auto& ch = p->channels[number];
    ch.peer = peer;
    ch.refreshAt = p->now;
    if (p->alloc) p->sendChannelBind(number, ch);
}

iceAgent::relayCounters turnClient::counters(const transportAddress& peer) const {
    iceAgent::relayCounters c;
    {
        std::lock_guard lk(p_->boundMu);
        auto it = p_->bound.find(addressKey(peer));
        if (it != p_->bound.end()) c.channel = it->second;
    }
    c.channelDataSent = p_->channelDataSent.load();
    c.channelDataReceived = p_->channelDataReceived.load();
    c.indicationsSent = p_->indicationsSent.load();
    c.indicationsReceived = p_->indicationsReceived.load();
    return c;
}

base::Error turnClient::sendTo(const transportAddress& peer, std::string_view data) {
    std::uint16_t channel = 0;
    {
        std::lock_guard lk(p_->boundMu);
        auto it = p_->bound.find(addressKey(peer));
        if (it != p_->bound.end()) channel = it->second;
    }
    if (channel) {
        ++p_->channelDataSent;
        return p_->writeRaw(stun::encodeChannelData(channel, data, p_->stream()));
    }
    ++p_->indicationsSent;
    stun::message m;
    m.m = stun::method::send;
    m.cls = stun::messageClass::indication;
    m.id = stun::newTransactionId();
    m.addXorAddress(stun::attr::xorPeerAddress, peer);
    m.add(stun::attr::data, std::string(data));
    return p_->writeRaw(stun::encode(m, {}, false));
}

void turnClient::close() {
    auto* p = p_.get();
    {
        std::lock_guard lk(p->connMu);
        if (p->closed) return;
    }
    if (allocation()) {
        // Release the allocation: Refresh with lifetime 0, sent once.
        stun::message m = p->refreshRequest(0);
        m.cls = stun::messageClass::request;
        m.id = stun::newTransactionId();
        p->addAuth(m);
        (void)p->writeRaw(stun::encode(m, p->key, true));
    }
    {
        // A stream gets a moment to take the release; a stalled one is cut.
        std::unique_lock lk(p->connMu);
        if (p->stream() && p->conn)
            p->outCv.wait_for(lk, kReleaseFlush, [p] { return p->connFailed || (p->outQueue.empty() && !p->writing); });
        p->closed = true;
        if (p->conn) (void)p->conn->Close();
    }
    p->outCv.notify_all();
    if (p->reader.joinable()) p->reader.join();
    if (p->writer.joinable()) p->writer.join();
}

}  // namespace vantral::webrtc
