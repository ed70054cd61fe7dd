// vantral-rtc-offer: our own stack as the offerer (controlling ICE, the DTLS
// server, the channel opener), to measure vantral-rtc-answer without a
// browser or aiortc in the way: the stack's own ceiling on loopback.
//
// Standard output, JSON lines, flushed: first {"type":"offer","sdp":"..."}
// (candidates inside, after gathering), then the result.
// Standard input: one line {"type":"answer","sdp":"..."}.
// It opens "terminal" (and nothing else), then:
//   --receive-mib N: counts what the answerer sends (run it with --send-mib N)
//       until N MiB arrived: {"received_bytes":B,"seconds":S,"cpu_seconds":C,"rss_kib":R}
//       (S from the channel's opening to the last byte; C and R of this process);
//   --rtt N: sends N messages of 64 bytes one at a time to an echoing answerer
//       (--echo) and times each round trip: {"round_trips":N,"rtt_median_ms":M,"rtt_p90_ms":P}.
// Then it closes the connection and exits 0; 1 on a setup error or a
// time-out (60 s without progress).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_process.h"
#include "webrtc/certificate.h"
#include "webrtc/data_channel.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/ice_agent.h"
#include "webrtc/sctp_association.h"
#include "webrtc/sdp.h"

using namespace vantral;
using namespace vantral::webrtc;
using namespace vantral::rtcbench;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> candidates;
    bool gathered = false, iceUp = false, sctpUp = false, open = false, failed = false;
    std::string failure;
    std::uint64_t received = 0, messages = 0;
    Clock::time_point openedAt, lastAt;

    // Changes what wait() looks at and wakes it.
    void note(const std::function<void()>& change) {
        std::lock_guard lock(mu);
        change();
        cv.notify_all();
    }
    // Waits for `pred`; false after 60 s without it or on a failure.
    template <class P>
    bool wait(P pred) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return failed || pred(); }) && !failed;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1";
    double receiveMib = 0;
    int rtt = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--bind") bind = next();
        else if (a == "--receive-mib") receiveMib = std::atof(next().c_str());
        else if (a == "--rtt") rtt = std::atoi(next().c_str());
        else die("unknown option " + a);
    }
    if ((receiveMib > 0) == (rtt > 0)) die("one of --receive-mib N and --rtt N");

    state st;
    iceOptions opt;
    opt.controlling = true;
    opt.includeLoopback = true;
    opt.hostAddresses = {bind};
    auto made = iceAgent::create(opt);
    if (!made) die(made.error().message());
    std::shared_ptr<iceAgent> agent = std::move(*made);
    auto cert = certificate::generate();
    if (!cert) die(cert.error().message());
    agent->onStateChange([&st](iceState s) {
        if (s == iceState::connected) st.note([&] { st.iceUp = true; });
        if (s == iceState::failed) st.note([&] { st.failed = true, st.failure = "ice failed"; });
    });
    agent->startGathering([&st](std::optional<iceCandidate> c) {
        st.note([&] {
            if (c) st.candidates.push_back(formatCandidate(*c));
            else st.gathered = true;
        });
    });
    if (!st.wait([&] { return st.gathered; })) die("gathering did not end");

    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                      "a=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                      "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:" +
                      agent->localUfrag() + "\r\na=ice-pwd:" + agent->localPwd() +
                      "\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " + fingerprintText((*cert)->fingerprint()) +
                      "\r\na=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:" +
                      std::to_string(kLocalMaxMessageSize) + "\r\n";
    {
        std::lock_guard lock(st.mu);
        for (const auto& c : st.candidates) sdp += "a=" + c + "\r\n";
    }
    sdp += "a=end-of-candidates\r\n";
    out("{\"type\":\"offer\",\"sdp\":" + quoted(sdp) + "}");

    std::string line, answerSdp;
    if (!std::getline(std::cin, line) || !readDescription(line, "answer", answerSdp)) die("standard input: expected an answer");
    // The answer has the offer's shape: its application m-line reads the same way.
    auto answer = parseOffer(answerSdp);
    if (!answer) die(answer.error().message());
    // We offered actpass: the answerer's a=setup decides (active: we are the DTLS server).
    const bool dtlsClient = answer->setup == setupRole::passive;

    dtlsConfig cfg;
    cfg.local = *cert;
    cfg.remoteFingerprint = answer->remoteFingerprint;
    cfg.client = dtlsClient;
    auto d = dtlsTransport::create(*agent, cfg);
    if (!d) die(d.error().message());
    std::shared_ptr<dtlsTransport> dtls = *d;
    std::weak_ptr<dtlsTransport> weakDtls = dtls;
    auto a = sctpAssociation::create({5000, answer->sctpPort}, [weakDtls](std::string_view p) {
        if (auto t = weakDtls.lock()) (void)t->send(p);
    });
    if (!a) die(a.error().message());
    std::shared_ptr<sctpAssociation> sctp = *a;
    auto host = dataChannelHost::create(sctp, dtlsClient, answer->maxMessageSize);

    agent->setRemoteCredentials(answer->iceUfrag, answer->icePwd);
    for (const auto& c : answer->candidates) (void)agent->addRemoteCandidate(c);
    if (dtlsClient && !st.wait([&] { return st.iceUp; })) die("ice did not connect");
    std::weak_ptr<sctpAssociation> weakSctp = sctp;
    base::Error started = dtls->start({
        [&st, host] {
            base::Error e = host->start({[&st] { st.note([&] { st.sctpUp = true; }); }, nullptr,
                                         [&st](base::Error) { st.note([&] { st.failed = true, st.failure = "sctp closed"; }); }});
            if (e) st.note([&] { st.failed = true, st.failure = e.message(); });
        },
        [weakSctp](std::string_view data) {
            if (auto s = weakSctp.lock()) s->input(data);
        },
        [&st](base::Error e) {
            if (e) st.note([&] { st.failed = true, st.failure = "dtls: " + e.message(); });
        },
    });
    if (started) die(started.message());
    if (!st.wait([&] { return st.sctpUp; })) die("no association: " + st.failure);

    auto ch = host->createChannel("terminal", {}, [&st](const std::shared_ptr<dataChannel>& c) {
        c->onOpen([&st] {
            st.note([&] {
                st.open = true;
                st.openedAt = Clock::now();
            });
        });
        c->onMessage([&st](bool, std::string_view data) {
            st.note([&] {
                st.received += data.size();
                ++st.messages;
                st.lastAt = Clock::now();
            });
        });
    });
    if (!ch) die(ch.error().message());
    if (!st.wait([&] { return st.open; })) die("the channel did not open: " + st.failure);

    int rc = 0;
    if (receiveMib > 0) {
        const auto total = static_cast<std::uint64_t>(receiveMib * 1024 * 1024);
        if (!st.wait([&] { return st.received >= total; })) {
            std::fprintf(stderr, "received %llu of %llu bytes\n", static_cast<unsigned long long>(st.received),
                         static_cast<unsigned long long>(total));
            rc = 1;
        }
        std::lock_guard lock(st.mu);
        out("{\"received_bytes\":" + std::to_string(st.received) + ",\"seconds\":" +
            std::to_string(std::chrono::duration<double>(st.lastAt - st.openedAt).count()) +
            ",\"cpu_seconds\":" + std::to_string(cpuSeconds()) + ",\"rss_kib\":" + std::to_string(rssKib()) + "}");
    } else {
        const std::string ping(64, 'r');
        std::vector<double> ms;
        for (int i = 0; i < rtt; ++i) {
            std::uint64_t before;
            {
                std::lock_guard lock(st.mu);
                before = st.messages;
            }
            const auto t0 = Clock::now();
            if (base::Error e = (*ch)->send(ping)) die(e.message());
            if (!st.wait([&] { return st.messages > before; })) die("no echo");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        out("{\"round_trips\":" + std::to_string(ms.size()) + ",\"rtt_median_ms\":" +
            std::to_string(ms[ms.size() / 2]) + ",\"rtt_p90_ms\":" + std::to_string(ms[ms.size() * 9 / 10]) + "}");
    }
    host->close();
    dtls->close();
    agent->close();
    return rc;
}
