#include "client/dispatch.h"

#include "client/task_manager.h"

#include "base/format.h"
#include "base/log.h"
#include "base/stdio.h"
#include "protocol/message.h"

namespace vantral::client {
namespace {

void say(const std::string& text) { (void)base::writeStd(base::StdStream::out, text); }

void onOnline(clientState& state, const protocol::Message& m) {
    {
        std::lock_guard lk(state.mu);
        state.session = m.SessionID;
        state.mode = "online";
    }
    say(base::format("\nVantral已上线\n\n协助码：%s\n电脑名：%s\n用户：%s\n系统：%s\n\n请发送给技术人员：协助码 %s，电脑名 %s\n",
                     m.AssistCode, m.Hostname, m.Username, m.OS, m.AssistCode, m.Hostname));
}

void onConnected(messageWriter& writer, clientState& state, const protocol::Message& m) {
    state.closeUI();
    state.closeRTC();
    state.closeTerminal();
    {
        std::lock_guard lk(state.mu);
        state.session = m.SessionID;
        state.mode = "session";
        state.iceServers = m.ICEServers;
        state.transport = std::make_shared<clientTransportSwitch>(writer, state.metrics);
        state.pendingInput.clear();
        state.pendingBytes = 0;
        state.pendingCols = 0;
        state.pendingRows = 0;
    }
    say("\n操作员已接入，本机正在建立 WebRTC DataChannel。\n");
}

void onDisconnected(clientState& state, const protocol::Message& m) {
    state.metrics.setMode("online");
    state.closeUI();
    state.closeRTC();
    state.closeTerminal();
    {
        std::lock_guard lk(state.mu);
        state.mode = "online";
        state.transport.reset();
        state.pendingInput.clear();
        state.pendingBytes = 0;
        state.pendingCols = 0;
        state.pendingRows = 0;
    }
    say(state.noStdin ? base::format("\n会话结束：%s\n客户端仍在线等待下一次协助。关闭此程序窗口即可停止。\n", m.Reason)
                      : base::format("\n会话结束：%s\n客户端仍在线等待下一次协助。输入 q 回车可退出。\n", m.Reason));
}

void onRelayStart(messageWriter& writer, clientState& state, const protocol::Message& m) {
    say(base::format("\nWebRTC 未建立，启用 WebSocket 兜底：%s\n", m.Reason));
    std::shared_ptr<clientTransportSwitch> transport = state.transportSnapshot();
    if (!transport) {
        auto fresh = std::make_shared<clientTransportSwitch>(writer, state.metrics);
        std::lock_guard lk(state.mu);
        if (!state.transport) state.transport = fresh;
        transport = state.transport;
    }
    transport->SetWebSocket();
    state.closeRTC();
    {
        std::lock_guard lk(state.mu);
        state.mode = "session";
    }
    say(state.noStdin ? "正在协助中。关闭此程序窗口即可停止。\n" : "正在协助中。输入 d 回车可一键断开。\n");
}

void onOffer(messageWriter& writer, clientState& state, const protocol::Message& m) {
    if (base::Error e = state.handleOffer(m)) {
        say(base::format("\nWebRTC 初始化失败，要求 WebSocket 兜底：%v\n", e));
        protocol::Message failed;
        failed.Type = "rtc_failed";
        failed.SessionID = state.sessionID();
        failed.Reason = e.message();
        (void)writer.WriteJSON(failed);
    }
}

void onTaskStart(messageWriter& writer, clientState& state, const protocol::Message& m) {
    if (state.tasks) {
        if (base::Error e = state.tasks->Start(m)) base::logPrintf("structured task %s rejected: %v", m.TaskID, e);
        return;
    }
    protocol::Message rejected;
    rejected.Type = "task_rejected";
    rejected.TaskID = m.TaskID;
    rejected.Status = "failed";
    rejected.Error = "task manager unavailable";
    (void)writer.WriteJSON(rejected);
}

void onUIRequest(messageWriter& writer, clientState& state, const protocol::Message& m) {
    std::shared_ptr<uiManager> ui;
    {
        std::lock_guard lk(state.mu);
        ui = state.ui;
    }
    base::Error err = ui ? ui->Start(base::Context::background(), m) : base::Error::New("UI manager unavailable");
    if (!err) return;
    protocol::Message reply;
    reply.Type = "ui_error";
    reply.RequestID = m.RequestID;
    reply.Status = "failed";
    reply.Error = err.message();
    (void)writer.WriteJSON(reply);
}

}  // namespace

void handleServerMessage(messageWriter& writer, clientState& state, std::string_view frame) {
    auto decoded = protocol::decodeMessage(frame);
    if (!decoded) {
        say(base::format("\n收到无法解析的服务器消息：%s\n", frame));
        return;
    }
    const protocol::Message& m = *decoded;
    const bool relay = state.metrics.modeSnapshot() == "websocket";
    const std::string& t = m.Type;
    if (t == "server_online") {
        onOnline(state, m);
    } else if (t == "server_connected") {
        onConnected(writer, state, m);
    } else if (t == "server_disconnected") {
        onDisconnected(state, m);
    } else if (t == "server_relay_start") {
        onRelayStart(writer, state, m);
    } else if (t == "server_error") {
        say(base::format("\n服务器提示：%s\n", m.Reason));
    } else if (t == "rtc_offer") {
        if (!relay) onOffer(writer, state, m);
    } else if (t == "rtc_ice_candidate") {
        if (!relay) state.addCandidate(m);
    } else if (t == "rtc_connected") {
        if (!m.Mode.empty() && m.Mode != "websocket") state.metrics.setMode(m.Mode);
    } else if (t == "operator_resize") {
        state.resizeTerminal(m.Cols, m.Rows);
    } else if (t == "task_start") {
        onTaskStart(writer, state, m);
    } else if (t == "task_cancel") {
        if (state.tasks) state.tasks->Cancel(m.TaskID);
    } else if (t == "ui_request") {
        onUIRequest(writer, state, m);
    } else if (t == "ui_cancel") {
        std::shared_ptr<uiManager> ui;
        {
            std::lock_guard lk(state.mu);
            ui = state.ui;
        }
        if (ui) ui->Cancel(m.RequestID);
    } else if (t == "metric_pong") {
        state.metrics.handlePong(writer, m);
    } else if (t == "metric_report") {
        if (m.Role == "operator") state.metrics.setPeerServerRTT(m.ServerRTT);
    }
}

}  // namespace vantral::client
