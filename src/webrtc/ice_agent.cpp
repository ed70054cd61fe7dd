/*
 * An ICE agent that runs on its own I/O thread. Public methods post closures into a task queue and
 * wake the thread, which alone owns the candidates, pairs, STUN probes, TURN clients and check and
 * consent timers. Each loop round runs the posted tasks and then runTimers, then waits on the wake
 * socket, the host sockets and the TURN sockets until the earliest time any step asked for through
 * wakeAt. Received datagrams go first to server-reflexive probes, then to onPacket, which
 * separates binding checks and responses, which build and select pairs, from application data
 * passed to the receiver. The chosen path is published under mu as an immutable sendPath, so Send
 * works from any thread; callbacks run under cbMu.
 */
#include "webrtc/ice_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/guard.h"
#include "base/random.h"
#include "net/lookup.h"
#include "net/url.h"
#include "webrtc/interfaces.h"
#include "webrtc/stun.h"
#include "webrtc/turn_client.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {

// Values outside the enum's five states map to "unknown".
const char* iceStateName(iceState s) {
    switch (s) {
        case iceState::checking: return "checking";
        case iceState::connected: return "connected";
        case iceState::disconnected: return "disconnected";
        case iceState::failed: return "failed";
        case iceState::closed: return "closed";
    }
    return "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Caps the checklist; addPair evicts a failed or waiting pair to make room.
constexpr std::size_t kMaxPairs = 100;
// Signalled candidates stop at 90 (100 minus kPeerReflexiveRoom); peer-reflexive ones may fill up
// to 100 and then evict.
constexpr std::size_t kMaxRemoteCandidates = 100;
// Remote candidates kept free of signalled ones: the peer-reflexive
// candidates that checks reveal (hosts with many addresses signal many).
constexpr std::size_t kPeerReflexiveRoom = 10;

// Each random byte picks one of 64 characters with b % 64. Since 256 is a multiple of 64, every
// character is equally likely. The agent uses 8 characters for its ufrag and 24 for its pwd.
std::string randomIceChars(std::size_t n) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> raw(n);
    (void)base::cryptoRandom(raw);
    std::string out;
    for (auto b : raw) out += kChars[b % 64];
    return out;
}

// The eight random bytes are assembled big-endian into one 64-bit value.
std::uint64_t random64() {
    std::uint8_t raw[8];
    (void)base::cryptoRandom(raw);
    std::uint64_t v = 0;
    for (auto b : raw) v = v << 8 | b;
    return v;
}

// Usable for a host candidate: unicast, not link-local, not the unspecified address.
bool usableAddress(const net::IP& ip) {
    // An IPv4 address sits in bytes 12 to 15 of bytes, which is why the IPv4 tests read from index
    // 12.
    const auto& b = ip.bytes;
    if (ip.v4) {
        if (b[12] == 0) return false;                     // 0.0.0.0/8
        if (b[12] == 169 && b[13] == 254) return false;   // link-local
        // 224 and above covers multicast, the reserved 240/4 block and the broadcast address.
        if (b[12] >= 224) return false;                   // multicast and reserved
        return true;
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    if (b[0] == 0xff) return false;                            // multicast
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && b[i] == 0;
    if (zero) return false;
    // IPv4-mapped and IPv4-compatible forms are not IPv6 interface addresses.
    bool prefixZero = true;
    for (int i = 0; i < 10; ++i) prefixZero = prefixZero && b[i] == 0;
    // Ten zero bytes followed by anything other than ::1 is rejected. That covers ::ffff:a.b.c.d,
    // where bytes 10 and 11 are 0xff, and ::a.b.c.d, while the IPv6 loopback passes.
    if (prefixZero && !(b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1)) return false;
    return true;
}

struct serverUrl {
    std::string scheme;  // stun, turn, turns
    std::string host;
    std::uint16_t port = 3478;
    std::string transport = "udp";
};

// Splits "scheme:[//]host[:port][?query]". For example, "turns:host" gives port 5349 and transport
// tls, and "turn:host:3479?transport=tcp" gives port 3479 and transport tcp. Only the scheme is
// lowercased; the host is kept as written.
base::Result<serverUrl> parseServerUrl(std::string_view text) {
    serverUrl u;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return base::fail(base::Error::New(fmt::format("ice server url {:?}: no scheme", text)));
    u.scheme = std::string(text.substr(0, colon));
    for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
        return base::fail(base::Error::New(fmt::format("ice server url {:?}: unknown scheme", text)));
    std::string_view rest = text.substr(colon + 1);
    // The "//" after the scheme is optional.
    if (rest.starts_with("//")) rest.remove_prefix(2);
    const auto q = rest.find('?');
    std::string_view query;
    if (q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // The TLS schemes take their default port and transport before the port and query are read, so
    // an explicit port still overrides 5349.
    if (u.scheme == "turns" || u.scheme == "stuns") {
        u.port = 5349;
        u.transport = "tls";
    }
    std::string_view host = rest, port;
    // A bracketed host is an IPv6 literal, and the port may follow "]:". Without brackets, the
    // text after the last colon is the port.
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return base::fail(base::Error::New(fmt::format("ice server url {:?}: bad host", text)));
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return base::fail(base::Error::New(fmt::format("ice server url {:?}: bad host", text)));
            port = rest.substr(close + 2);
        }
    } else if (const auto pc = rest.rfind(':'); pc != std::string_view::npos) {
        host = rest.substr(0, pc);
        port = rest.substr(pc + 1);
    }
    if (host.empty()) return base::fail(base::Error::New(fmt::format("ice server url {:?}: no host", text)));
    u.host = std::string(host);
    if (!port.empty()) {
        unsigned p = 0;
        for (char c : port) {
            // The overflow check comes before each digit is added. "700000" is rejected at its
            // sixth digit because p is already 70000, while "70000" finishes the loop and is
            // caught by the range check below.
            if (c < '0' || c > '9' || p > 65535) return base::fail(base::Error::New(fmt::format("ice server url {:?}: bad port", text)));
            p = p * 10 + static_cast<unsigned>(c - '0');
        }
        if (p == 0 || p > 65535) return base::fail(base::Error::New(fmt::format("ice server url {:?}: bad port", text)));
        u.port = static_cast<std::uint16_t>(p);
    }
    // Only a query that starts with "transport=" is examined. tcp changes the transport only for
    // "turn", udp leaves it unchanged but is refused for "turns", and any other value is an error.
    if (query.starts_with("transport=")) {
        const auto t = query.substr(10);
        if (t == "tcp") {
            if (u.scheme == "turn") u.transport = "tcp";
        } else if (t != "udp") {
            return base::fail(base::Error::New(fmt::format("ice server url {:?}: unknown transport", text)));
        } else if (u.scheme == "turns") {
            return base::fail(base::Error::New(fmt::format("ice server url {:?}: turns over udp", text)));
        }
    }
    return u;
}

// A failed lookup gives an empty list. Addresses that fromSystemAddress cannot convert are
// skipped.
std::vector<transportAddress> lookupServer(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    std::vector<transportAddress> out;
    auto addrs = net::lookupTCP(host, std::to_string(port), deadline);
    if (!addrs) return out;
    for (const auto& sa : *addrs)
        if (auto a = fromSystemAddress(sa.bytes, sa.len)) out.push_back(*a);
    return out;
}

// The servers' names are looked up on a worker of the process, never on an
// agent's I/O thread: one thread, started when a lookup is asked for and
// ended when none is left, that answers through callbacks. Answers are kept
// five minutes, so the peers of one session after another find them at once.
class serverResolver {
public:
    using done = std::function<void(std::vector<transportAddress>)>;
    static serverResolver& get() {
        static auto* r = new serverResolver;  // never destroyed: the worker may outlive main
        return *r;
    }
    // Results from a caller-supplied resolver are never cached. A cache hit still goes through the
    // worker, so cb never runs inside lookup() or with mu_ held.
    void lookup(std::string host, std::uint16_t port, iceOptions::resolver fn, Clock::time_point deadline, done cb) {
        std::lock_guard lk(mu_);
        if (!fn) {
            auto it = cache_.find(cacheKey(host, port));
            if (it != cache_.end() && Clock::now() < it->second.until) {
                auto addrs = it->second.addrs;
                // The cached job's callback ignores its argument, which work() passes as an empty
                // list, and hands cb the cached addresses.
                jobs_.push_back({std::move(host), port, nullptr, deadline, [cb = std::move(cb), addrs](auto) { cb(addrs); }, true});
                startLocked();
                return;
            }
        }
        jobs_.push_back({std::move(host), port, std::move(fn), deadline, std::move(cb), false});
        startLocked();
    }

private:
    struct job {
        std::string host;
        std::uint16_t port;
        iceOptions::resolver fn;
        Clock::time_point deadline;
        done cb;
        bool cached;
    };
    struct entry {
        std::vector<transportAddress> addrs;
        Clock::time_point until;
    };
    static std::string cacheKey(const std::string& host, std::uint16_t port) { return host + "|" + std::to_string(port); }
    // At most one worker thread exists at a time. It is detached and ends on its own when the
    // queue empties.
    void startLocked() {
        if (running_) return;
        running_ = true;
        std::thread([this] { base::guardPanic("ice server lookup", [this] { work(); }); }).detach();
    }
    void work() {
        for (;;) {
            job j;
            {
                std::lock_guard lk(mu_);
                // running_ is cleared under the same lock as the empty check, so a lookup queued
                // right after starts a new worker instead of being stranded.
                if (jobs_.empty()) {
                    running_ = false;
                    return;
                }
                j = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (j.cached) {
                j.cb({});
                continue;
            }
            // The lookup runs without mu_, so other lookups can queue meanwhile. Jobs run one
            // after another, so a slow name can delay later ones up to its deadline.
            auto addrs = j.fn ? j.fn(j.host, j.port, j.deadline) : lookupServer(j.host, j.port, j.deadline);
            // Only non-empty results of the built-in lookup are cached; a failed name is looked up
            // again on the next request.
            if (!j.fn && !addrs.empty()) {
                std::lock_guard lk(mu_);
                cache_[cacheKey(j.host, j.port)] = entry{addrs, Clock::now() + std::chrono::minutes(5)};
            }
            j.cb(std::move(addrs));
        }
    }
    std::mutex mu_;
    std::deque<job> jobs_;
    std::map<std::string, entry> cache_;
    bool running_ = false;
};

}  // namespace

struct iceAgent::impl {
    iceOptions opt;
    // The local credentials are fixed for the agent's lifetime.
    std::string ufrag = randomIceChars(8), pwd = randomIceChars(24);
    // Compared with the peer's value to settle role conflicts in onRequest.
    std::uint64_t tieBreaker = random64();
    // Seeded from the cryptographic source and used only for consent jitter.
    std::mt19937 rng{static_cast<std::uint32_t>(random64())};

    // --- shared with other threads (under mu) ---
    mutable std::mutex mu;
    std::deque<std::function<void()>> tasks;  // run on the I/O thread
    iceState publicState = iceState::checking;
    std::optional<selectedPair> publicSelected;
    std::vector<iceCandidate> publicLocals;
    struct sendPath {
        std::shared_ptr<udpSocket> sock;    // direct path
        std::shared_ptr<turnClient> turn;   // relayed path
        transportAddress remote;
        int local = -1;
    };
    // Replaced whole and never changed in place, so Send copies the pointer under mu and uses it
    // without the lock. It is reset on failure and on close.
    std::shared_ptr<const sendPath> path;
    // Before a pair is selected: the pair the peer's data last came on.
    std::shared_ptr<const sendPath> replyPath;
    bool closing = false;
    bool gatheringStarted = false;

    // Recursive so that a callback running on the I/O thread can call setReceiver or
    // onStateChange, which take cbMu again.
    std::recursive_mutex cbMu;  // callbacks, taken on the I/O thread when calling them
    std::function<void(std::optional<iceCandidate>)> onCandidate;
    std::function<void(iceState)> onState;
    std::function<void()> onSelected;
    std::function<void(std::string_view)> receiver;

    std::thread thread;
    std::thread::id ioThread;
    std::unique_ptr<wakeSignal> wake;  // posted work wakes the I/O thread
    std::atomic<bool> stop{false};

    // --- owned by the I/O thread ---
    bool controlling = false;
    std::string remoteUfrag, remotePwd;
    iceState st = iceState::checking;
    // The connect timeout is measured from credentialsAt, the time the remote credentials arrived.
    Clock::time_point started = Clock::now(), credentialsAt{};

    struct hostSocket {
        std::shared_ptr<udpSocket> sock;
        int localIndex = -1;  // its host candidate
    };
    std::vector<hostSocket> socks;
    struct turnEntry {
        std::shared_ptr<turnClient> turn;
        int localIndex = -1;  // its relay candidate once allocated
        bool done = false;
    };
    std::vector<turnEntry> turns;
    struct localCand {
        iceCandidate c;
        transportAddress addr;
        int sock = -1;  // host socket index (host, srflx)
        int turn = -1;  // turn index (relay)
        // False for server-reflexive candidates, whose checks go out on their base, and for host
        // candidates under relayOnly.
        bool pairable = true;
    };
    std::vector<localCand> locals;
    struct remoteCand {
        iceCandidate c;
        transportAddress addr;
    };
    std::vector<remoteCand> remotes;

    enum class pairState { waiting, inProgress, succeeded, failed };
    struct candPair {
        int local = -1, remote = -1;
        std::uint64_t priority = 0;
        pairState state = pairState::waiting;
        stun::transactionId tx{};
        int transmits = 0;
        Clock::time_point nextSend{};
        milliseconds rto{};
        bool nominateOnSuccess = false;  // controlled: USE-CANDIDATE seen; controlling: our nomination check
        bool nominated = false;
        bool triggered = false;
        bool checkedByPeer = false;  // an authenticated check of the peer's came on it
    };
    std::vector<candPair> pairs;
    // Holds indices into pairs; removePair renumbers and prunes it.
    std::deque<int> triggeredQueue;
    int selIndex = -1;
    Clock::time_point nextPacing{};

    // Consent freshness on the selected pair.
    Clock::time_point lastConsent{}, nextConsent{};
    std::optional<stun::transactionId> consentTx;
    Clock::time_point consentResend{};

    // Server-reflexive gathering.
    struct stunProbe {
        int sock = -1;
        transportAddress server;
        stun::transactionId tx{};
        Clock::time_point deadline{}, nextSend{};
        milliseconds rto{};
        bool done = false;
    };
    std::vector<stunProbe> probes;
    int resolving = 0;  // server names still being looked up
    bool gatheringDoneReported = false;
    std::weak_ptr<impl> self;

    // Reset to now plus 60 s at the start of each round and pulled earlier by every wakeAt.
    Clock::time_point nextWake{};

    // ---------------------------------------------------------------
    void post(std::function<void()> f) {
        {
            std::lock_guard lk(mu);
            if (closing) return;
            tasks.push_back(std::move(f));
        }
        poke();
    }
    void poke() {
        if (wake) wake->signal();
    }
    // Within a round, wakeAt only ever moves the wake time earlier.
    void wakeAt(Clock::time_point t) {
        if (t < nextWake) nextWake = t;
    }
    bool onIoThread() const { return std::this_thread::get_id() == ioThread; }

    // closed is terminal, and failed can only move on to closed. Failure drops both send paths, so
    // Send fails at once. The callback runs after mu is released, under cbMu.
    void setState(iceState s) {
        if (st == s || st == iceState::closed) return;
        if (st == iceState::failed && s != iceState::closed) return;
        st = s;
        {
            std::lock_guard lk(mu);
            publicState = s;
            if (s == iceState::failed) {
                path.reset();
                replyPath.reset();
            }
        }
        std::lock_guard lk(cbMu);
        if (onState) onState(s);
    }

    // The candidate is recorded for localCandidates() even when no callback is installed.
    void reportCandidate(const iceCandidate& c) {
        {
            std::lock_guard lk(mu);
            publicLocals.push_back(c);
        }
        std::lock_guard lk(cbMu);
        if (onCandidate) onCandidate(c);
    }

    // Holding cbMu means a setReceiver from another thread waits for a delivery in progress to
    // finish.
    void deliver(std::string_view data) {
        std::lock_guard lk(cbMu);
        if (receiver) receiver(data);
    }

    // ---------------------------------------------------------------
    // Gathering
    base::Error gatherHosts() {
        // Called from create before the I/O thread starts, so it fills I/O-thread state directly.
        // Listed addresses must all parse. Otherwise interface addresses are used, and loopback
        // ones only with includeLoopback or when nothing else is usable. Addresses that fail to
        // bind are skipped, and no socket at all is an error.
        std::vector<net::IP> addrs;
        if (!opt.hostAddresses.empty()) {
            for (const auto& text : opt.hostAddresses) {
                auto ip = net::parseIP(text);
                if (!ip) return base::Error::New(fmt::format("ice: host address {:?} is not an IP address", text));
                ip->zone.clear();
                addrs.push_back(*ip);
            }
        } else {
            auto list = listInterfaceAddresses();
            if (!list) return base::Error::Wrap("ice: interface addresses: " + list.error().message(), list.error());
            std::vector<net::IP> loopbacks;
            for (const auto& a : *list) {
                if (!usableAddress(a.ip) && !a.loopback) continue;
                if (a.loopback) {
                    if (a.ip.v4 || a.ip.isLoopback()) loopbacks.push_back(a.ip);
                } else {
                    addrs.push_back(a.ip);
                }
            }
            if (opt.includeLoopback || addrs.empty()) addrs.insert(addrs.end(), loopbacks.begin(), loopbacks.end());
        }
        // Each later socket's local preference is 256 lower, so the first three get 65535, 65279
        // and 65023. The decrease stops once the value reaches 512 or below, which first happens
        // at 511.
        std::uint32_t localPref = 65535;
        for (auto& ip : addrs) {
            ip.zone.clear();
            transportAddress bindTo{ip, 0};
            auto s = udpSocket::bind(bindTo);
            if (!s) continue;  // an address that cannot be bound is left out
            hostSocket hs;
            hs.sock = std::shared_ptr<udpSocket>(std::move(*s));
            localCand lc;
            lc.addr = hs.sock->localAddress();
            lc.sock = static_cast<int>(socks.size());
            // Foundations are "1", "2" and so on, one per host socket; socks.size() is read before
            // the push.
            lc.c.foundation = std::to_string(1 + socks.size());
            lc.c.component = 1;
            lc.c.transport = "udp";
            lc.c.priority = candidatePriority(kHostPreference, localPref, 1);
            localPref = localPref > 512 ? localPref - 256 : localPref;
            lc.c.address = lc.addr.host();
            lc.c.port = lc.addr.port;
            lc.c.type = "host";
            // Under relayOnly, host candidates are kept for their sockets but never paired or
            // reported.
            lc.pairable = !opt.relayOnly;
            hs.localIndex = static_cast<int>(locals.size());
            socks.push_back(std::move(hs));
            locals.push_back(std::move(lc));
        }
        if (socks.empty()) return base::Error::New("ice: no usable interface address");
        return {};
    }

    // Runs on the I/O thread from startGathering's task. A literal IP is used at once. A name is
    // handed to the shared resolver, and resolving counts the lookups still out, so end of
    // gathering waits for them. URLs that fail to parse are skipped, since create already rejected
    // them.
    void startServers(Clock::time_point now) {
        for (const auto& server : opt.servers) {
            for (const auto& url : server.urls) {
                auto u = parseServerUrl(url);
                if (!u) continue;
                if (auto literal = makeAddress(u->host, u->port)) {
                    useServer(*u, server, {*literal}, now);
                    continue;
                }
                ++resolving;
                std::weak_ptr<impl> weak = self;
                // The callback runs on the resolver's thread. The weak pointer drops the answer if
                // the agent is gone, and post() drops it after close().
                serverResolver::get().lookup(
                    u->host, u->port, opt.resolve, now + opt.timers.serverTimeout,
                    [weak, u = *u, server](std::vector<transportAddress> addrs) {
                        auto p = weak.lock();
                        if (!p) return;
                        impl* raw = p.get();
                        raw->post([raw, u, server, addrs = std::move(addrs)] {
                            --raw->resolving;
                            raw->useServer(u, server, addrs, Clock::now());
                            raw->checkGatheringDone();
                        });
                    });
            }
        }
    }

    // A server's addresses are known: probes for "stun:", a TURN client for
    // "turn:" and "turns:".
    void useServer(const serverUrl& u, const iceServer& server, const std::vector<transportAddress>& addrs,
                   Clock::time_point now) {
        // One probe is created per pair of server address and host socket of the same family, each
        // with its own transaction id, first sent this round.
        if (u.scheme == "stun") {
            for (const auto& a : addrs) {
                for (std::size_t i = 0; i < socks.size(); ++i) {
                    if (socks[i].sock->localAddress().ip.v4 != a.ip.v4) continue;
                    stunProbe p;
                    p.sock = static_cast<int>(i);
                    p.server = a;
                    p.tx = stun::newTransactionId();
                    p.deadline = now + opt.timers.serverTimeout;
                    p.nextSend = now;
                    p.rto = opt.timers.serverRto;
                    probes.push_back(p);
                }
            }
            wakeAt(now);
            return;
        }
        // For each TURN URL, one client is created on the first server address whose family a host
        // socket shares. It is bound to that host IP on a fresh port.
        if (u.scheme != "turn" && u.scheme != "turns") return;
        // The first address of the server's family that one of our host addresses has.
        std::optional<transportAddress> target;
        std::optional<transportAddress> bindTo;
        for (const auto& a : addrs) {
            for (const auto& hs : socks) {
                if (hs.sock->localAddress().ip.v4 == a.ip.v4) {
                    target = a;
                    bindTo = transportAddress{hs.sock->localAddress().ip, 0};
                    break;
                }
            }
            if (target) break;
        }
        if (!target) return;
        turnClient::config cfg;
        cfg.server = *target;
        cfg.serverName = u.host;
        cfg.transport = u.transport;
        cfg.localAddress = *bindTo;
        cfg.username = server.username;
        cfg.password = server.credential;
        cfg.timers = opt.timers;
        cfg.roots = opt.tlsRoots;
        // The TURN client wakes the I/O thread through poke() when it has work.
        auto t = turnClient::create(cfg, [this] { poke(); });
        // A client that cannot be created is never added, so gathering does not wait for it.
        if (!t) return;
        turnEntry e;
        e.turn = std::shared_ptr<turnClient>(std::move(*t));
        e.turn->start(now);
        turns.push_back(std::move(e));
        wakeAt(now);
    }

    // End of candidates, an empty optional, is reported once: when no lookup is pending and every
    // probe and TURN client is done. Each event that could finish the last of them calls this.
    void checkGatheringDone() {
        if (gatheringDoneReported || resolving > 0) return;
        for (const auto& p : probes)
            if (!p.done) return;
        for (const auto& t : turns)
            if (!t.done) return;
        gatheringDoneReported = true;
        std::lock_guard lk(cbMu);
        if (onCandidate) onCandidate(std::nullopt);
    }

    // Skipped when the mapped address equals its base, meaning no translation happened, or is
    // already known. The foundation is hashed from the base and server hosts. The local preference
    // drops by 256 per socket index, so socket 2 gets 65023.
    void addServerReflexive(int sockIndex, const transportAddress& mapped, const transportAddress& server) {
        const auto& base = locals[socks[sockIndex].localIndex];
        if (mapped == base.addr) return;  // redundant with its base
        for (const auto& l : locals)
            if (l.c.type == "srflx" && l.addr == mapped) return;
        localCand lc;
        lc.addr = mapped;
        lc.sock = sockIndex;
        lc.pairable = false;  // its pairs are its base's
        lc.c.foundation = fmt::format("{}", std::hash<std::string>{}("srflx" + base.addr.host() + server.host()) % 1000000000);
        lc.c.priority = candidatePriority(kServerReflexivePreference, 65535 - static_cast<std::uint32_t>(sockIndex) * 256, 1);
        lc.c.address = mapped.host();
        lc.c.port = mapped.port;
        lc.c.type = "srflx";
        lc.c.relatedAddress = base.addr.host();
        lc.c.relatedPort = base.addr.port;
        locals.push_back(lc);
        // Under relayOnly the candidate is kept in locals but not reported.
        if (!opt.relayOnly) reportCandidate(lc.c);
    }

    // The relay candidate is paired at once with every remote already known, so candidates
    // signalled before the allocation finished get relay pairs too. addPair also installs a TURN
    // permission for each of them.
    void addRelay(int turnIndex, const transportAddress& relayed, const transportAddress& mapped) {
        localCand lc;
        lc.addr = relayed;
        lc.turn = turnIndex;
        lc.c.foundation = fmt::format("{}", std::hash<std::string>{}("relay" + relayed.host()) % 1000000000);
        lc.c.priority = candidatePriority(kRelayPreference, 65535 - static_cast<std::uint32_t>(turnIndex) * 256, 1);
        lc.c.address = relayed.host();
        lc.c.port = relayed.port;
        lc.c.type = "relay";
        lc.c.relatedAddress = mapped.host();
        lc.c.relatedPort = mapped.port;
        turns[turnIndex].localIndex = static_cast<int>(locals.size());
        locals.push_back(lc);
        reportCandidate(lc.c);
        const int li = turns[turnIndex].localIndex;
        for (int r = 0; r < static_cast<int>(remotes.size()); ++r) addPair(li, r);
    }

    // ---------------------------------------------------------------
    // Pairs
    std::uint64_t pairPriority(std::uint32_t localPrio, std::uint32_t remotePrio) const {
        const std::uint64_t g = controlling ? localPrio : remotePrio;
        const std::uint64_t d = controlling ? remotePrio : localPrio;
        return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
    }

    bool sameFamily(const localCand& l, const remoteCand& r) const { return l.addr.ip.v4 == r.addr.ip.v4; }

    int findPair(int local, int remote) const {
        for (int i = 0; i < static_cast<int>(pairs.size()); ++i)
            if (pairs[i].local == local && pairs[i].remote == remote) return i;
        return -1;
    }

    // A pair that may give way to a new one: neither selected, nor being
    // checked, nor valid.
    bool evictable(int i) const {
        return i != selIndex && (pairs[i].state == pairState::waiting || pairs[i].state == pairState::failed);
    }

    // Indices after v shift down by one, so selIndex and the triggered queue are renumbered and v
    // is dropped from the queue. Both callers remove only evictable pairs, so the selected pair is
    // never the one removed.
    void removePair(int v) {
        pairs.erase(pairs.begin() + v);
        if (selIndex > v) --selIndex;
        std::deque<int> queue;
        for (int i : triggeredQueue)
            if (i != v) queue.push_back(i > v ? i - 1 : i);
        triggeredQueue.swap(queue);
    }

    // With `fromCheck` (an authenticated check arrived on it) the pair takes
    // the place of the lowest-priority failed or waiting pair when the list
    // is full; otherwise only of one with a lower priority.
    int addPair(int local, int remote, bool fromCheck = false) {
        const auto& l = locals[local];
        const auto& r = remotes[remote];
        // Returns the pair's index, or -1 when the candidates cannot be paired, the list has no
        // room, or the pair already exists (its index is returned instead).
        if (!l.pairable || !sameFamily(l, r)) return -1;
        if (opt.relayOnly && l.c.type != "relay") return -1;
        if (int i = findPair(local, remote); i >= 0) return i;
        const auto priority = pairPriority(l.c.priority, r.c.priority);
        // With the list full, a failed victim is always replaced. A waiting victim whose priority
        // is at least the new pair's blocks it, unless the pair comes from a check. When none of
        // the 100 is evictable, even a checked pair is refused.
        if (pairs.size() >= kMaxPairs) {
            int victim = -1;
            for (int i = 0; i < static_cast<int>(pairs.size()); ++i) {
                if (!evictable(i)) continue;
                // Failed pairs go first, then the lowest priority.
                if (victim < 0 || (pairs[i].state == pairState::failed) > (pairs[victim].state == pairState::failed) ||
                    ((pairs[i].state == pairState::failed) == (pairs[victim].state == pairState::failed) &&
                     pairs[i].priority < pairs[victim].priority))
                    victim = i;
            }
            if (victim < 0) return -1;
            if (!fromCheck && pairs[victim].state != pairState::failed && pairs[victim].priority >= priority) return -1;
            removePair(victim);
        }
        candPair p;
        p.local = local;
        p.remote = remote;
        p.priority = priority;
        p.rto = opt.timers.checkRto;
        pairs.push_back(p);
        // A relayed local needs a TURN permission for the peer's address before the relay passes
        // its packets.
        if (l.turn >= 0) turns[l.turn].turn->permit(r.addr);
        return static_cast<int>(pairs.size()) - 1;
    }

    int findRemote(const transportAddress& a) const {
        for (int i = 0; i < static_cast<int>(remotes.size()); ++i)
            if (remotes[i].addr == a) return i;
        return -1;
    }

    // A duplicate address only upgrades a peer-reflexive entry to the signalled type and priority;
    // any other duplicate is ignored. When the selected pair's remote is upgraded, the public
    // selection is updated and onSelected runs again.
    void addRemote(const iceCandidate& c, const transportAddress& a) {
        if (const int known = findRemote(a); known >= 0) {
            // A signalled candidate learned earlier from a check keeps its
            // pairs and takes the signalled type and priority.
            auto& r = remotes[known];
            if (r.c.type == "prflx" && c.type != "prflx") {
                r.c = c;
                for (auto& p : pairs)
                    if (p.remote == known) p.priority = pairPriority(locals[p.local].c.priority, r.c.priority);
                if (selIndex >= 0 && pairs[selIndex].remote == known) {
                    {
                        std::lock_guard lk(mu);
                        if (publicSelected) publicSelected->remote = r.c;
                    }
                    selectedChanged();
                }
            }
            return;
        }
        // A new signalled candidate is refused at 90 entries. A peer-reflexive one beyond 100
        // needs evictRemote to free a slot.
        if (c.type != "prflx" && remotes.size() >= kMaxRemoteCandidates - kPeerReflexiveRoom) return;
        if (remotes.size() >= kMaxRemoteCandidates && !evictRemote()) return;
        remotes.push_back({c, a});
        const int r = static_cast<int>(remotes.size()) - 1;
        // The new remote is paired with every local; addPair filters out families and unpairable
        // candidates.
        for (int l = 0; l < static_cast<int>(locals.size()); ++l) addPair(l, r);
        wakeAt(Clock::now());
    }

    // Makes room for a peer-reflexive candidate: the lowest-priority remote
    // candidate none of whose pairs is selected, checked or valid goes.
    bool evictRemote() {
        // A remote with no pairs counts as free. The victim's pairs are removed from the highest
        // index down, so the indices still to visit stay valid. Remote indices above the victim
        // are then shifted down in every pair.
        int victim = -1;
        for (int r = 0; r < static_cast<int>(remotes.size()); ++r) {
            bool free = true;
            for (int i = 0; i < static_cast<int>(pairs.size()) && free; ++i)
                if (pairs[i].remote == r) free = evictable(i);
            if (free && (victim < 0 || remotes[r].c.priority < remotes[victim].c.priority)) victim = r;
        }
        if (victim < 0) return false;
        for (int i = static_cast<int>(pairs.size()) - 1; i >= 0; --i)
            if (pairs[i].remote == victim) removePair(i);
        remotes.erase(remotes.begin() + victim);
        for (auto& p : pairs)
            if (p.remote > victim) --p.remote;
        return true;
    }

    // Sends a packet from a local candidate to a remote address.
    void sendFrom(int local, const transportAddress& to, std::string_view data) {
        const auto& l = locals[local];
        if (l.turn >= 0) {
            (void)turns[l.turn].turn->sendTo(to, data);
        } else if (l.sock >= 0) {
            (void)socks[l.sock].sock->sendTo(data, to);
        }
    }

    // USERNAME puts the peer's fragment first. PRIORITY uses the peer-reflexive type preference
    // with this local's local preference, bits 8 to 23 of its priority. The role attribute carries
    // tieBreaker, and the message is signed with the peer's password.
    std::string checkRequest(const candPair& p, bool useCandidate) {
        stun::message m;
        m.m = stun::method::binding;
        m.cls = stun::messageClass::request;
        m.id = p.tx;
        m.add(stun::attr::username, remoteUfrag + ":" + ufrag);
        m.addU32(stun::attr::priority, candidatePriority(kPeerReflexivePreference, locals[p.local].c.priority >> 8 & 0xFFFF, 1));
        if (controlling) {
            m.addU64(stun::attr::iceControlling, tieBreaker);
            if (useCandidate) m.add(stun::attr::useCandidate, "");
        } else {
            m.addU64(stun::attr::iceControlled, tieBreaker);
        }
        return stun::encode(m, remotePwd);
    }

    // A fresh check gets a new transaction, a reset counter and the initial RTO. A retransmission
    // reuses the transaction and doubles the wait: with a 100 ms RTO, sends go out at 0, 100, 300
    // and 700 ms.
    void sendCheck(candPair& p, Clock::time_point now, bool fresh) {
        if (fresh) {
            p.tx = stun::newTransactionId();
            p.transmits = 0;
            p.rto = opt.timers.checkRto;
            p.state = pairState::inProgress;
        }
        ++p.transmits;
        sendFrom(p.local, remotes[p.remote].addr, checkRequest(p, controlling && p.nominateOnSuccess));
        p.nextSend = now + p.rto;
        p.rto *= 2;
        wakeAt(p.nextSend);
    }

    void runChecks(Clock::time_point now) {
        // No check is sent before the remote password is known.
        if (remotePwd.empty()) return;
        // Retransmissions.
        for (auto& p : pairs) {
            if (p.state != pairState::inProgress || now < p.nextSend) {
                if (p.state == pairState::inProgress) wakeAt(p.nextSend);
                continue;
            }
            // The pair fails when its next send falls due after checkTransmits sends have gone
            // out, so the last send still gets its full wait.
            if (p.transmits >= opt.timers.checkTransmits) {
                p.state = pairState::failed;
                continue;
            }
            sendCheck(p, now, false);
        }
        // One new check per pacing interval: triggered first, then the best waiting pair.
        if (now < nextPacing) {
            wakeAt(nextPacing);
            return;
        }
        int pick = -1;
        // Queue entries are popped until one qualifies. An entry whose pair has since been started
        // by an ordinary check, with triggered cleared, is skipped.
        while (!triggeredQueue.empty() && pick < 0) {
            const int i = triggeredQueue.front();
            triggeredQueue.pop_front();
            if (pairs[i].state != pairState::inProgress || pairs[i].triggered) pick = i;
        }
        // Ordinary checks of waiting pairs stop once a pair is selected; triggered checks
        // continue.
        if (pick < 0 && selIndex < 0) {
            for (int i = 0; i < static_cast<int>(pairs.size()); ++i) {
                if (pairs[i].state != pairState::waiting) continue;
                if (pick < 0 || pairs[i].priority > pairs[pick].priority) pick = i;
            }
        }
        if (pick < 0) return;
        pairs[pick].triggered = false;
        sendCheck(pairs[pick], now, true);
        nextPacing = now + opt.timers.pacing;
        wakeAt(nextPacing);
    }

    // Controlled: a pair the peer nominated succeeded. A peer that nominates
    // aggressively (USE-CANDIDATE on every check) nominates each pair that
    // works, in the order its checks finish: the pair with the highest
    // priority is used (RFC 8445 8.1.1), not the last one, so a direct path
    // is not given up for a relayed one checked later. A selected pair that
    // lost consent gives way to any new nomination.
    void acceptNomination(int i, Clock::time_point now) {
        if (selIndex < 0 || st == iceState::disconnected || pairs[i].priority > pairs[selIndex].priority)
            select(i, now);
    }

    // Selecting the same pair again does nothing. Consent timing starts from now. The new path is
    // published under mu, and the reply path is dropped.
    void select(int i, Clock::time_point now) {
        if (selIndex == i) return;
        selIndex = i;
        auto& p = pairs[i];
        p.nominated = true;
        lastConsent = now;
        scheduleConsent(now);
        auto sp = makePath(i);
        if (sp->turn) {
            // The selected peer gets a channel; the rest keep Send/Data indications.
            sp->turn->bindChannel(remotes[p.remote].addr);
        }
        {
            std::lock_guard lk(mu);
            path = sp;
            replyPath.reset();
            publicSelected = selectedPair{locals[p.local].c, remotes[p.remote].c};
        }
        // The selection is reported before the state: whoever waits for
        // "connected" finds the selection's report already made.
        selectedChanged();
        setState(iceState::connected);
    }

    void selectedChanged() {
        std::lock_guard lk(cbMu);
        if (onSelected) onSelected();
    }

    // A relay candidate's path carries its TURN client. Host and server-reflexive candidates carry
    // their host socket.
    std::shared_ptr<sendPath> makePath(int i) const {
        const auto& p = pairs[i];
        const auto& l = locals[p.local];
        auto sp = std::make_shared<sendPath>();
        if (l.turn >= 0) sp->turn = turns[l.turn].turn;
        if (l.sock >= 0) sp->sock = socks[l.sock].sock;
        sp->remote = remotes[p.remote].addr;
        sp->local = p.local;
        return sp;
    }

    // The jitter is uniform between 0.8 and 1.2 times the interval, so 5000 ms gives 4000 to 6000
    // ms. Clearing consentTx makes runConsent start a new transaction at nextConsent.
    void scheduleConsent(Clock::time_point now) {
        const auto base = opt.timers.consentInterval.count();
        std::uniform_int_distribution<long long> jitter(base * 8 / 10, base * 12 / 10);
        nextConsent = now + milliseconds(jitter(rng));
        consentTx.reset();
        wakeAt(nextConsent);
    }

    // Time since the last answered consent check first marks the agent disconnected and then
    // failed; failure drops the send path. A consent transaction is resent every checkRto with the
    // same id until onResponse sees a success answer, which moves lastConsent forward.
    void runConsent(Clock::time_point now) {
        if (selIndex < 0 || st == iceState::failed) return;
        auto& p = pairs[selIndex];
        const auto silent = now - lastConsent;
        if (silent >= opt.timers.consentFailed) {
            setState(iceState::failed);
            return;
        }
        if (silent >= opt.timers.consentDisconnected) setState(iceState::disconnected);
        wakeAt(lastConsent + (st == iceState::disconnected ? opt.timers.consentFailed : opt.timers.consentDisconnected));
        if (!consentTx && now >= nextConsent) {
            consentTx = stun::newTransactionId();
            consentResend = now;
        }
        if (consentTx && now >= consentResend) {
            // A copy of the pair is used, so checkRequest builds the consent request without
            // USE-CANDIDATE and without touching the pair's own check state.
            candPair probe = p;
            probe.tx = *consentTx;
            sendFrom(p.local, remotes[p.remote].addr, checkRequest(probe, false));
            consentResend = now + opt.timers.checkRto;
        }
        wakeAt(consentTx ? consentResend : nextConsent);
    }

    // ---------------------------------------------------------------
    // Incoming packets: from a host socket (local index of its host
    // candidate) or through a relay (the relay candidate's index).
    void onPacket(int local, const transportAddress& from, std::string_view data, Clock::time_point now) {
        if (!stun::looksLikeStun(data)) {
            // Application data only on a pair whose address a check proved:
            // ours answered, or the peer's authenticated. Before a pair is
            // selected, the answer goes back on the pair the data came on
            // (the first flight of a DTLS server).
            if (selIndex >= 0 && pairs[selIndex].local == local && remotes[pairs[selIndex].remote].addr == from) {
                deliver(data);  // the selected pair: the usual case, without a search
                return;
            }
            const int r = findRemote(from);
            const int i = r < 0 ? -1 : findPair(local, r);
            // Data from an unknown address, or on a pair neither side has proven, is dropped.
            if (i < 0 || !(pairs[i].state == pairState::succeeded || pairs[i].checkedByPeer)) return;
            if (selIndex < 0) {
                std::lock_guard lk(mu);
                // The reply path is replaced only when the source changes, so steady traffic does
                // not build a new one per packet.
                if (!replyPath || replyPath->remote != from || replyPath->local != local) replyPath = makePath(i);
            }
            deliver(data);
            return;
        }
        auto msg = stun::parse(data);
        // Only binding messages are handled; indications and other methods are ignored.
        if (!msg || msg->m != stun::method::binding) return;
        if (msg->cls == stun::messageClass::request) {
            onRequest(local, from, data, *msg, now);
        } else if (msg->cls == stun::messageClass::success || msg->cls == stun::messageClass::error) {
            onResponse(local, from, data, *msg, now);
        }
    }

    // A success answer carries the request's source as XOR-MAPPED-ADDRESS. An error answer carries
    // the code and, when given, the UNKNOWN-ATTRIBUTES list. Both are signed with the local
    // password.
    void respond(int local, const transportAddress& to, const stun::message& req, bool ok, int code = 0,
                 std::string_view reason = {}, const std::string& unknownAttributes = {}) {
        stun::message r;
        r.m = stun::method::binding;
        r.id = req.id;
        if (ok) {
            r.cls = stun::messageClass::success;
            r.addXorAddress(stun::attr::xorMappedAddress, to);
        } else {
            r.cls = stun::messageClass::error;
            r.add(stun::attr::errorCode, stun::errorCodeValue(code, reason));
            if (!unknownAttributes.empty()) r.add(stun::attr::unknownAttributes, unknownAttributes);
        }
        sendFrom(local, to, stun::encode(r, pwd));
    }

    void onRequest(int local, const transportAddress& from, std::string_view raw, const stun::message& msg,
                   Clock::time_point now) {
        // USERNAME must begin with the local fragment and, once the peer's fragment is known,
        // match exactly. Checks are answered even before the remote password arrives; the pair and
        // its triggered check then wait for runChecks.
        const auto* user = msg.find(stun::attr::username);
        if (!user || !user->value.starts_with(ufrag + ":")) return;
        if (!remoteUfrag.empty() && user->value != ufrag + ":" + remoteUfrag) return;
        if (msg.integrityOffset == 0 || !stun::verifyIntegrity(raw, msg, pwd)) return;
        // Every ICE check carries a FINGERPRINT (parse() has checked it when present).
        if (!msg.hadFingerprint) return;
        // Attributes a check may not ignore but this agent does not know: 420.
        std::string unknown;
        // Any attribute below 0x8000 other than USERNAME, PRIORITY and USE-CANDIDATE is listed as
        // unknown. Each type is appended as two big-endian bytes.
        for (const auto& a : msg.attributes) {
            if (a.type >= 0x8000) continue;  // comprehension-optional
            if (a.type == stun::attr::username || a.type == stun::attr::priority || a.type == stun::attr::useCandidate)
                continue;
            unknown += static_cast<char>(a.type >> 8);
            unknown += static_cast<char>(a.type & 0xFF);
        }
        if (!unknown.empty()) {
            respond(local, from, msg, false, 420, "Unknown Attribute", unknown);
            return;
        }
        const auto prio = msg.u32(stun::attr::priority);
        // A check without PRIORITY gets no answer.
        if (!prio) return;

        // Role conflicts (RFC 8445 7.3.1.1).
        if (!controlling) {
            if (auto theirs = msg.u64(stun::attr::iceControlled)) {
                if (tieBreaker >= *theirs) {
                    switchRole(true);
                } else {
                    respond(local, from, msg, false, 487, "Role Conflict");
                    return;
                }
            }
        } else {
            if (auto theirs = msg.u64(stun::attr::iceControlling)) {
                if (tieBreaker >= *theirs) {
                    respond(local, from, msg, false, 487, "Role Conflict");
                    return;
                }
                switchRole(false);
            }
        }
        respond(local, from, msg, true);

        // An unknown source becomes a peer-reflexive remote with the check's PRIORITY. If
        // addRemote finds no room, the check is answered but nothing else happens.
        int r = findRemote(from);
        if (r < 0) {
            iceCandidate c;
            c.foundation = fmt::format("{}", std::hash<std::string>{}("prflx" + from.host()) % 1000000000);
            c.component = 1;
            c.transport = "udp";
            c.priority = *prio;
            c.address = from.host();
            c.port = from.port;
            c.type = "prflx";
            addRemote(c, from);
            r = findRemote(from);
            if (r < 0) return;
        }
        int i = findPair(local, r);
        // fromCheck lets a checked address take the place of a waiting pair even when that pair
        // has the higher priority.
        if (i < 0) i = addPair(local, r, true);
        if (i < 0) return;
        auto& p = pairs[i];
        p.checkedByPeer = true;
        // USE-CANDIDATE is honoured only in the controlled role. It is recorded on the pair, and
        // the nomination is accepted now if the pair already succeeded, otherwise when the agent's
        // own check on it succeeds.
        const bool useCandidate = !controlling && msg.has(stun::attr::useCandidate);
        if (useCandidate) p.nominateOnSuccess = true;
        if (p.state == pairState::succeeded) {
            if (useCandidate) acceptNomination(i, now);
            return;
        }
        // A waiting or failed pair gets a triggered check. An in-progress pair keeps its running
        // transaction.
        if (p.state != pairState::inProgress) {
            p.state = pairState::waiting;
            p.triggered = true;
            triggeredQueue.push_back(i);
            wakeAt(now);
        }
    }

    // G and D swap with the role, so every pair's priority is recomputed.
    void switchRole(bool toControlling) {
        if (controlling == toControlling) return;
        controlling = toControlling;
        for (auto& p : pairs)
            p.priority = pairPriority(locals[p.local].c.priority, remotes[p.remote].c.priority);
    }

    void onResponse(int local, const transportAddress& from, std::string_view raw, const stun::message& msg,
                    Clock::time_point now) {
        // Consent answers.
        if (consentTx && msg.id == *consentTx && selIndex >= 0) {
            const auto& p = pairs[selIndex];
            if (p.local != local || remotes[p.remote].addr != from) return;
            if (msg.integrityOffset == 0 || !stun::verifyIntegrity(raw, msg, remotePwd)) return;
            if (msg.cls != stun::messageClass::success) return;
            lastConsent = now;
            scheduleConsent(now);
            if (st == iceState::disconnected) setState(iceState::connected);
            return;
        }
        for (int i = 0; i < static_cast<int>(pairs.size()); ++i) {
            auto& p = pairs[i];
            if (p.state != pairState::inProgress || p.tx != msg.id) continue;
            // Symmetric: the answer comes from where the check went, on the same local candidate.
            if (p.local != local || remotes[p.remote].addr != from) return;
            if (msg.integrityOffset == 0 || !stun::verifyIntegrity(raw, msg, remotePwd)) return;
            if (msg.cls == stun::messageClass::error) {
                const auto err = msg.error();
                // For 487, the pair goes back into the triggered queue with the role switched. Any
                // other error fails the pair.
                if (err && err->first == 487) {
                    // The role our request claimed conflicts: take the other one and retry.
                    switchRole(!controlling);
                    p.state = pairState::waiting;
                    p.triggered = true;
                    triggeredQueue.push_back(i);
                    wakeAt(now);
                } else {
                    p.state = pairState::failed;
                }
                return;
            }
            // Read before the state changes: controlling with nominateOnSuccess set means this was
            // the USE-CANDIDATE check, which selects the pair.
            const bool wasNomination = controlling && p.nominateOnSuccess;
            p.state = pairState::succeeded;
            if (!controlling && p.nominateOnSuccess) {
                acceptNomination(i, now);
            } else if (controlling) {
                if (wasNomination) {
                    select(i, now);
                } else if (selIndex < 0) {
                    // Only one nomination runs at a time across all pairs. The first valid pair is
                    // rechecked with USE-CANDIDATE, put at the front of the queue so it is the
                    // next check sent.
                    bool nominating = false;
                    for (const auto& q : pairs) nominating = nominating || q.nominateOnSuccess;
                    if (!nominating) {
                        // Regular nomination: check the first valid pair again with USE-CANDIDATE.
                        p.nominateOnSuccess = true;
                        p.state = pairState::waiting;
                        p.triggered = true;
                        triggeredQueue.push_front(i);
                        wakeAt(now);
                    }
                }
            }
            return;
        }
    }

    // Probes are unauthenticated binding requests, resent with doubling RTO until answered or past
    // their deadline. A probe past its deadline is done without a candidate, and that can complete
    // gathering.
    void runProbes(Clock::time_point now) {
        bool changed = false;
        for (auto& p : probes) {
            if (p.done) continue;
            if (now >= p.deadline) {
                p.done = true;
                changed = true;
                continue;
            }
            if (now >= p.nextSend) {
                stun::message m;
                m.m = stun::method::binding;
                m.cls = stun::messageClass::request;
                m.id = p.tx;
                (void)socks[p.sock].sock->sendTo(stun::encode(m, {}, true), p.server);
                p.nextSend = now + p.rto;
                p.rto *= 2;
            }
            wakeAt(std::min(p.nextSend, p.deadline));
        }
        if (changed) checkGatheringDone();
    }

    // Returns true only for the answer to a pending probe on this socket, with the same id and
    // from the probed server address. Any other datagram falls through to onPacket. An error
    // answer also ends the probe, without a candidate.
    bool onProbeAnswer(int sockIndex, const transportAddress& from, std::string_view data) {
        if (!stun::looksLikeStun(data)) return false;
        auto msg = stun::parse(data);
        if (!msg) return false;
        for (auto& p : probes) {
            if (p.done || p.sock != sockIndex || p.tx != msg->id || p.server != from) continue;
            p.done = true;
            if (msg->cls == stun::messageClass::success)
                if (auto mapped = msg->xorAddress(stun::attr::xorMappedAddress))
                    addServerReflexive(sockIndex, *mapped, from);
            checkGatheringDone();
            return true;
        }
        return false;
    }

    void runTurns(Clock::time_point now) {
        for (int i = 0; i < static_cast<int>(turns.size()); ++i) {
            auto& e = turns[i];
            auto t = e.turn;
            // Relayed packets enter onPacket under the relay candidate's index. Packets arriving
            // before the allocation exists are dropped.
            t->poll(now, [&](const transportAddress& peer, std::string_view data) {
                if (e.localIndex >= 0) onPacket(e.localIndex, peer, data, now);
            });
            // An allocation becomes the relay candidate once. A failed client is marked done so
            // gathering can finish without it.
            if (!e.done) {
                if (auto alloc = t->allocation()) {
                    e.done = true;
                    addRelay(i, alloc->relayed, alloc->mapped);
                    checkGatheringDone();
                } else if (t->failed()) {
                    e.done = true;
                    checkGatheringDone();
                }
            }
            wakeAt(t->nextDue());
        }
    }

    void runTimers(Clock::time_point now) {
        runProbes(now);
        runTurns(now);
        runChecks(now);
        runConsent(now);
        // The connect timeout fails the agent only while it is still checking with no pair
        // selected. The wake below keeps the loop from sleeping past that time.
        if (selIndex < 0 && !remotePwd.empty() && st == iceState::checking &&
            now - credentialsAt >= opt.timers.connectTimeout)
            setState(iceState::failed);
        if (selIndex < 0 && !remotePwd.empty()) wakeAt(credentialsAt + opt.timers.connectTimeout);
    }

    // Tasks are swapped out and run without mu, so a task may post more. The descriptor list is
    // ordered wake socket, host sockets, then TURN sockets, and ready[] follows the same order.
    void loop() {
        ioThread = std::this_thread::get_id();
        std::vector<char> buf(65536);
        std::vector<net::sys::Socket> fds;
        std::vector<bool> ready;
        while (!stop.load()) {
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard lk(mu);
                todo.swap(tasks);
            }
            for (auto& f : todo) f();
            const auto now = Clock::now();
            nextWake = now + std::chrono::seconds(60);
            runTimers(now);
            fds.clear();
            fds.push_back(wake->native());
            for (const auto& s : socks) fds.push_back(s.sock->native());
            std::vector<int> turnFd;
            for (int i = 0; i < static_cast<int>(turns.size()); ++i) {
                if (auto s = turns[i].turn->pollSocket()) {
                    fds.push_back(*s);
                    turnFd.push_back(i);
                }
            }
            {
                std::lock_guard lk(mu);
                // Work posted during this round skips the wait and is run at once.
                if (!tasks.empty()) continue;
            }
            // The extra millisecond keeps duration_cast's truncation from waking the loop just
            // before the due time.
            const auto wait = std::chrono::duration_cast<milliseconds>(nextWake - Clock::now()) + milliseconds(1);
            // A failed wait pauses 10 ms, so the loop does not spin on a lasting error.
            if (auto err = waitReadable(fds, std::max(wait, milliseconds(0)), ready)) {
                std::this_thread::sleep_for(milliseconds(10));
                continue;
            }
            if (stop.load()) break;
            // The wake signal is drained, so it stops reporting readable.
            if (ready[0]) wake->drain();
            for (std::size_t i = 0; i < socks.size(); ++i) {
                if (!ready[1 + i]) continue;
                // Drain what is waiting, a bounded number of datagrams per round.
                for (int n = 0; n < 256; ++n) {
                    transportAddress from;
                    auto r = socks[i].sock->recvFrom(buf.data(), buf.size(), from);
                    if (!r || !*r) break;
                    const std::string_view data(buf.data(), **r);
                    if (onProbeAnswer(static_cast<int>(i), from, data)) continue;
                    onPacket(socks[i].localIndex, from, data, Clock::now());
                }
            }
            for (std::size_t k = 0; k < turnFd.size(); ++k) {
                // The TURN client reads its socket here. The packets it received reach onPacket
                // through poll() in the next runTurns.
                if (ready[1 + socks.size() + k]) turns[turnFd[k]].turn->onReadable();
            }
        }
    }
};

// The impl is shared so the I/O thread and resolver callbacks can hold it, and self lets those
// callbacks hold it weakly. Pacing below 1 ms is raised to 1 ms, so nextPacing always lies after
// the check's time.
base::Result<std::unique_ptr<iceAgent>> iceAgent::create(iceOptions options) {
    auto p = std::make_shared<impl>();
    p->opt = std::move(options);
    p->controlling = p->opt.controlling;
    p->self = p;
    if (p->opt.timers.pacing.count() <= 0) p->opt.timers.pacing = milliseconds(1);
    auto wake = wakeSignal::create();
    if (!wake) return base::fail(base::Error::Wrap("ice: wake-up socket: " + wake.error().message(), wake.error()));
    p->wake = std::move(*wake);
    // Host gathering runs synchronously; having no usable address fails creation.
    if (auto err = p->gatherHosts()) return base::fail(err);
    // Every server URL is validated here, so bad configuration fails create instead of being
    // skipped later by startServers.
    for (const auto& s : p->opt.servers)
        for (const auto& u : s.urls)
            if (auto parsed = parseServerUrl(u); !parsed) return base::fail(parsed.error());
    // The thread's own copy of p keeps the impl alive if the agent is closed and detached from
    // inside a callback.
    p->thread = std::thread([p] { base::guardPanic("ice agent", [&p] { p->loop(); }); });
    return std::unique_ptr<iceAgent>(new iceAgent(std::move(p)));
}

iceAgent::iceAgent(std::shared_ptr<impl> p) : p_(std::move(p)) {}

iceAgent::~iceAgent() { close(); }

std::string iceAgent::localUfrag() const { return p_->ufrag; }
std::string iceAgent::localPwd() const { return p_->pwd; }

// Applied on the I/O thread. credentialsAt starts the connect timeout, and the immediate wake lets
// checks begin this round. A later call replaces the credentials and restarts the timeout.
void iceAgent::setRemoteCredentials(std::string ufrag, std::string pwd) {
    auto* p = p_.get();
    p->post([p, ufrag = std::move(ufrag), pwd = std::move(pwd)] {
        p->remoteUfrag = ufrag;
        p->remotePwd = pwd;
        p->credentialsAt = Clock::now();
        p->wakeAt(p->credentialsAt);
    });
}

// Only the first call has any effect. The handler is installed before the task is posted, so the
// host candidates reported by that task reach it.
void iceAgent::startGathering(std::function<void(std::optional<iceCandidate>)> onCandidate) {
    auto* p = p_.get();
    {
        std::lock_guard lk(p->mu);
        if (p->gatheringStarted) return;
        p->gatheringStarted = true;
    }
    {
        std::lock_guard lk(p->cbMu);
        p->onCandidate = std::move(onCandidate);
    }
    p->post([p] {
        for (const auto& l : p->locals)
            if (l.c.type == "host" && !p->opt.relayOnly) p->reportCandidate(l.c);
        p->startServers(Clock::now());
        p->checkGatheringDone();
    });
}

base::Error iceAgent::addRemoteCandidate(std::string_view text) {
    auto c = parseCandidate(text);
    if (!c) return c.error();
    return addRemoteCandidate(*c);
}

base::Error iceAgent::addRemoteCandidate(const iceCandidate& c) {
    // Other components, non-UDP candidates, names that are not IP literals and port 0 are skipped
    // without an error.
    if (c.component != 1 || c.transport != "udp") return {};
    auto addr = makeAddress(c.address, c.port);
    if (!addr) return {};  // names (".local") are learned from the peer's checks instead
    if (addr->port == 0) return {};
    auto* p = p_.get();
    p->post([p, c, a = *addr] { p->addRemote(c, a); });
    return {};
}

void iceAgent::onStateChange(std::function<void(iceState)> handler) {
    std::lock_guard lk(p_->cbMu);
    p_->onState = std::move(handler);
}

void iceAgent::onSelectedChange(std::function<void()> handler) {
    std::lock_guard lk(p_->cbMu);
    p_->onSelected = std::move(handler);
}

iceState iceAgent::state() const {
    std::lock_guard lk(p_->mu);
    return p_->publicState;
}

std::optional<iceAgent::selectedPair> iceAgent::selected() const {
    std::lock_guard lk(p_->mu);
    return p_->publicSelected;
}

std::vector<iceCandidate> iceAgent::localCandidates() const {
    std::lock_guard lk(p_->mu);
    return p_->publicLocals;
}

// Idempotent. Send fails from here on, pending tasks are discarded, and the loop is woken to see
// stop. On the I/O thread itself, inside a callback, the thread is detached instead of joined, and
// TURN clients and callbacks are left untouched.
void iceAgent::close() {
    auto* p = p_.get();
    {
        std::lock_guard lk(p->mu);
        if (p->closing) return;
        p->closing = true;
        p->path.reset();
        p->replyPath.reset();
        p->publicState = iceState::closed;
        p->tasks.clear();
    }
    p->stop.store(true);
    p->poke();
    if (p->thread.joinable()) {
        if (p->onIoThread()) {
            // Called from a callback: the loop ends right after it, and the
            // thread holds its own reference to this state.
            p->thread.detach();
        } else {
            p->thread.join();
        }
    }
    // Off the I/O thread the loop has been joined, so no round is running when TURN clients are
    // closed and the callbacks dropped.
    if (!p->onIoThread()) {
        for (auto& t : p->turns) t.turn->close();
        std::lock_guard lk(p->cbMu);
        p->onCandidate = nullptr;
        p->onState = nullptr;
        p->onSelected = nullptr;
        p->receiver = nullptr;
    }
}

// Callable from any thread. It uses the selected path, or before selection the pair the peer's
// data last came on, and errors when neither exists.
base::Error iceAgent::Send(std::string_view datagram) {
    std::shared_ptr<const impl::sendPath> path;
    {
        std::lock_guard lk(p_->mu);
        path = p_->path ? p_->path : p_->replyPath;
    }
    if (!path) return base::Error::New("ice: no selected candidate pair");
    if (path->turn) return path->turn->sendTo(path->remote, datagram);
    return path->sock->sendTo(datagram, path->remote);
}

// Counters exist only for a selected pair that is relayed.
std::optional<iceAgent::relayCounters> iceAgent::relayStats() const {
    std::shared_ptr<const impl::sendPath> path;
    {
        std::lock_guard lk(p_->mu);
        path = p_->path;
    }
    if (!path || !path->turn) return std::nullopt;
    return path->turn->counters(path->remote);
}

// Holding cbMu makes this wait for a delivery in progress on the I/O thread, except when called
// from inside that delivery, which the recursive mutex allows.
void iceAgent::setReceiver(std::function<void(std::string_view)> receiver) {
    std::lock_guard lk(p_->cbMu);
    p_->receiver = std::move(receiver);
}

}  // namespace vantral::webrtc
