/*
 * Lists the unicast addresses of adapters whose operational status is up through
 * GetAdaptersAddresses, in the same 16-byte form as on POSIX, with IPv4 mapped after ff ff.
 * Anycast, multicast and DNS-server lists are not asked for.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "base/sys_error.h"
#include "webrtc/interfaces.h"

namespace vantral::webrtc {

base::Result<std::vector<interfaceAddress>> listInterfaceAddresses() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The buffer starts at 16 KiB; on ERROR_BUFFER_OVERFLOW the call writes the size it needs into
    // size, so the next try resizes to it, with four tries at most.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // Any other failure, or an overflow still there after the fourth try, is returned as an error.
    if (rc != NO_ERROR) return base::fail(base::winError("GetAdaptersAddresses", rc));
    std::vector<interfaceAddress> out;
    for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
        if (ad->OperStatus != IfOperStatusUp) continue;
        for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            interfaceAddress a;
            if (sa->sa_family == AF_INET) {
                a.ip.v4 = true;
                a.ip.bytes[10] = a.ip.bytes[11] = 0xff;
                std::memcpy(a.ip.bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
            } else if (sa->sa_family == AF_INET6) {
                std::memcpy(a.ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
            } else {
                continue;
            }
            // Loopback is the adapter's type or the address itself.
            a.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a.ip.isLoopback();
            out.push_back(a);
        }
    }
    return out;
}

}  // namespace vantral::webrtc
