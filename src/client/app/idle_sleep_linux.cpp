// systemd-logind's "idle:sleep" inhibitor: the lock holds while the file
// descriptor that Inhibit returns stays open.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "client/app/idle_sleep_common.h"

namespace vantral::client {
namespace {

base::Error busError(const char* what, int r, const sd_bus_error* e) {
    if (e && sd_bus_error_is_set(e)) return base::Errorf("%s: %s", what, e->message ? e->message : e->name);
    return base::Errorf("%s: %s", what, std::strerror(-r));
}

}  // namespace

base::Result<stopFunc> preventIdleSleep() {
    auto fd = std::make_shared<int>(-1);
    return runIdleSleepThread(
        [fd]() -> base::Error {
            sd_bus* bus = nullptr;
            int r = sd_bus_open_system(&bus);
            if (r < 0) return busError("connect to the system bus", r, nullptr);
            sd_bus_error err = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss", "idle:sleep",
                                   "Vantral", "远程协助客户端运行中", "block");
            base::Error result;
            if (r < 0) {
                result = busError("logind Inhibit", r, &err);
            } else {
                int held = -1;
                r = sd_bus_message_read(reply, "h", &held);
                if (r < 0) result = busError("logind Inhibit reply", r, nullptr);
                else if ((*fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3)) < 0) result = base::Errorf("dup inhibitor: %s", std::strerror(errno));
            }
            sd_bus_error_free(&err);
            sd_bus_message_unref(reply);
            sd_bus_flush_close_unref(bus);
            return result;
        },
        [fd] {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        });
}

}  // namespace vantral::client
