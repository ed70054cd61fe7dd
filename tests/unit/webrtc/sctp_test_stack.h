// Both ends of DTLS → SCTP → data channels in this process, over the
// in-memory datagram pair: what the peer connection composes, built by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dtls_test_link.h"
#include "webrtc/data_channel.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/sctp_association.h"

namespace vantral::webrtc::testing {

using namespace std::chrono_literals;

struct stackSide : observed {
    std::shared_ptr<const certificate> cert;
    std::shared_ptr<dtlsTransport> dtls;
    std::shared_ptr<sctpAssociation> sctp;
    std::shared_ptr<dataChannelHost> host;

    bool up = false;
    int faults = 0;  // exceptions that came out of the association's input
    std::vector<std::shared_ptr<dataChannel>> remoteChannels;
    std::optional<base::Error> closed;

};

// Side 0 is the DTLS client. `onChannel` runs for each channel the peer
// opens, before it is recorded (to set handlers).
struct stackPair {
    memoryLink link;
    stackSide s[2];
    std::function<void(int side, const std::shared_ptr<dataChannel>&)> onChannel;

    // Opens a channel from side 0 and waits for side 1 to see it: both
    // ends, or nulls (with a test failure) when either is missing.
    std::pair<std::shared_ptr<dataChannel>, std::shared_ptr<dataChannel>> openChannel(const std::string& label) {
        auto ch = s[0].host->createChannel(label);
        EXPECT_TRUE(ch) << (ch ? "" : ch.error().message());
        if (!ch) return {};
        EXPECT_TRUE(s[1].waitFor([&] { return !s[1].remoteChannels.empty(); })) << "the peer saw no channel";
        std::lock_guard lock(s[1].mu);
        if (s[1].remoteChannels.empty()) return {};
        return {*ch, s[1].remoteChannels[0]};
    }

    void start() {
        for (auto& x : s) {
            auto c = certificate::generate();
            ASSERT_TRUE(c);
            x.cert = *c;
        }
        for (int i = 0; i < 2; ++i) {
            stackSide& x = s[i];
            dtlsConfig cfg;
            cfg.local = x.cert;
            cfg.remoteFingerprint = s[1 - i].cert->fingerprint();
            cfg.client = i == 0;
            auto d = dtlsTransport::create(link[i], cfg);
            ASSERT_TRUE(d) << d.error().message();
            x.dtls = *d;
            std::weak_ptr<dtlsTransport> weak = x.dtls;
            auto a = sctpAssociation::create({}, [weak](std::string_view p) {
                if (auto t = weak.lock()) (void)t->send(p);
            });
            ASSERT_TRUE(a) << a.error().message();
            x.sctp = *a;
            x.host = dataChannelHost::create(x.sctp, i == 0, kLocalMaxMessageSize);
        }
        for (int i : {1, 0}) {
            stackSide& x = s[i];
            auto* self = this;
            ASSERT_FALSE(x.dtls->start({
                [self, i] {
                    stackSide& y = self->s[i];
                    ASSERT_FALSE(y.host->start({
                        [&y] { y.note([&] { y.up = true; }); },
                        [self, i](std::shared_ptr<dataChannel> ch) {
                            if (self->onChannel) self->onChannel(i, ch);
                            self->s[i].note([&] { self->s[i].remoteChannels.push_back(ch); });
                        },
                        [&y](base::Error e) { y.note([&] { y.closed = e; }); },
                    }));
                },
                [&x, sctp = x.sctp](std::string_view d) {
                    // A handler's fault comes out here (the agent's I/O
                    // thread in the peer connection): counted, not fatal.
                    try {
                        sctp->input(d);
                    } catch (...) {
                        x.note([&] { x.faults++; });
                    }
                },
                [&x](base::Error e) {
                    // As the peer connection does: the peer's close_notify ends the association.
                    if (!e) x.sctp->peerClosed();
                    x.note([&] {
                        if (!x.closed) x.closed = e ? e : base::Errorf("dtls: closed by the peer");
                    });
                },
            }));
        }
        for (auto& x : s) ASSERT_TRUE(x.waitFor([&] { return x.up; })) << "association not up";
    }

    ~stackPair() {
        for (auto& x : s) {
            if (x.host) x.host->close();
            if (x.dtls) x.dtls->close();
        }
        link.shutDown();
    }
};

}  // namespace vantral::webrtc::testing
