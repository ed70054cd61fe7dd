// The launcher program's fixed names and the texts it shows or logs.
#pragma once

#include <string_view>

namespace vantral::launcher::app {

// One launcher window per logon session: the installed copy that runs the
// window holds this mutex from its creation until it ends.
inline constexpr std::wstring_view kInstanceMutex = L"Local\\Vantral.GUI.2";
// Held by a copy from outside the install tree while it installs and starts
// the installed copy, so that copies started at once take turns.
inline constexpr std::wstring_view kInstallMutex = L"Local\\Vantral.Install.2";
// The main window's class, by which a second start finds the running window.
inline constexpr std::wstring_view kWindowClass = L"Vantral.Main.2";
// Window messages of the main window (both parameters 0).
inline constexpr unsigned kStateChangedMessage = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned kShowMessage = 0x8000 + 2;          // WM_APP + 2

// The only option the launcher reads: the window starts minimised and inactive.
inline constexpr std::string_view kBackgroundOption = "--background";

// The title of every message box and of the window.
inline constexpr std::string_view kTitle = "Vantral";

inline constexpr std::string_view kPeerWithoutWindow =
    "“Vantral”的单实例标识已被占用，但没有找到来自安装位置的程序窗口，已停止，未做任何操作。\n\n"
    "如果刚刚启动过，请等几秒再试。";

// Launcher log lines.
inline constexpr std::string_view kLogStarted = "启动：核心 %s";
inline constexpr std::string_view kLogExited = "已退出";
inline constexpr std::string_view kLogInstalled = "已安装到 %s 并启动";
inline constexpr std::string_view kLogError = "错误：%v";
inline constexpr std::string_view kLogForeignWindow = "窗口 %s 属于 %q（%v），不是安装位置的程序，未发送任何消息";
inline constexpr std::string_view kLogShowRefused = "窗口 %s（%q）没有收下显示请求：%v";
inline constexpr std::string_view kLogReplaced = "安装：已替换=%v";
inline constexpr std::string_view kLogRecordRefreshFailed = "更新版本记录失败：%v";
inline constexpr std::string_view kLogInstalledNewer = "已安装的版本 %s 比这份（%s）新，不覆盖，直接打开已安装的版本";
inline constexpr std::string_view kLogAutostartFailed = "自启动设置失败：%v";
inline constexpr std::string_view kLogSaveChoiceFailed = "保存自启动选择失败：%v";

}  // namespace vantral::launcher::app
