// TCP connections: name lookup and connect within the deadline, no-delay,
// 30-second keep-alive, sockets that child processes do not inherit.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"
#include "net/socket_sys.h"

namespace vantral::net {

class TcpConn : public Conn {
public:
    // Connects to host:port; each address attempt is bounded by `connectLimit`
    // and the whole, name lookup included, by `deadline`.
    static base::Result<std::unique_ptr<TcpConn>> dial(const std::string& host, const std::string& port,
                                                       std::chrono::milliseconds connectLimit, Deadline deadline);
    ~TcpConn() override;

    base::Result<std::size_t> Read(char* buf, std::size_t n) override;
    base::Error Write(std::string_view data) override;
    base::Error SetReadDeadline(Deadline d) override;
    base::Error SetWriteDeadline(Deadline d) override;
    base::Error Close() override;

    const std::string& localAddr() const { return local_; }
    const std::string& remoteAddr() const { return remote_; }
    // The socket itself, for inspection (options, inheritance).
    sys::Socket nativeSocket() const { return s_; }

private:
    TcpConn(sys::Socket s, std::string local, std::string remote);
    base::Error opError(const char* op, int err) const;
    base::Error timeoutError(const char* op) const;
    Deadline deadline(bool write) const;

    sys::Socket s_;
    std::string local_, remote_;
    std::atomic<bool> closed_{false};
    mutable std::mutex deadlineMu_;
    Deadline readDeadline_, writeDeadline_;
};

}  // namespace vantral::net
