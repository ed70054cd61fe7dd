// The thread frame shared by the platform idle-sleep requests: `hold` runs
// on a dedicated thread, makes the request, reports the outcome through
// `report`, then (on success) waits for the stop signal and withdraws the
// request.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/guard.h"
#include "base/signal.h"
#include "client/app/idle_sleep.h"

namespace vantral::client {

// `acquire` makes the request (an error ends the thread); `withdraw` undoes it.
inline base::Result<stopFunc> runIdleSleepThread(std::function<base::Error()> acquire,
                                                 std::function<void()> withdraw) {
    auto reported = std::make_shared<std::promise<base::Error>>();
    std::future<base::Error> outcome = reported->get_future();
    base::Signal stop;
    std::thread([=] {
        bool told = false;
        base::guardPanic("防休眠", [&] {
            base::Error err = acquire();
            told = true;
            reported->set_value(err);
            if (err) return;
            stop.wait();
            withdraw();
        });
        if (!told) reported->set_value(base::Error::New("idle-sleep request failed"));
    }).detach();  // ends soon after the stop signal; nothing waits for it
    if (base::Error err = outcome.get()) return base::fail(err);
    return stopFunc([stop] { stop.raise(); });
}

}  // namespace vantral::client
