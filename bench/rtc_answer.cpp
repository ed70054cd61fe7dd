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
//   echo mode: {"echoed_bytes":N,"echoed_messages":M,"echo_failures":F,"cpu_seconds":C,
//       "rss_kib":R} at the end (only echoes that were sent count);
//   a run that failed gives its result line (or {"error":...} alone when no
//       channel opened) with "error":"<why>" added, and exits 1.
// The "state" and "channel" lines are part of this protocol (a harness may
// wait for them); the result is the one line without a "type". Diagnostics go
// to standard error.
// Options: --bind ADDR (host candidates only there; default 127.0.0.1),
//   --label L (the channel used; default "terminal"), --send-mib N (default
//   256), --msg-size N (default 16384), --echo (send every message received
//   on the channel back instead), --ice-server URL [--ice-user U --ice-pass P]
//   [--ice-ca FILE] (roots for a "turns:" server), --relay-only (tests of
//   relayed paths) and --open-wait S (how long to wait for the channel; 30).
// Exit: 0 after the peer closed (at most 30 s after sending ended, or 30 s
// without a message in echo mode); 1 on a usage or setup error, when no
// channel opened in time, when sending stopped short (the peer went away,
// a send failed, standard input ended) and when an echo could not be sent.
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
    std::uint64_t echoedBytes = 0, echoedMessages = 0, echoFailures = 0;
    std::string echoError;  // the first failed echo's reason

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
    int openWait = 30;  // seconds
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
        else if (a == "--open-wait") openWait = std::atoi(next().c_str());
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
                    r.lastMessage = Clock::now();
                    if (e) {
                        if (r.echoFailures++ == 0) r.echoError = "echo: " + e.message();
                        return;
                    }
                    r.echoedBytes += d.size();
                    ++r.echoedMessages;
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

    // Wait for the channel (--open-wait seconds at most).
    std::shared_ptr<dataChannel> ch;
    bool endedFirst = false;
    {
        std::unique_lock lock(r.mu);
        r.cv.wait_for(lock, std::chrono::seconds(openWait), [&] { return r.channel || r.ended; });
        ch = r.channel;
        endedFirst = r.ended;
    }
    if (!ch) {
        out("{\"error\":" +
            quoted(endedFirst ? "the connection ended before the channel " + quoted(label) + " opened"
                              : "the channel " + quoted(label) + " did not open within " +
                                    std::to_string(openWait) + " s") +
            "}");
        pc->close();
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::string failure;  // why the run failed; empty when it did not
    // Why the peer side stopped the run, when it did (the lock is held).
    auto stopReason = [&r] {
        return r.channelClosed ? std::string("the channel closed")
                               : std::string("the connection ended or standard input closed");
    };
    if (!echo) {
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
                if (r.ended || r.channelClosed) {
                    failure = stopReason() + " after " + std::to_string(sent) + " of " + std::to_string(total) +
                              " bytes";
                    break;
                }
                if (std::getenv("VANTRAL_RTC_STATUS") && ++stalls % 10 == 0)
                    std::fprintf(stderr, "waiting at %llu bytes, buffered %zu: %s\n",
                                 static_cast<unsigned long long>(sent), ch->bufferedAmount(),
                                 pc->sctpStatus().c_str());
                continue;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(msgSize, total - sent));
            if (base::Error e = ch->send(std::string_view(msg).substr(0, n))) {
                failure = "send: " + e.message();
                break;
            }
            sent += n;
        }
        // Everything handed to SCTP: the low-water mark at zero says when.
        if (failure.empty()) {
            std::unique_lock lock(r.mu);
            r.low = false;
            ch->setBufferedAmountLowThreshold(0);
            r.cv.wait_for(lock, std::chrono::seconds(60),
                          [&] { return r.low || r.ended || r.channelClosed || ch->bufferedAmount() == 0; });
            if (ch->bufferedAmount() > 0)
                failure = (r.ended || r.channelClosed ? stopReason() : std::string("no progress for 60 s")) +
                          " with " + std::to_string(ch->bufferedAmount()) + " bytes still buffered";
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
        out("{\"sent_bytes\":" + std::to_string(sent) + ",\"seconds\":" + std::to_string(seconds) +
            ",\"cpu_seconds\":" + std::to_string(cpuSeconds()) + ",\"rss_kib\":" + std::to_string(rssKib()) +
            ",\"rss_base_kib\":" + std::to_string(rssBase) + ",\"sctp\":" + quoted(pc->sctpStatus()) +
            (failure.empty() ? std::string() : ",\"error\":" + quoted(failure)) + "}");
        if (std::getenv("VANTRAL_RTC_STATUS")) {  // diagnostics: usrsctp's view while the peer drains
            for (int i = 0; i < 6; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                std::fprintf(stderr, "sctp after %ds: %s\n", i + 1, pc->sctpStatus().c_str());
            }
        }
        std::unique_lock lock(r.mu);
        r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.ended || r.channelClosed; });
    } else {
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
        failure = r.echoError;
        out("{\"echoed_bytes\":" + std::to_string(r.echoedBytes) + ",\"echoed_messages\":" +
            std::to_string(r.echoedMessages) + ",\"echo_failures\":" + std::to_string(r.echoFailures) +
            ",\"cpu_seconds\":" + std::to_string(cpuSeconds()) + ",\"rss_kib\":" + std::to_string(rssKib()) +
            (failure.empty() ? std::string() : ",\"error\":" + quoted(failure)) + "}");
    }
    std::fflush(stdout);
    std::_Exit(failure.empty() ? 0 : 1);  // the standard-input reader may still be blocked
}
