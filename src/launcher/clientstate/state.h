// The launcher's reading of the client's console output: complete lines of
// each output stream become a phase, the assist code and a status message for
// the window; the client's exit becomes the final state.
//
// A State does no input or output and holds no lock: the supervisor owns one
// per client process and calls every operation under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vantral::launcher::clientstate {

// The numbers are part of the contract: the supervisor and the window compare them.
enum class Phase : int {
    Connecting = 0,    // started, or connected and registering; no code yet
    Online = 1,        // the client announced an assist code
    Reconnecting = 2,  // the client lost its connection (or gave up) and said so
    Conflict = 3,      // another client, or the same device identity, is already online
    Stopped = 4,       // ended normally or by the user
    Failed = 5,        // the start failed, or the client ended with an error
};

// The status texts of the window.
inline constexpr std::string_view kConnectingMessage = "正在连接服务器…";
inline constexpr std::string_view kConflictMessage =
    "已有Vantral在运行（可能是旧版的启动窗口），请先关闭它，再点击“重新连接”。";
inline constexpr std::string_view kReconnectingMessage = "连接断开，正在自动重连…";
inline constexpr std::string_view kRegisteringMessage = "已连接，正在登记设备…";
inline constexpr std::string_view kOnlineMessage = "已上线，把协助码发给技术人员。";
inline constexpr std::string_view kStoppedMessage = "协助已停止。";
inline constexpr std::string_view kIncompatibleMessage =
    "Vantral程序与这台电脑的 Windows 不兼容（代码 216），请把此窗口截图发给技术人员。";

// A partial line longer than this is dropped.
inline constexpr std::size_t kMaxPendingBytes = 65536;

// The assist code at the start of `line` ("协助码：", optional ASCII white
// space, four of [A-Z0-9], "-", four more; anything may follow), or "" when
// the line does not start that way.
std::string matchAssistCode(std::string_view line);

struct State {
    clientstate::Phase Phase = clientstate::Phase::Connecting;
    // The assist code ("AB12-CD34"); empty whenever the phase is not Online.
    std::string Code;
    // The status sentence shown in the window.
    std::string Message;
    // Per stream ("out", "err"): the bytes after its last line feed.
    std::map<std::string, std::string, std::less<>> pending;

    // The state of a client that has just been started.
    static State starting();

    // Adds bytes read from one stream and consumes every line now complete.
    void Feed(std::string_view bytes, std::string_view stream);
    // The stream has ended: consumes its last unterminated line and forgets it.
    void Finish(std::string_view stream);
    // Interprets one line (without its line feed and trailing carriage returns).
    void Consume(std::string_view line);
    // The client process has ended with `exitCode` (its 32-bit status read as
    // a signed number; -1 when unknown); `userStop` tells whether the user stopped it.
    void Exited(std::int32_t exitCode, bool userStop);
};

}  // namespace vantral::launcher::clientstate
