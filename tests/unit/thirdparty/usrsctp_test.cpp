// usrsctp as linked into every build (libusrsctp-dev on Linux, the static
// cross-built usrsctp on Windows), used the way a WebRTC data channel uses it:
// the AF_CONN interface (no sockets of its own), two endpoints in this process
// whose packets travel through the output callback, both sides connecting at
// once, and one message carried across.
#include <usrsctp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An AF_CONN address names the transport below SCTP (for WebRTC: one DTLS
// connection); usrsctp only compares the pointers. An association's local and
// remote address are both that transport, so each endpoint binds and connects
// to its own address, and the two are the ends of one in-memory link.
char endpointA, endpointB;

// The link: usrsctp's output callback queues each packet sent over one end
// for the other end, and one thread feeds them in (never from inside the
// callback, which runs with usrsctp's locks held).
struct Wire {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<void*, std::vector<char>>> packets;
    bool stop = false;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            std::unique_lock lock(mu);
            for (;;) {
                cv.wait(lock, [this] { return stop || !packets.empty(); });
                if (stop) return;
                auto [to, bytes] = std::move(packets.front());
                packets.pop_front();
                lock.unlock();
                usrsctp_conninput(to, bytes.data(), bytes.size(), 0);
                lock.lock();
            }
        });
    }
    void end() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }
};
Wire wire;  // outlives usrsctp: its threads may still call conn_output

// addr: the end the packet leaves from.
int conn_output(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
    void* to = addr == &endpointA ? static_cast<void*>(&endpointB) : static_cast<void*>(&endpointA);
    const char* p = static_cast<const char*>(buffer);
    {
        std::lock_guard lock(wire.mu);
        if (wire.stop) return 0;
        wire.packets.emplace_back(to, std::vector<char>(p, p + length));
    }
    wire.cv.notify_all();
    return 0;
}

// What one endpoint has seen, filled by usrsctp's receive callback.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool up = false;
    std::vector<std::string> messages;
    std::vector<uint32_t> ppids;
};

int onReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo rcv, int flags,
              void* ulp_info) {
    auto* seen = static_cast<Seen*>(ulp_info);
    if (data == nullptr) return 1;  // the association went away
    {
        std::lock_guard lock(seen->mu);
        if (flags & MSG_NOTIFICATION) {
            const auto* n = static_cast<const union sctp_notification*>(data);
            if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && n->sn_assoc_change.sac_state == SCTP_COMM_UP)
                seen->up = true;
        } else {
            seen->messages.emplace_back(static_cast<const char*>(data), length);
            seen->ppids.push_back(ntohl(rcv.rcv_ppid));
        }
    }
    seen->cv.notify_all();
    free(data);  // the callback owns the buffer
    return 1;
}

struct socket* openEndpoint(void* self, Seen* seen) {
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, onReceive, nullptr, 0, seen);
    if (!s) return nullptr;
    usrsctp_set_non_blocking(s, 1);
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = SCTP_ASSOC_CHANGE;
    ev.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
    // Closing aborts at once instead of a shutdown handshake.
    struct linger lg {};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(5000);
    local.sconn_addr = self;
    if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        usrsctp_close(s);
        return nullptr;
    }
    return s;
}

void connectOver(struct socket* s, void* transport) {
    struct sockaddr_conn remote {};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(5000);
    remote.sconn_addr = transport;
    usrsctp_connect(s, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);  // in progress
}

template <class Pred>
bool waitFor(Seen& seen, Pred pred) {
    std::unique_lock lock(seen.mu);
    return seen.cv.wait_for(lock, 60s, [&] { return pred(seen); });
}

// The stack for one test: started in the constructor, torn down once (also
// when an assertion ends the test early).
struct Stack {
    Seen seenA, seenB;
    struct socket* a = nullptr;
    struct socket* b = nullptr;
    bool running = false;

    Stack() {
        usrsctp_init(0, conn_output, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_register_address(&endpointA);
        usrsctp_register_address(&endpointB);
        running = true;
    }
    // True when usrsctp let go of everything.
    bool tearDown() {
        if (!running) return true;
        running = false;
        if (a) usrsctp_close(a);
        if (b) usrsctp_close(b);
        wire.end();
        usrsctp_deregister_address(&endpointA);
        usrsctp_deregister_address(&endpointB);
        // Closed associations are freed on usrsctp's timer; finish succeeds once they are.
        for (int i = 0; i < 600; ++i) {
            if (usrsctp_finish() == 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    ~Stack() { tearDown(); }
};

TEST(Usrsctp, AssociationOverConnInterfaceCarriesAMessage) {
    Stack st;
    st.a = openEndpoint(&endpointA, &st.seenA);
    st.b = openEndpoint(&endpointB, &st.seenB);
    ASSERT_NE(st.a, nullptr);
    ASSERT_NE(st.b, nullptr);
    // Both INITs are queued before either is delivered: an INIT reaching a
    // socket that is neither connecting nor listening would be answered with
    // an ABORT.
    connectOver(st.a, &endpointA);
    connectOver(st.b, &endpointB);
    wire.start();
    ASSERT_TRUE(waitFor(st.seenA, [](Seen& s) { return s.up; })) << "no association at A";
    ASSERT_TRUE(waitFor(st.seenB, [](Seen& s) { return s.up; })) << "no association at B";

    const std::string text = "one message over SCTP";
    struct sctp_sndinfo info {};
    info.snd_sid = 1;
    info.snd_ppid = htonl(51);  // WebRTC string
    // (ssize_t is a macro in usrsctp.h on Windows, so no functional cast.)
    ssize_t sent =
        usrsctp_sendv(st.a, text.data(), text.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
    EXPECT_EQ(sent, static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(waitFor(st.seenB, [](Seen& s) { return !s.messages.empty(); })) << "nothing arrived at B";
    {
        std::lock_guard lock(st.seenB.mu);
        ASSERT_EQ(st.seenB.messages.size(), 1u);
        EXPECT_EQ(st.seenB.messages[0], text);
        EXPECT_EQ(st.seenB.ppids[0], 51u);
    }
    EXPECT_TRUE(st.tearDown()) << "usrsctp_finish still refused after 30 s";
}

}  // namespace
