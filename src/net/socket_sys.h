// The operating system's sockets, reduced to what the TCP connection needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace vantral::net::sys {

#ifdef _WIN32
using Socket = std::uintptr_t;
inline constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);
#else
using Socket = int;
inline constexpr Socket kInvalidSocket = -1;
#endif

// Prepares the socket library once per process.
base::Error startup();
int lastError();
bool wouldBlock(int err);
bool interrupted(int err);
// The system's text for the error alone (the code stays in the error).
base::Error bareError(int err);
void closeSocket(Socket s);
// A non-blocking TCP socket of the address family that child processes do not
// inherit: created close-on-exec on Linux and without handle inheritance on
// Windows, so a shell the client starts never holds the connection.
base::Result<Socket> openTcpSocket(int family);
// Turns on keep-alive probes after `idle` without traffic, repeated every
// `idle` (SO_KEEPALIVE with TCP_KEEPIDLE/TCP_KEEPINTVL; SIO_KEEPALIVE_VALS on
// Windows, whose headers lack per-socket option names).
base::Error setKeepAlive(Socket s, std::chrono::seconds idle);
// Wakes every thread waiting on the socket (both directions).
void shutdownBoth(Socket s);

enum class Ready { yes, timeout, failed };
// Waits until the socket can be read (or written) or the deadline passes.
Ready waitReady(Socket s, bool forWrite, const Deadline& deadline, int* err);
// Waits for a non-blocking connect to finish; 0 or the connect error.
Ready waitConnected(Socket s, const Deadline& deadline, int* err);

std::int64_t recvSome(Socket s, char* buf, std::size_t n);
std::int64_t sendSome(Socket s, const char* buf, std::size_t n);

}  // namespace vantral::net::sys
