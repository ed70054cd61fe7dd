// vantral-rtc-answer: our WebRTC stack as an answerer that a measuring
// harness (or a test) drives over standard input and output.
//
// Standard input: one line {"type":"offer","sdp":"..."} (candidates inside);
// it then stays open until the run ends (its end also ends the run).
// Standard output, JSON lines, flushed:
//   {"type":"answer","sdp":"..."}  after gathering, our candidates inside;
//   {"type":"state","state":S[,"local":T,"remote":T]}  each state change
//       (with the selected pair's candidate types once connected);
//   {"type":"channel","label":L}  each channel the offerer opens;
//   send mode: {"sent_bytes":N,"seconds":S,"cpu_seconds":C,"rss_kib":R,"rss_base_kib":B}
//       when everything is sent (S from the channel's opening; R resident KiB then,
//       B before the peer was made);
//   echo mode: {"echoed_bytes":N,"echoed_messages":M,"cpu_seconds":C,"rss_kib":R}
//       at the end.
// Options: --bind ADDR (host candidates only there; default 127.0.0.1),
//   --label L (the channel used; default "terminal"), --send-mib N (default
//   256), --msg-size N (default 16384), --echo (send every message received
//   on the channel back instead), --ice-server URL [--ice-user U --ice-pass P]
//   [--ice-ca FILE] (roots for a "turns:" server) and --relay-only (tests of
//   relayed paths).
// Exit: 0 after the peer closed (at most 30 s after sending ended, or 30 s
// without a message in echo mode); 1 on a usage or setup error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "rtc_process.h"
#include "webrtc/peer_connection.h"

using namespace vantral;
using namespace vantral::webrtc;
using namespace vantral::rtcbench;
using Clock = std::chrono::steady_clock;

namespace {

struct run {
    std::mutex mu;
    std::condition_variable cv;
    bool gathered = false;
    bool ended = false;  // the peer closed or failed, or stdin ended
    bool channelClosed = false;
    std::shared_ptr<dataChannel> channel;
    Clock::time_point openedAt;
    Clock::time_point lastMessage = Clock::now();
    bool low = false;
    std::uint64_t echoedBytes = 0, echoedMessages = 0;

    template <class F>
    void note(F f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1", label = "terminal";
    double sendMib = 256;
    std::size_t msgSize = 16384;
    bool echo = false;
    peerConfig config;
    iceServer server;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--bind") bind = next();
        else if (a == "--label") label = next();
        else if (a == "--send-mib") sendMib = std::atof(next().c_str());
        else if (a == "--msg-size") msgSize = static_cast<std::size_t>(std::atol(next().c_str()));
        else if (a == "--echo") echo = true;
        else if (a == "--ice-server") server.urls.push_back(next());
        else if (a == "--ice-user") server.username = next();
        else if (a == "--ice-pass") server.credential = next();
        else if (a == "--relay-only") config.relayOnly = true;
        else if (a == "--ice-ca") {
            auto roots = tlsutil::LoadRootCAs(next());
            if (!roots) {
                std::fprintf(stderr, "%s\n", roots.error().message().c_str());
                return 1;
            }
            config.tlsRoots = *roots;
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 1;
        }
    }
    if (msgSize == 0 || msgSize > kLocalMaxMessageSize) {
        std::fprintf(stderr, "--msg-size must be 1..%zu\n", kLocalMaxMessageSize);
        return 1;
    }
    if (!server.urls.empty()) config.iceServers.push_back(server);
    config.includeLoopback = true;
    config.hostAddresses = {bind};

    std::string line, offer;
    if (!std::getline(std::cin, line) || !readDescription(line, "offer", offer)) {
        std::fprintf(stderr, "standard input: expected {\"type\":\"offer\",\"sdp\":\"...\"}\n");
        return 1;
    }
    const long rssBase = rssKib();
    auto made = peerConnection::create(config);
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().message().c_str());
        return 1;
    }
    std::shared_ptr<peerConnection> pc = *made;
    run r;
    const std::size_t kLow = 1 << 20, kHigh = 4 << 20;

    pc->onLocalCandidate([&r](std::optional<peerCandidate> c) {
        if (!c) r.note([&] { r.gathered = true; });
    });
    pc->onStateChange([&r, &pc](peerState s) {
        std::string text = std::string("{\"type\":\"state\",\"state\":\"") + peerStateName(s) + "\"";
        if (s == peerState::connected)
            if (auto sel = pc->selectedPair())
                text += ",\"local\":" + quoted(sel->local.type) + ",\"remote\":" + quoted(sel->remote.type);
        out(text + "}");
        if (s == peerState::closed || s == peerState::failed) r.note([&] { r.ended = true; });
    });
    pc->onDataChannel([&](std::shared_ptr<dataChannel> ch) {
        out("{\"type\":\"channel\",\"label\":" + quoted(ch->label()) + "}");
        if (ch->label() != label) return;
        dataChannel* raw = ch.get();
        if (echo) {
            ch->onMessage([&r, raw](bool text, std::string_view d) {
                base::Error e = text ? raw->sendText(d) : raw->send(d);
                if (e) std::fprintf(stderr, "echo: %s\n", e.message().c_str());
                r.note([&] {
                    r.echoedBytes += d.size();
                    ++r.echoedMessages;
                    r.lastMessage = Clock::now();
                });
            });
        } else {
            ch->setBufferedAmountLowThreshold(kLow);
            ch->onBufferedAmountLow([&r] { r.note([&] { r.low = true; }); });
        }
        ch->onClose([&r] { r.note([&] { r.channelClosed = true; }); });
        r.note([&] {
            r.channel = ch;
            r.openedAt = Clock::now();
            r.lastMessage = r.openedAt;
        });
    });

    auto fail = [&](const base::Error& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        pc->close();
        std::_Exit(1);
    };
    if (base::Error e = pc->setRemoteDescription(offer)) fail(e);
    auto answer = pc->createAnswer();
    if (!answer) fail(answer.error());
    if (base::Error e = pc->setLocalDescription(*answer)) fail(e);
    {
        std::unique_lock lock(r.mu);
        r.cv.wait_for(lock, std::chrono::seconds(10), [&] { return r.gathered; });
    }
    auto local = pc->localDescription();
    if (!local) fail(local.error());
    out("{\"type\":\"answer\",\"sdp\":" + quoted(*local) + "}");

    // Standard input stays open until the run ends; a detached reader, since
    // a blocking read cannot be interrupted portably (the process exits).
    std::thread([&r] {
        std::string rest;
        while (std::getline(std::cin, rest)) {
        }
        r.note([&] { r.ended = true; });
    }).detach();

    // Wait for the channel (30 s at most).
    std::shared_ptr<dataChannel> ch;
    {
        std::unique_lock lock(r.mu);
        r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.channel || r.ended; });
        ch = r.channel;
    }
    if (ch && !echo) {
        const std::uint64_t total = static_cast<std::uint64_t>(sendMib * 1024 * 1024);
        std::string msg(msgSize, '\0');
        for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 131 + 7);
        std::uint64_t sent = 0;
        int stalls = 0;
        Clock::time_point opened;
        {
            std::lock_guard lock(r.mu);
            opened = r.openedAt;
        }
        while (sent < total) {
            if (ch->bufferedAmount() >= kHigh) {
                std::unique_lock lock(r.mu);
                r.low = false;
                r.cv.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return r.low || r.ended || r.channelClosed || ch->bufferedAmount() < kLow; });
                if (r.ended || r.channelClosed) break;
                if (std::getenv("VANTRAL_RTC_STATUS") && ++stalls % 10 == 0)
                    std::fprintf(stderr, "waiting at %llu bytes, buffered %zu: %s\n",
                                 static_cast<unsigned long long>(sent), ch->bufferedAmount(),
                                 pc->sctpStatus().c_str());
                continue;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(msgSize, total - sent));
            if (base::Error e = ch->send(std::string_view(msg).substr(0, n))) {
                std::fprintf(stderr, "send: %s\n", e.message().c_str());
                break;
            }
            sent += n;
        }
        // Everything handed to SCTP.
        while (ch->bufferedAmount() > 0 && ch->readyState() == dataChannel::state::open) {
            std::unique_lock lock(r.mu);
            if (r.ended || r.channelClosed) break;
            r.cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
        out("{\"sent_bytes\":" + std::to_string(sent) + ",\"seconds\":" + std::to_string(seconds) +
            ",\"cpu_seconds\":" + std::to_string(cpuSeconds()) + ",\"rss_kib\":" + std::to_string(rssKib()) +
            ",\"rss_base_kib\":" + std::to_string(rssBase) + ",\"sctp\":" + quoted(pc->sctpStatus()) + "}");
        if (std::getenv("VANTRAL_RTC_STATUS")) {  // diagnostics: usrsctp's view while the peer drains
            for (int i = 0; i < 6; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                std::fprintf(stderr, "sctp after %ds: %s\n", i + 1, pc->sctpStatus().c_str());
            }
        }
        std::unique_lock lock(r.mu);
        r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.ended || r.channelClosed; });
    } else if (ch) {
        std::unique_lock lock(r.mu);
        while (!r.ended && !r.channelClosed && Clock::now() - r.lastMessage < std::chrono::seconds(30))
            r.cv.wait_for(lock, std::chrono::seconds(1));
    }
    {
        // A closed channel usually comes just before the connection's own end.
        std::unique_lock lock(r.mu);
        if (r.channelClosed) r.cv.wait_for(lock, std::chrono::seconds(5), [&] { return r.ended; });
    }
    pc->close();
    if (echo) {
        std::lock_guard lock(r.mu);
        out("{\"echoed_bytes\":" + std::to_string(r.echoedBytes) + ",\"echoed_messages\":" +
            std::to_string(r.echoedMessages) + ",\"cpu_seconds\":" + std::to_string(cpuSeconds()) +
            ",\"rss_kib\":" + std::to_string(rssKib()) + "}");
    }
    std::fflush(stdout);
    std::_Exit(0);  // the standard-input reader may still be blocked
}
