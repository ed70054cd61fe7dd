// Name lookups with GetAddrInfoExW in its overlapped form: the system's
// resolver signals an event when the answer is in, and the caller waits for
// that event until the deadline. At the deadline the lookup is cancelled
// (GetAddrInfoExCancel); the completion still comes and writes into the
// request, so the request is kept until its event is signalled and freed by
// a later lookup. Wine cannot cancel: there the lookup finishes in its thread
// pool by the resolver's own time-outs.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/sys_error.h"
#include "base/utf.h"
#include "net/lookup.h"

// In ws2_32 since Windows 8; mingw-w64's ws2tcpip.h does not declare them.
extern "C" {
WINSOCK_API_LINKAGE int WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
WINSOCK_API_LINKAGE int WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}

namespace vantral::net::sys {
namespace {

struct Request {
    std::wstring host, port;
    ADDRINFOEXW hints{};
    OVERLAPPED ov{};
    ADDRINFOEXW* result = nullptr;
    HANDLE cancel = nullptr;

    ~Request() {
        if (result != nullptr) FreeAddrInfoExW(result);
        if (ov.hEvent != nullptr) CloseHandle(ov.hEvent);
    }
    bool done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
};

// Requests given up on whose completion has not come yet. Never destroyed:
// a completion may still write into them while the process exits.
std::mutex& abandonedMu() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::vector<Request*>& abandoned() {
    static auto* list = new std::vector<Request*>;
    return *list;
}

// Frees the abandoned requests whose completion came.
std::size_t sweep() {
    std::lock_guard lk(abandonedMu());
    auto& list = abandoned();
    std::erase_if(list, [](Request* r) {
        if (!r->done()) return false;
        delete r;
        return true;
    });
    return list.size();
}

void giveUp(std::unique_ptr<Request> r) {
    if (r->done()) return;
    if (r->cancel != nullptr) (void)GetAddrInfoExCancel(&r->cancel);
    std::lock_guard lk(abandonedMu());
    abandoned().push_back(r.release());
}

DWORD msUntil(const Deadline& deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count() + 1;
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 1000000));
}

base::Error lookupError(int code) { return base::Error::New(base::winErrorText(static_cast<std::uint32_t>(code))); }

}  // namespace

std::size_t abandonedLookups() { return sweep(); }

base::Result<std::vector<SockAddr>> lookupName(const std::string& host, const std::string& port, Deadline deadline) {
    sweep();
    auto req = std::make_unique<Request>();
    req->host = base::widen(host);
    req->port = base::widen(port);
    req->hints.ai_family = AF_UNSPEC;
    req->hints.ai_socktype = SOCK_STREAM;
    req->hints.ai_protocol = IPPROTO_TCP;
    req->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (req->ov.hEvent == nullptr) return base::fail(base::winError("CreateEvent", GetLastError()));
    int rc = GetAddrInfoExW(req->host.c_str(), req->port.c_str(), NS_ALL, nullptr, &req->hints, &req->result, nullptr,
                            &req->ov, nullptr, &req->cancel);
    if (rc == WSA_IO_PENDING) {
        for (;;) {
            if (deadline && Clock::now() >= *deadline) {
                giveUp(std::move(req));
                return base::fail(base::Error::TaggedNew(kTimeoutTag, "i/o timeout"));
            }
            if (req->done()) break;
            (void)WaitForSingleObject(req->ov.hEvent, msUntil(deadline));
        }
        rc = GetAddrInfoExOverlappedResult(&req->ov);
    }
    if (rc != NO_ERROR) return base::fail(lookupError(rc));
    std::vector<SockAddr> out;
    // mingw-w64 declares ai_next as a pointer to a misspelt struct (addrinfoexW).
    for (const ADDRINFOEXW* ai = req->result; ai != nullptr; ai = reinterpret_cast<const ADDRINFOEXW*>(ai->ai_next)) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(SockAddr::bytes)) continue;
        SockAddr& a = out.emplace_back();
        std::memcpy(a.bytes, ai->ai_addr, ai->ai_addrlen);
        a.len = static_cast<std::uint32_t>(ai->ai_addrlen);
    }
    return out;
}

}  // namespace vantral::net::sys
