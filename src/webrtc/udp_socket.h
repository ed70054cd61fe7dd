// Non-blocking UDP sockets for ICE and the wait over several of them. Sockets
// are created close-on-exec (Linux) or not inheritable (Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/socket_sys.h"
#include "webrtc/address.h"

namespace vantral::webrtc {

class udpSocket {
public:
    // Binds to the address (port 0: any free port).
    static base::Result<std::unique_ptr<udpSocket>> bind(const transportAddress& local);
    ~udpSocket();
    udpSocket(const udpSocket&) = delete;
    udpSocket& operator=(const udpSocket&) = delete;

    const transportAddress& localAddress() const { return local_; }
    net::sys::Socket native() const { return s_; }

    // Sends one datagram; a full send buffer drops it (UDP may lose it anyway).
    // Any thread.
    base::Error sendTo(std::string_view data, const transportAddress& to);
    // Receives one waiting datagram; nothing when none is waiting.
    base::Result<std::optional<std::size_t>> recvFrom(char* buf, std::size_t n, transportAddress& from);

private:
    udpSocket(net::sys::Socket s, transportAddress local) : s_(s), local_(std::move(local)) {}
    net::sys::Socket s_;
    transportAddress local_;
    // Windows: one send at a time. Wine refuses a datagram sent while another
    // send on the socket is under way as if the buffer were full (about one
    // in twenty from two busy threads; also a send made as soon as the other
    // one's datagram has arrived, before that call returned: about one in
    // 200), and a full buffer drops the datagram.
    std::mutex sendMu_;
};

// Makes a waitReadable over its socket return: readable from signal() until
// drain(). Not a datagram to oneself, which a firewall that drops loopback UDP
// would leave the waiter sleeping on: an eventfd on Linux, a connected
// loopback TCP pair on Windows (WSAPoll waits on sockets only).
class wakeSignal {
public:
    static base::Result<std::unique_ptr<wakeSignal>> create();
    ~wakeSignal();
    wakeSignal(const wakeSignal&) = delete;
    wakeSignal& operator=(const wakeSignal&) = delete;

    net::sys::Socket native() const { return read_; }
    // Any thread; many signals before a drain wake the waiter once.
    void signal();
    // The waiter's thread, once woken.
    void drain();

private:
    wakeSignal(net::sys::Socket read, net::sys::Socket write) : read_(read), write_(write) {}
    net::sys::Socket read_;
    net::sys::Socket write_;  // the same as read_ where one handle does both (eventfd)
};

// The address in a system socket address (sockaddr_in or sockaddr_in6).
std::optional<transportAddress> fromSystemAddress(const void* sockaddr, std::size_t len);

// Waits until one of `sockets` can be read or `timeout` passes; `ready[i]`
// tells which (resized to the count). Interrupted waits return early.
base::Error waitReadable(std::span<const net::sys::Socket> sockets, std::chrono::milliseconds timeout,
                         std::vector<bool>& ready);

}  // namespace vantral::webrtc
