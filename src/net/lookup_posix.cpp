// Name lookups with glibc's getaddrinfo_a: the request runs in the C
// library's own worker, the caller waits for it with gai_suspend until the
// deadline. At the deadline a request still queued is cancelled; one the
// resolver is already working on cannot be (gai_cancel says EAI_NOTCANCELED),
// so it is left to end by the resolver's own time-outs and freed by a later
// lookup once its answer is in.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/lookup.h"

namespace vantral::net::sys {
namespace {

struct Request {
    std::string host, port;
    addrinfo hints{};
    gaicb cb{};

    Request(const std::string& h, const std::string& p) : host(h), port(p) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        cb.ar_name = host.c_str();
        cb.ar_service = port.c_str();
        cb.ar_request = &hints;
    }
    ~Request() {
        if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
    }
    bool done() { return gai_error(&cb) != EAI_INPROGRESS; }
};

// Requests given up on while the C library still works on them. Never
// destroyed: a worker may still write into them while the process exits.
std::mutex& abandonedMu() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::vector<Request*>& abandoned() {
    static auto* list = new std::vector<Request*>;
    return *list;
}

// True when the C library is done with the request, so it may be freed:
// gai_cancel takes the library's request lock, and a request no longer in
// its list (EAI_ALLDONE) or taken out of it (EAI_CANCELED) is not touched
// again. A request whose worker is still busy gives EAI_NOTCANCELED.
bool released(Request* r) { return gai_cancel(&r->cb) != EAI_NOTCANCELED; }

// Frees the abandoned requests that have finished.
std::size_t sweep() {
    std::lock_guard lk(abandonedMu());
    auto& list = abandoned();
    std::erase_if(list, [](Request* r) {
        if (!released(r)) return false;
        delete r;
        return true;
    });
    return list.size();
}

void giveUp(std::unique_ptr<Request> r) {
    if (released(r.get())) return;
    std::lock_guard lk(abandonedMu());
    abandoned().push_back(r.release());
}

timespec untilDeadline(const Deadline& deadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
    if (left < 0) left = 0;
    return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

base::Error timeoutError() { return base::Error::TaggedNew(kTimeoutTag, "i/o timeout"); }

}  // namespace

std::size_t abandonedLookups() { return sweep(); }

base::Result<std::vector<SockAddr>> lookupName(const std::string& host, const std::string& port, Deadline deadline) {
    sweep();
    auto req = std::make_unique<Request>(host, port);
    gaicb* list[1] = {&req->cb};
    if (const int r = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); r != 0) return base::fail(base::Error::New(gai_strerror(r)));
    const gaicb* waitList[1] = {&req->cb};
    for (;;) {
        if (deadline && Clock::now() >= *deadline) {
            giveUp(std::move(req));
            return base::fail(timeoutError());
        }
        if (req->done()) break;
        timespec left{};
        if (deadline) left = untilDeadline(deadline);
        // 0, EAI_AGAIN (time-out), EAI_INTR (a signal): the loop looks again.
        (void)gai_suspend(waitList, 1, deadline ? &left : nullptr);
    }
    if (const int r = gai_error(&req->cb); r != 0) return base::fail(base::Error::New(gai_strerror(r)));
    std::vector<SockAddr> out;
    for (const addrinfo* ai = req->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(SockAddr::bytes)) continue;
        SockAddr& a = out.emplace_back();
        std::memcpy(a.bytes, ai->ai_addr, ai->ai_addrlen);
        a.len = static_cast<std::uint32_t>(ai->ai_addrlen);
    }
    return out;
}

}  // namespace vantral::net::sys
