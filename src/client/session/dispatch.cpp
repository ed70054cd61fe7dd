/*
 * Decodes each text frame from the server and hands it, by its type, to one handler acting on the
 * shared clientState. Session life-cycle messages go through the state's methods, signalling
 * messages reach the peer connection, and task, screen and metric messages reach their managers.
 * Handlers print to standard output and write refusals back over state.ws, ignoring the write's
 * own error. A frame that does not decode is echoed to the user; a frame whose type has no handler
 * is dropped without a word.
 */
#include "client/session/dispatch.h"

#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/stdio.h"
#include "client/tasks/task_manager.h"
#include "protocol/message.h"
#include "protocol/message_types.h"

namespace vantral::client {
namespace {

namespace msg = protocol;

void say(const std::string& text) { (void)base::writeStd(base::StdStream::out, text); }

// The relay counts as active only while the shared metrics report linkMode::websocket; the
// signalling handlers below use this to stop feeding the peer connection once the WebSocket
// carries the session.
bool relayActive(clientState& state) { return state.metrics->modeSnapshot() == linkMode::websocket; }

void onOnline(clientState& state, const protocol::Message& m) {
    state.setOnline(m.SessionID);
    // The assist code and host name are printed twice: once among the details and again in the
    // closing line the user passes on.
    say(base::format("\nVantral已上线\n\n协助码：%s\n电脑名：%s\n用户：%s\n系统：%s\n\n请发送给技术人员：协助码 %s，电脑名 %s\n",
                     m.AssistCode, m.Hostname, m.Username, m.OS, m.AssistCode, m.Hostname));
}

void onConnected(clientState& state, const protocol::Message& m) {
    // The ICE servers are copied here, because beginAssistance takes its vector by value and the
    // message is const.
    state.beginAssistance(m.SessionID, m.DeviceID, m.ICEServers);
    say("\n操作员已接入，本机正在建立 WebRTC DataChannel。\n");
}

void onDisconnected(clientState& state, const protocol::Message& m) {
    state.endAssistance();
    // Without standard input the user cannot type q, so the hint names closing the window instead.
    say(state.noStdin ? base::format("\n会话结束：%s\n客户端仍在线等待下一次协助。关闭此程序窗口即可停止。\n", m.Reason)
                      : base::format("\n会话结束：%s\n客户端仍在线等待下一次协助。输入 q 回车可退出。\n", m.Reason));
}

void onRelayStart(clientState& state, const protocol::Message& m) {
    say(base::format("\nWebRTC 未建立，启用 WebSocket 兜底：%s\n", m.Reason));
    state.startRelay();
    say(state.noStdin ? "正在协助中。关闭此程序窗口即可停止。\n" : "正在协助中。输入 d 回车可一键断开。\n");
}

void onServerError(clientState&, const protocol::Message& m) { say(base::format("\n服务器提示：%s\n", m.Reason)); }

void onOffer(clientState& state, const protocol::Message& m) {
    // Once relaying, a late offer is dropped rather than starting a peer connection beside the
    // WebSocket path.
    if (relayActive(state)) return;
    // On failure the server is asked to fall back: rtcFailed carries the session id read fresh
    // from the state and the error's text.
    if (base::Error e = state.handleOffer(m)) {
        say(base::format("\nWebRTC 初始化失败，要求 WebSocket 兜底：%v\n", e));
        (void)state.ws->WriteJSON(msg::rtcFailed(state.sessionID(), e.message()));
    }
}

void onCandidate(clientState& state, const protocol::Message& m) {
    if (!relayActive(state)) state.addCandidate(m);
}

void onRTCConnected(clientState& state, const protocol::Message& m) {
    // Only the peer-to-peer modes are taken from the server; an empty or
    // unknown mode changes nothing.
    auto mode = parseLinkMode(m.Mode);
    if (mode && (*mode == linkMode::direct || *mode == linkMode::turn)) state.metrics->setMode(*mode);
}

void onResize(clientState& state, const protocol::Message& m) { state.terminal.resizeTerminal(m.Cols, m.Rows); }

void onTaskStart(clientState& state, const protocol::Message& m) {
    if (auto tasks = state.tasksSnapshot()) {
        // The manager's refusal is only logged; this handler writes nothing to the server in that
        // case.
        if (base::Error e = tasks->Start(m)) base::logPrintf("structured task %s rejected: %v", m.TaskID, e);
        return;
    }
    // Without a task manager the device id is not at hand: the refusal
    // carries none.
    (void)state.ws->WriteJSON(msg::taskRejected(/*deviceID=*/"", m.TaskID, "failed", "task manager unavailable"));
}

void onTaskCancel(clientState& state, const protocol::Message& m) {
    if (auto tasks = state.tasksSnapshot()) tasks->Cancel(m.TaskID);
}

void onUIRequest(clientState& state, const protocol::Message& m) {
    auto ui = state.uiSnapshot();
    // A missing screen manager fails like a refused request, so the operator gets a uiError with
    // the request id either way.
    base::Error err = ui ? ui->Start(base::Context::background(), m) : base::Error::New("UI manager unavailable");
    if (err) (void)state.ws->WriteJSON(msg::uiError(m.RequestID, "failed", err.message()));
}

void onUICancel(clientState& state, const protocol::Message& m) {
    if (auto ui = state.uiSnapshot()) ui->Cancel(m.RequestID);
}

// The pong handler takes the writer by reference, so the shared pointer is dereferenced here; the
// handler may write a report.
void onMetricPong(clientState& state, const protocol::Message& m) { state.metrics->handlePong(*state.ws, m); }

void onMetricReport(clientState& state, const protocol::Message& m) {
    // Only the operator's reports set the peer figure; reports with any other role are ignored.
    if (m.Role == "operator") state.metrics->setPeerServerRTT(m.ServerRTT);
}

using handler = void (*)(clientState&, const protocol::Message&);

// Built once, on first use; a function-local static is initialised safely even if two threads get
// here together.
const std::unordered_map<std::string_view, handler>& handlers() {
    static const std::unordered_map<std::string_view, handler> table = {
        {msg::kServerOnline, onOnline},
        {msg::kServerConnected, onConnected},
        {msg::kServerDisconnected, onDisconnected},
        {msg::kServerRelayStart, onRelayStart},
        {msg::kServerError, onServerError},
        {msg::kRTCOffer, onOffer},
        {msg::kRTCICECandidate, onCandidate},
        {msg::kRTCConnected, onRTCConnected},
        {msg::kOperatorResize, onResize},
        {msg::kTaskStart, onTaskStart},
        {msg::kTaskCancel, onTaskCancel},
        {msg::kUIRequest, onUIRequest},
        {msg::kUICancel, onUICancel},
        {msg::kMetricPong, onMetricPong},
        {msg::kMetricReport, onMetricReport},
    };
    return table;
}

}  // namespace

void handleServerMessage(clientState& state, std::string_view frame) {
    auto decoded = protocol::decodeMessage(frame);
    if (!decoded) {
        say(base::format("\n收到无法解析的服务器消息：%s\n", frame));
        return;
    }
    const auto& table = handlers();
    // The decoded type is looked up as a string_view; unknown types fall through and nothing
    // happens.
    if (auto it = table.find(decoded->Type); it != table.end()) it->second(state, *decoded);
}

}  // namespace vantral::client
