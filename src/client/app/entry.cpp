#include "client/app/entry.h"

#include <chrono>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/stdio.h"
#include "client/console/console.h"
#include "client/app/idle_sleep.h"
#include "client/console/log_file.h"
#include "client/app/options.h"
#include "client/app/reconnect.h"
#include "client/session/session.h"
#include "client/app/single_instance.h"
#include "client/console/user_input.h"
#include "client/session/version.h"
#include "deviceid/deviceid.h"

namespace vantral::client {
namespace {

// At exit: a real stream that takes nothing for a second is given up; late
// console threads are waited for up to ten.
constexpr std::chrono::seconds kFlushStuck{1};
constexpr std::chrono::seconds kFlushLimit{10};

// The reconnect loop returns only after a local stop; a single session
// returns its error.
base::Error runSessions(const clientOptions& opts) {
    if (opts.reconnect) {
        runForever(opts);
        return {};
    }
    return runClient(opts);
}

}  // namespace

int clientMain(const std::vector<std::string>& args) {
    // 1. "--version", only as the sole argument; nothing else happens.
    if (args.size() == 2 && args[1] == "--version") {
        (void)base::writeStd(base::StdStream::out, base::format("%s source=%s\n", clientVersion, clientSource));
        return 0;
    }

    base::tuneAllocatorForLongRuns();

    // 2. Agent mode, options.
    const std::string program = args.empty() ? "vantral-client" : args[0];
    const bool agent = defaultAgentMode(program);
    OptionSet set;
    parsedOptions parsed;
    defineOptions(set, parsed, agent);
    const auto result = set.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (result.outcome == OptionSet::Outcome::help) {
        (void)base::writeStd(base::StdStream::err, set.usage(program));
        return 0;
    }
    if (result.outcome == OptionSet::Outcome::error) {
        (void)base::writeStd(base::StdStream::err, result.complaint + "\n" + set.usage(program));
        return 2;
    }

    // 3. Non-blocking console; from here on every exit flushes it.
    const consoleRedirect console = installNonBlockingConsole();
    auto fatal = [&](const std::string& message) {
        base::logLine(message);
        console.Flush(kFlushStuck, kFlushLimit);
        return 1;
    };

    // 4. Device id.
    auto deviceID = deviceid::LoadOrCreate(parsed.deviceIDFile);
    if (!deviceID) return fatal(base::format("load device id: %v", deviceID.error()));

    // 5. Run id.
    auto runID = newClientRunID();
    if (!runID) return fatal(base::format("create client run id: %v", runID.error()));

    // 6. The options record.
    clientOptions opts = parsed.client;
    opts.deviceID = *deviceID;
    opts.clientRunID = *runID;

    // 7. Trusted-device key.
    if (!parsed.deviceKeyFile.empty()) {
        auto key = readDeviceKey(parsed.deviceKeyFile);
        if (!key) return fatal(key.error().message());
        opts.deviceKey = *key;
    }

    // 8. Log file (rotated before the single-instance check, so a refused
    // second instance still leaves its line in the shared file).
    if (base::Error e = setupLogFile(opts.logFile)) base::logPrintf("open log file: %v", e);

    // 9. Single instance.
    std::unique_ptr<singleInstanceLock> instance;
    if (opts.singleInstance) {
        auto lock = acquireSingleInstance(kSingleInstanceName);
        if (lock) {
            instance = std::move(*lock);
        } else if (lock.error().is(errAlreadyRunning())) {
            base::logLine("Vantral已在运行，本次重复启动已退出。");
            console.Flush(kFlushStuck, kFlushLimit);
            return 0;
        } else {
            base::logPrintf("无法检查是否已在运行：%v", lock.error());
        }
    }

    // 10. Idle-sleep request.
    stopFunc stopIdleSleep;
    if (!parsed.allowSleep) {
        auto stop = preventIdleSleep();
        if (stop) stopIdleSleep = std::move(*stop);
        else base::logPrintf("无法阻止电脑自动休眠，休眠期间Vantral会断开：%v", stop.error());
    }

    // 11. Keyboard lines. The reader lives as long as standard input.
    if (!opts.noStdin) {
        opts.userInput = std::make_shared<LineQueue>(kUserInputQueueLines);
        std::thread([queue = opts.userInput] {
            base::guardPanic("键盘输入", [&] { readUserInput(*queue); }, [&] { queue->close(); });
        }).detach();
    }

    // 12. The session(s).
    if (base::Error e = runSessions(opts)) return fatal(base::format("client stopped: %v", e));

    // Ordered shutdown after a normal return.
    if (stopIdleSleep) stopIdleSleep();
    if (instance) instance->Release();
    console.Flush(kFlushStuck, kFlushLimit);
    return 0;
}

}  // namespace vantral::client
