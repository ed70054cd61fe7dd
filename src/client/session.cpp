#include "client/session.h"

#include <thread>
#include <vector>

#include "base/format.h"
#include "base/guard.h"
#include "base/host.h"
#include "base/log.h"
#include "base/stdio.h"
#include "client/client_state.h"
#include "client/dispatch.h"
#include "client/metrics.h"
#include "client/server_link.h"
#include "client/suspend_watch.h"
#include "client/task_manager.h"
#include "client/user_control.h"
#include "client/version.h"
#include "protocol/mux.h"

namespace vantral::client {

const base::ErrorTag kPreRegistrationTag{"before registration"};

const base::Error& errInternalRecovered() {
    static const base::Error e = base::Error::New("internal error recovered");
    return e;
}

namespace {

base::Error pre(base::Error e) { return base::Error::Tagged(kPreRegistrationTag, std::move(e)); }

protocol::Message registration(const clientOptions& opts, const std::string& host) {
    protocol::Message m;
    m.Type = "client_register";
    m.DeviceID = opts.deviceID;
    m.ClientVersion = clientVersion;
    m.ClientSource = clientSource;
    m.ClientRunID = opts.clientRunID;
    m.ReconnectReason = opts.reconnectReason;
    m.Hostname = host;
    m.Username = currentUsername();
    m.OS = base::osName();
    m.Capabilities = {"task-v1", "screen-v1", "input-v1", "mux-v1", "ui-cancel-v1"};
    return m;
}

// Everything after registration: background threads, the hint lines and
// the read loop. Returns the session's end.
base::Error serve(const clientOptions& opts, safeWS& ws, clientState& state, metricsState& metrics,
                  suspendWatch& watch, const base::Signal& done, std::vector<std::jthread>& threads) {
    if (opts.userInput) {
        threads.emplace_back([&, queue = opts.userInput] {
            base::guardPanic("键盘控制", [&] { userControlLoop(ws, state, *queue, done); }, [&] { (void)ws.Close(); });
        });
    }
    threads.emplace_back([&] {
        base::guardPanic(
            "心跳", [&] { startMetricPingerWithInterval(ws, metrics, done, kHeartbeatInterval, &watch); },
            [&] { (void)ws.Close(); });
    });
    if (!opts.quiet) {
        threads.emplace_back([&] { base::guardPanic("指标输出", [&] { printMetrics(metrics, done); }); });
    }
    (void)base::writeStd(base::StdStream::out,
                         std::string("已连接Vantral服务器，正在登记本机身份。\n") +
                             (opts.noStdin ? "常驻模式已开启。关闭此程序窗口即可停止。\n"
                                           : "在线时输入 q 回车退出；协助中输入 d 回车断开。\n"));

    for (;;) {
        auto frame = ws.conn().ReadMessage();
        if (!frame) {
            state.closeUI();
            state.closeRTC();
            state.closeTerminal();
            if (state.stopWasRequested()) return {};
            if (watch.wasSuspended(unixNanoNow())) return base::Errorf("%w: %v", errSleep(), frame.error());
            return base::Errorf("server connection closed: %w", frame.error());
        }
        if (base::Error e = ws.RefreshReadDeadline(kReadWatchdog)) {
            state.closeUI();
            state.closeRTC();
            state.closeTerminal();
            return base::Errorf("refresh connection watchdog: %w", e);
        }
        auto& [kind, data] = *frame;
        if (kind == net::WebSocket::text) {
            handleServerMessage(ws, state, data);
            continue;
        }
        auto transport = state.transportSnapshot();
        if (!transport || transport->Mode() != "websocket") continue;
        auto mux = protocol::DecodeMuxFrame(data);
        if (mux && mux->Kind == protocol::StreamTerminal) state.writeTerminal(mux->Payload);
    }
}

base::Error runConnection(const clientOptions& opts) {
    auto url = normalizeWS(opts.serverURL, opts.allowInsecure);
    if (!url) return pre(base::Errorf("server url: %w", url.error()));
    auto conn = dial(*url, opts.caFile, opts.deviceKey);
    if (!conn) return pre(base::Errorf("connect server: %w", conn.error()));
    safeWS ws(std::move(*conn));
    if (base::Error e = ws.RefreshReadDeadline(kReadWatchdog)) {
        (void)ws.Close();
        return pre(base::Errorf("set connection watchdog: %w", e));
    }
    ws.conn().SetPongHandler([&ws](std::string_view) { (void)ws.RefreshReadDeadline(kReadWatchdog); });

    std::shared_ptr<taskManager> tasks;
    auto made = taskManager::newTaskManager(opts.taskDataDir, opts.deviceID,
                                            [&ws](const protocol::Message& m) { return ws.WriteJSON(m); });
    if (made) tasks = *made;
    else base::logPrintf("结构化任务账本不可用，本次连接只提供终端和屏幕协助：%v", made.error());

    base::Signal done;
    suspendWatch watch(unixNanoNow());
    metricsState metrics("client", "online");
    clientState state(opts.shell, ws, metrics, opts.noStdin);
    state.tasks = tasks;
    std::vector<std::jthread> threads;

    // Every way out: raise done, close the connection, close the task
    // manager, then wait for the connection's threads.
    struct Teardown {
        base::Signal& done;
        safeWS& ws;
        std::shared_ptr<taskManager>& tasks;
        std::vector<std::jthread>& threads;
        ~Teardown() {
            done.raise();
            (void)ws.Close();
            if (tasks) tasks->Close();
            threads.clear();  // joins
        }
    } teardown{done, ws, tasks, threads};

    auto host = base::hostname();
    if (!host) return pre(base::Errorf("read hostname: %w", host.error()));
    if (base::Error e = ws.WriteJSON(registration(opts, *host))) return pre(base::Errorf("register client: %w", e));
    return serve(opts, ws, state, metrics, watch, done, threads);
}

}  // namespace

base::Error runClient(const clientOptions& opts) {
    try {
        return runConnection(opts);
    } catch (...) {
        const std::string what = base::currentExceptionText();
        base::logPrintf("内部错误已恢复（连接主循环）：%v\n%s", what, base::stackTrace());
        return base::Errorf("%w: %v", errInternalRecovered(), what);
    }
}

}  // namespace vantral::client
