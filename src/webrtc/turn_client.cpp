#include "webrtc/turn_client.h"

#include <fmt/format.h>

#include <atomic>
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
constexpr auto kPermissionRefresh = std::chrono::seconds(240);
// A channel binding lasts 10 minutes; refreshed well before.
constexpr auto kChannelRefresh = std::chrono::seconds(300);
constexpr std::size_t kMaxFrame = 65536 + 20;

std::string ipKey(const transportAddress& a) { return std::string(a.ip.bytes.begin(), a.ip.bytes.end()); }
std::string addressKey(const transportAddress& a) { return ipKey(a) + std::to_string(a.port); }

}  // namespace

struct turnClient::impl {
    config cfg;
    std::function<void()> wake;

    // UDP
    std::unique_ptr<udpSocket> udp;
    // TCP / TLS: a reader thread dials, then reads frames into the inbox.
    std::thread reader;
    std::mutex connMu;  // conn, pendingOut, inbox, closed
    std::unique_ptr<net::Conn> conn;
    bool connFailed = false;
    base::Error connError;
    std::vector<std::string> pendingOut;
    std::mutex writeMu;  // order of frames on the stream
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
        transportAddress peer;  // permission, channel
        std::uint16_t channel = 0;
        int transmits = 0;
        Clock::time_point nextSend{}, deadline{};
        milliseconds rto{};
    };
    std::map<stun::transactionId, transaction> pending;
    Clock::time_point refreshAt = Clock::time_point::max();
    std::chrono::seconds lifetime{0};
    std::map<std::string, transportAddress> permissions;  // by IP
    Clock::time_point permissionRefreshAt = Clock::time_point::max();
    std::set<std::string> permissionInstalled;
    Clock::time_point now{};

    // Channels (I/O thread), by number; the bound ones also in `bound` for senders.
    struct channel {
        transportAddress peer;
        bool isBound = false;
        Clock::time_point refreshAt = Clock::time_point::max();
    };
    std::map<std::uint16_t, channel> channels;
    std::uint16_t nextChannel = stun::kMinChannel;
    mutable std::mutex boundMu;
    std::map<std::string, std::uint16_t> bound;  // by peer address
    std::atomic<std::uint64_t> channelDataSent{0}, channelDataReceived{0}, indicationsSent{0},
        indicationsReceived{0};

    bool stream() const { return cfg.transport != "udp"; }

    void fail(base::Error e) {
        std::lock_guard lk(stateMu);
        if (!alloc) isFailed = true;
        err = std::move(e);
    }

    base::Error writeRaw(std::string_view data) {
        if (!stream()) return udp->sendTo(data, cfg.server);
        net::Conn* c = nullptr;
        {
            std::lock_guard lk(connMu);
            if (closed) return base::Error::New("turn: closed");
            if (!conn) {
                if (connFailed) return connError;
                pendingOut.emplace_back(data);
                return {};
            }
            c = conn.get();
        }
        std::lock_guard wl(writeMu);
        (void)c->SetWriteDeadline(Clock::now() + std::chrono::seconds(2));
        return c->Write(data);
    }

    void addAuth(stun::message& m) {
        m.add(stun::attr::username, cfg.username);
        m.add(stun::attr::realm, realm);
        m.add(stun::attr::nonce, nonce);
    }

    void request(kind k, stun::message m, const transportAddress& peer = {}) {
        m.cls = stun::messageClass::request;
        m.id = stun::newTransactionId();
        const bool auth = !realm.empty();
        if (auth) addAuth(m);
        transaction t;
        t.k = k;
        t.id = m.id;
        t.packet = stun::encode(m, auth ? key : std::string_view{}, true);
        t.peer = peer;
        t.rto = cfg.timers.serverRto;
        t.nextSend = now;
        t.deadline = now + cfg.timers.serverTimeout;
        pending[t.id] = std::move(t);
        send(pending[m.id]);
    }

    void send(transaction& t) {
        ++t.transmits;
        (void)writeRaw(t.packet);
        t.nextSend = stream() ? t.deadline : now + t.rto;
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

    // A request about a peer (a permission or a channel), signed with the
    // allocation's credentials.
    void peerRequest(kind k, stun::method method, const transportAddress& peer, std::uint16_t channel = 0) {
        stun::message m;
        m.m = method;
        m.cls = stun::messageClass::request;
        m.id = stun::newTransactionId();
        if (channel) m.addU32(stun::attr::channelNumber, static_cast<std::uint32_t>(channel) << 16);
        m.addXorAddress(stun::attr::xorPeerAddress, peer);
        addAuth(m);
        transaction t;
        t.k = k;
        t.id = m.id;
        t.packet = stun::encode(m, key, true);
        t.peer = peer;
        t.channel = channel;
        t.rto = cfg.timers.serverRto;
        t.deadline = now + cfg.timers.serverTimeout;
        pending[t.id] = std::move(t);
        send(pending[m.id]);
    }
    void sendPermission(const transportAddress& peer) { peerRequest(kind::permission, stun::method::createPermission, peer); }
    void sendChannelBind(std::uint16_t number, const transportAddress& peer) {
        peerRequest(kind::channelBind, stun::method::channelBind, peer, number);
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

    // Re-sends a request with the current nonce (after 438) or with credentials (after 401).
    void retry(const transaction& old) {
        if (old.k == kind::allocate) {
            request(kind::allocate, allocateRequest());
        } else if (old.k == kind::refresh) {
            request(kind::refresh, refreshRequest(static_cast<std::uint32_t>(cfg.timers.turnLifetime.count())));
        } else if (old.k == kind::channelBind) {
            sendChannelBind(old.channel, old.peer);
        } else {
            sendPermission(old.peer);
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
        transaction t = std::move(it->second);
        pending.erase(it);
        if (msg->cls == stun::messageClass::error) {
            const auto e = msg->error();
            const int code = e ? e->first : 0;
            const auto* r = msg->find(stun::attr::realm);
            const auto* n = msg->find(stun::attr::nonce);
            if (code == 401 && t.k == kind::allocate && !authenticated && r && n) {
                realm = r->value;
                nonce = n->value;
                key = stun::longTermKey(cfg.username, realm, cfg.password);
                authenticated = true;
                retry(t);
                return;
            }
            if (code == 438 && n && staleRetries < 3) {
                ++staleRetries;
                nonce = n->value;
                if (r) realm = r->value;
                retry(t);
                return;
            }
            if (t.k == kind::allocate)
                fail(base::Error::New(fmt::format("turn {}: allocate: {} {}", cfg.server.toString(), code, e ? e->second : "")));
            if (t.k == kind::channelBind) dropChannel(t.channel);
            return;
        }
        if (msg->cls != stun::messageClass::success) return;
        if (!key.empty() && (msg->integrityOffset == 0 || !stun::verifyIntegrity(raw, *msg, key))) return;
        staleRetries = 0;
        if (t.k == kind::allocate) {
            auto relayed = msg->xorAddress(stun::attr::xorRelayedAddress);
            if (!relayed) {
                fail(base::Error::New(fmt::format("turn {}: allocate: no relayed address", cfg.server.toString())));
                return;
            }
            auto mapped = msg->xorAddress(stun::attr::xorMappedAddress);
            const auto life = msg->u32(stun::attr::lifetime).value_or(600);
            lifetime = std::chrono::seconds(life);
            scheduleRefresh();
            {
                std::lock_guard lk(stateMu);
                alloc = allocationInfo{*relayed, mapped ? *mapped : cfg.localAddress};
            }
            for (const auto& [k, peer] : permissions) sendPermission(peer);
            permissionRefreshAt = now + kPermissionRefresh;
            for (const auto& [number, ch] : channels) sendChannelBind(number, ch.peer);
        } else if (t.k == kind::refresh) {
            lifetime = std::chrono::seconds(msg->u32(stun::attr::lifetime).value_or(600));
            scheduleRefresh();
        } else if (t.k == kind::channelBind) {
            auto it = channels.find(t.channel);
            if (it == channels.end()) return;
            it->second.isBound = true;
            it->second.refreshAt = now + kChannelRefresh;
            permissionInstalled.insert(ipKey(t.peer));  // a binding installs the permission too
            std::lock_guard lk(boundMu);
            bound[addressKey(t.peer)] = t.channel;
        } else {
            permissionInstalled.insert(ipKey(t.peer));
        }
    }

    void scheduleRefresh() {
        auto lead = lifetime > std::chrono::seconds(120) ? lifetime - std::chrono::seconds(60) : lifetime / 2;
        refreshAt = now + lead;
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
        std::vector<std::string> out;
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
                out.swap(pendingOut);
            }
        }
        if (!conn) {
            wake();
            return;
        }
        {
            std::lock_guard wl(writeMu);
            for (const auto& f : out) (void)conn->Write(f);
        }
        std::string buf;
        std::vector<char> chunk(16384);
        for (;;) {
            auto n = conn->Read(chunk.data(), chunk.size());
            if (!n) break;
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
    // Retransmissions and time-outs.
    std::vector<stun::transactionId> expired;
    for (auto& [id, t] : p->pending) {
        if (now >= t.deadline) {
            expired.push_back(id);
        } else if (now >= t.nextSend) {
            p->send(t);
        }
    }
    for (const auto& id : expired) {
        const auto k = p->pending[id].k;
        const auto number = p->pending[id].channel;
        p->pending.erase(id);
        if (k == impl::kind::allocate)
            p->fail(base::Error::New(fmt::format("turn {}: allocate: no answer", p->cfg.server.toString())));
        if (k == impl::kind::channelBind) {
            auto it = p->channels.find(number);
            if (it == p->channels.end()) continue;
            if (!it->second.isBound) p->dropChannel(number);
            else it->second.refreshAt = now + std::chrono::seconds(30);  // still bound for a while: try again
        }
    }
    if (allocation()) {
        if (now >= p->refreshAt) {
            p->refreshAt = Clock::time_point::max();
            p->request(impl::kind::refresh, p->refreshRequest(static_cast<std::uint32_t>(p->cfg.timers.turnLifetime.count())));
        }
        if (now >= p->permissionRefreshAt) {
            p->permissionRefreshAt = now + kPermissionRefresh;
            for (const auto& [k, peer] : p->permissions) p->sendPermission(peer);
        }
        for (auto& [number, ch] : p->channels) {
            if (ch.isBound && now >= ch.refreshAt) {
                ch.refreshAt = Clock::time_point::max();
                p->sendChannelBind(number, ch.peer);
            }
        }
    }
}

turnClient::Clock::time_point turnClient::nextDue() const {
    auto t = std::min(p_->refreshAt, p_->permissionRefreshAt);
    for (const auto& [id, tr] : p_->pending) t = std::min({t, tr.nextSend, tr.deadline});
    for (const auto& [number, ch] : p_->channels) t = std::min(t, ch.refreshAt);
    return t;
}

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
    p->permissions[key] = peer;
    if (allocation()) p->sendPermission(peer);
}

void turnClient::bindChannel(const transportAddress& peer) {
    auto* p = p_.get();
    for (const auto& [number, ch] : p->channels)
        if (ch.peer == peer) return;
    if (p->nextChannel > stun::kMaxChannel) return;  // all numbers used: indications
    const std::uint16_t number = p->nextChannel++;
    p->channels[number].peer = peer;
    if (allocation()) p->sendChannelBind(number, peer);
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
    bool wasClosed;
    {
        std::lock_guard lk(p->connMu);
        wasClosed = p->closed;
    }
    if (wasClosed) return;
    if (allocation()) {
        // Release the allocation: Refresh with lifetime 0, sent once.
        stun::message m = p->refreshRequest(0);
        m.cls = stun::messageClass::request;
        m.id = stun::newTransactionId();
        p->addAuth(m);
        (void)p->writeRaw(stun::encode(m, p->key, true));
    }
    {
        std::lock_guard lk(p->connMu);
        p->closed = true;
        if (p->conn) (void)p->conn->Close();
    }
    if (p->reader.joinable()) p->reader.join();
}

}  // namespace vantral::webrtc
