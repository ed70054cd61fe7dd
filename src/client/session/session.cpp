#include "client/session/session.h"

#include <thread>
#include <vector>

#include "base/format.h"
#include "base/guard.h"
#include "base/host.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/scope_exit.h"
#include "base/stdio.h"
#include "base/thread_set.h"
#include "client/session/client_state.h"
#include "client/session/dispatch.h"
#include "client/session/metrics.h"
#include "client/session/read_watch.h"
#include "client/session/server_link.h"
#include "client/session/suspend_watch.h"
#include "client/tasks/task_manager.h"
#include "client/ui/ui_manager.h"
#include "client/session/user_control.h"
#include "client/ports/ports.h"
#include "client/session/registration.h"
#include "protocol/mux.h"
#include "tlsutil/tlsutil.h"

namespace vantral::client {

const base::ErrorTag kPreRegistrationTag{"before registration"};

const base::Error& errInternalRecovered() {
    static const base::Error e = base::Error::New("internal error recovered");
    return e;
}

namespace {

base::Duration readWatchdog(const clientOptions& opts) {
    return opts.readWatchdog > base::Duration::zero() ? opts.readWatchdog : base::Duration(kReadWatchdog);
}

base::Error pre(base::Error e) { return base::Error::Tagged(kPreRegistrationTag, std::move(e)); }

// Each assistance session's screen manager: the device id the server named
// the session's device with (its own naming, not necessarily the id this
// client registered), a fresh desktop and the session's transport switch.
// Its workers run in the connection's screen thread set.
uiFactoryFunc screenFactory(const clientOptions& opts, std::shared_ptr<base::ThreadSet> workers) {
    return [&opts, workers](const std::string& deviceID,
                            std::shared_ptr<uiSender> sender) -> std::shared_ptr<uiManager> {
        std::unique_ptr<desktop::Backend> backend = opts.desktopFactory ? opts.desktopFactory() : desktop::New();
        return std::make_shared<uiRequestManager>(deviceID, std::move(backend), std::move(sender), workers);
    };
}

// How long the teardown waits for a screen worker still inside a desktop
// call (a cancelled text stops between characters; a desktop that no longer
// answers is let go, so a reconnect or a local stop never hangs on it).
constexpr std::chrono::seconds kScreenWorkerGrace{5};

// One connection's objects and the threads that use them. Destroying it is
// the connection's ordered teardown, on every way out of the session
// (including a fault caught above it): raise done, close the connection,
// close the screen manager, the peer and the terminal, close the task
// manager, then wait for every thread the connection started (for screen
// workers, at most kScreenWorkerGrace). The writer
// and the link figures are shared with the features, so a thread that is
// still inside a send when its feature's close gave up waiting finds a
// closed writer, never freed memory.
class connection {
public:
    // `roots` is the client's CA file as the dial loaded it: the certificates
    // of `turns:` servers are checked against it too.
    connection(const clientOptions& opts, std::shared_ptr<safeWS> ws, std::shared_ptr<taskManager> tasks,
               std::shared_ptr<const tlsutil::CertPool> roots)
        : opts_(opts),
          ws_(std::move(ws)),
          metrics_(std::make_shared<metricsState>("client", linkMode::online)),
          watch_(unixNanoNow()),
          screenWorkers_(std::make_shared<base::ThreadSet>()),
          state_(opts.shell, ws_, metrics_, opts.noStdin, opts.terminalFactory, screenFactory(opts, screenWorkers_),
                 opts.rtcStack ? opts.rtcStack : defaultRTCStack(std::move(roots))) {
        state_.setTasks(std::move(tasks));
    }

    ~connection() {
        done_.raise();
        (void)ws_->Close();
        state_.closeFeatures();
        if (auto tasks = state_.tasksSnapshot()) tasks->Close();
        threads_.clear();  // joins
        if (std::size_t left = screenWorkers_->waitFor(kScreenWorkerGrace)) {
            base::logPrintf("screen worker still inside a desktop call after %s; left behind (%d)",
                            base::durationText(kScreenWorkerGrace), left);
        }
    }

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Everything after registration: background threads, the hint lines and
    // the read loop. Returns the session's end.
    base::Error serve();

private:
    const clientOptions& opts_;
    const std::shared_ptr<safeWS> ws_;
    const std::shared_ptr<metricsState> metrics_;
    suspendWatch watch_;
    readWatch reads_;
    base::Signal done_;
    const std::shared_ptr<base::ThreadSet> screenWorkers_;  // the screen managers' request workers
    clientState state_;
    std::vector<std::jthread> threads_;  // every thread that can send; joined last
};

base::Error connection::serve() {
    if (opts_.userInput) {
        threads_.emplace_back([this, queue = opts_.userInput] {
            base::guardPanic("键盘控制", [&] { userControlLoop(state_, *queue, done_); }, [&] { (void)ws_->Close(); });
        });
    }
    threads_.emplace_back([this] {
        base::guardPanic(
            "心跳", [&] { startMetricPingerWithInterval(*ws_, *metrics_, done_, kHeartbeatInterval, &watch_); },
            [&] { (void)ws_->Close(); });
    });
    threads_.emplace_back([this] {
        base::guardPanic("连接看门狗", [&] {
            reads_.run(done_, readWatchdog(opts_), [this] { return ws_->readDeadline(); }, [this] { (void)ws_->Close(); });
        });
    });
    if (!opts_.quiet) {
        threads_.emplace_back([this] { base::guardPanic("指标输出", [&] { printMetrics(*metrics_, done_); }); });
    }
    (void)base::writeStd(base::StdStream::out,
                         std::string("已连接Vantral服务器，正在登记本机身份。\n") +
                             (opts_.noStdin ? "常驻模式已开启。关闭此程序窗口即可停止。\n"
                                            : "在线时输入 q 回车退出；协助中输入 d 回车断开。\n"));

    for (;;) {
        auto frame = ws_->conn().ReadMessage();
        if (!frame) {
            state_.closeFeatures();
            if (state_.stopWasRequested()) return {};
            if (watch_.wasSuspended(unixNanoNow())) return base::Errorf("%w: %v", errSleep(), frame.error());
            if (base::Error e = reads_.error()) return base::Errorf("server connection closed: %w", e);
            return base::Errorf("server connection closed: %w", frame.error());
        }
        if (base::Error e = ws_->RefreshReadDeadline(readWatchdog(opts_))) {
            state_.closeFeatures();
            return base::Errorf("refresh connection watchdog: %w", e);
        }
        auto& [kind, data] = *frame;
        reads_.enter(data, kind != net::WebSocket::text);
        base::ScopeExit back([this] { reads_.leave(); });
        if (kind == net::WebSocket::text) {
            handleServerMessage(state_, data);
            continue;
        }
        auto transport = state_.transportSnapshot();
        if (!transport || transport->Mode() != linkMode::websocket) continue;
        auto mux = protocol::DecodeMuxFrame(data);
        if (mux && mux->Kind == protocol::StreamTerminal) state_.terminal.writeTerminal(mux->Payload);
    }
}

base::Error runConnection(const clientOptions& opts) {
    auto url = normalizeWS(opts.serverURL, opts.allowInsecure);
    if (!url) return pre(base::Errorf("server url: %w", url.error()));
    auto roots = tlsutil::LoadRootCAs(opts.caFile);
    if (!roots) return pre(base::Errorf("connect server: load CA file: %w", roots.error()));
    auto conn = dial(*url, *roots, opts.deviceKey);
    if (!conn) return pre(base::Errorf("connect server: %w", conn.error()));
    auto ws = std::make_shared<safeWS>(std::move(*conn));
    const base::Duration watchdog = readWatchdog(opts);
    if (base::Error e = ws->RefreshReadDeadline(watchdog)) {
        (void)ws->Close();
        return pre(base::Errorf("set connection watchdog: %w", e));
    }
    // The handler lives in the connection the writer owns; a weak reference
    // keeps the two from owning each other.
    ws->conn().SetPongHandler([weak = std::weak_ptr<safeWS>(ws), watchdog](std::string_view) {
        if (auto w = weak.lock()) (void)w->RefreshReadDeadline(watchdog);
    });

    std::shared_ptr<taskManager> tasks;
    auto made = taskManager::newTaskManager(opts.taskDataDir, opts.deviceID,
                                            [ws](const protocol::Message& m) { return ws->WriteJSON(m); });
    if (made) tasks = *made;
    else base::logPrintf("结构化任务账本不可用，本次连接只提供终端和屏幕协助：%v", made.error());

    connection c(opts, ws, std::move(tasks), *roots);
    auto host = base::hostname();
    if (!host) return pre(base::Errorf("read hostname: %w", host.error()));
    if (base::Error e = ws->WriteJSON(registration(opts, *host))) return pre(base::Errorf("register client: %w", e));
    return c.serve();
}

}  // namespace

base::Error runClient(const clientOptions& opts) {
    try {
        base::Error err = runConnection(opts);
        base::releaseFreeMemory();  // the connection's objects are gone
        return err;
    } catch (...) {
        const std::string what = base::currentExceptionText();
        base::logPrintf("内部错误已恢复（连接主循环）：%v\n%s", what, base::stackTrace());
        return base::Errorf("%w: %v", errInternalRecovered(), what);
    }
}

}  // namespace vantral::client
