/*
 * Lists the addresses of interfaces that are up through getifaddrs, keeping only IPv4 and IPv6
 * ones, each stored as 16 bytes with IPv4 in the IPv4-mapped layout.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "webrtc/interfaces.h"

namespace vantral::webrtc {

base::Result<std::vector<interfaceAddress>> listInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::fail(base::sysError("getifaddrs", errno));
    std::vector<interfaceAddress> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Entries with no address and interfaces that are down are skipped.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        interfaceAddress a;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            a.ip.v4 = true;
            a.ip.bytes[10] = a.ip.bytes[11] = 0xff;
            std::memcpy(a.ip.bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            std::memcpy(a.ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        // Loopback comes from the interface flag or from the address itself.
        a.loopback = a.loopback || a.ip.isLoopback();
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace vantral::webrtc
