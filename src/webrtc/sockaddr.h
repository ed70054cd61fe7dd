// Transport addresses to and from the system's socket addresses
// (sockaddr_in / sockaddr_in6), for the POSIX and the Windows UDP sockets.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "webrtc/address.h"

namespace vantral::webrtc {

// Fills `ss`; returns the length of the address written.
int toSockaddr(const transportAddress& a, sockaddr_storage& ss);
// False for a family other than IPv4 and IPv6.
bool fromSockaddr(const sockaddr_storage& ss, transportAddress& a);

}  // namespace vantral::webrtc
