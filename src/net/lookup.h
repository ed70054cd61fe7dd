// Name lookups for TCP dials, bounded by the dial's deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace vantral::net {

// One socket address as the system stores it (a sockaddr_in or sockaddr_in6).
struct SockAddr {
    alignas(8) unsigned char bytes[128]{};
    std::uint32_t len = 0;
};

// The addresses of host:port for TCP, in the system's order. An address
// literal (see parseIP) is read without the resolver. A name lookup still
// unanswered at `deadline` fails with "i/o timeout" (tagged kTimeoutTag) and
// is cancelled where the system allows it; otherwise it finishes in the
// system's resolver on its own and its answer is dropped. No thread of ours
// outlives the call. Errors carry no context: the dial adds it.
base::Result<std::vector<SockAddr>> lookupTCP(const std::string& host, const std::string& port, Deadline deadline);

namespace sys {
// The platform's asynchronous name lookup (lookup_posix.cpp, lookup_win.cpp).
base::Result<std::vector<SockAddr>> lookupName(const std::string& host, const std::string& port, Deadline deadline);
// Lookups given up at their deadline whose answer has not arrived yet.
std::size_t abandonedLookups();
}  // namespace sys

}  // namespace vantral::net
