/*
 * Resolves host:port into socket addresses for TCP. Text that parseIP accepts is handed to
 * getaddrinfo with AI_NUMERICHOST, so it neither queries the resolver nor waits on the deadline.
 * Any other text goes to the platform's sys::lookupName. The numeric path copies each returned
 * address into a SockAddr.
 */
#include "net/lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "base/sys_error.h"
#include "net/ip.h"

namespace vantral::net {
namespace {

// Guarantees that any address the system can return fits SockAddr's buffer.
static_assert(sizeof(sockaddr_storage) <= sizeof(SockAddr::bytes));

// Reads an address literal with the system's parser (no resolver involved).
base::Result<std::vector<SockAddr>> numericLookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); r != 0) {
#ifdef _WIN32
        // On Windows getaddrinfo returns a Winsock error code, hence winErrorText rather than
        // gai_strerror.
        return base::fail(base::Error::New(base::winErrorText(static_cast<std::uint32_t>(r))));
#else
        return base::fail(base::Error::New(gai_strerror(r)));
#endif
    }
    std::vector<SockAddr> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // An entry longer than the buffer is skipped rather than truncated.
        if (ai->ai_addrlen > sizeof(SockAddr::bytes)) continue;
        SockAddr& a = out.emplace_back();
        std::memcpy(a.bytes, ai->ai_addr, ai->ai_addrlen);
        a.len = static_cast<std::uint32_t>(ai->ai_addrlen);
    }
    freeaddrinfo(list);
    return out;
}

}  // namespace

base::Result<std::vector<SockAddr>> lookupTCP(const std::string& host, const std::string& port, Deadline deadline) {
    // parseIP's strict rules decide the path, so "127.1" or "0127.0.0.1" go to the name lookup,
    // not the numeric parser.
    if (parseIP(host)) return numericLookup(host, port);
    return sys::lookupName(host, port, deadline);
}

}  // namespace vantral::net
