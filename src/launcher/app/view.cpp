/*
 * Holds the window's platform-free description: the font for each role, the fixed control table,
 * the note and manifest texts, the DPI arithmetic, and the mapping from a supervisor snapshot to
 * the visible code, status and button states. window_win.cpp creates the controls from kLayout in
 * order, sizes them with scaled and fontHeight, and calls viewOf on every state change.
 */
#include "launcher/app/view.h"

#include <cmath>

#include "base/format.h"
#include "launcher/version.h"

namespace vantral::launcher::app {

// FontRole::body breaks out to the final return, so body and any value outside the four cases
// share the 10-point regular face.
FontSpec fontSpec(FontRole role) {
    switch (role) {
        case FontRole::title: return {"Microsoft YaHei UI", 20, true};
        case FontRole::code: return {"Consolas", 30, true};
        case FontRole::note: return {"Microsoft YaHei UI", 9, false};
        case FontRole::body: break;
    }
    return {"Microsoft YaHei UI", 10, false};
}

// Rows must stay in LayoutIndex order, because build fills its control slots by index. The three
// buttons share y 240 with 14-unit gaps, and the note row's empty text is replaced by noteText()
// when the control is created.
const std::array<ControlSpec, kControlCount> kLayout = {{
    {ControlKind::label, 30, 22, 460, 36, 0, FontRole::title, "Vantral"},
    {ControlKind::label, 30, 66, 460, 44, 0, FontRole::body,
     "把协助码发给技术人员。关闭窗口会最小化；点“停止并退出”才结束协助。"},
    {ControlKind::centeredLabel, 30, 120, 460, 56, 0, FontRole::code, "连接中"},
    {ControlKind::centeredLabel, 30, 186, 460, 44, 0, FontRole::body, "正在连接服务器…"},
    {ControlKind::pushButton, 30, 240, 140, 36, kIdCopy, FontRole::body, "复制协助码"},
    {ControlKind::pushButton, 184, 240, 120, 36, kIdReconnect, FontRole::body, "重新连接"},
    {ControlKind::pushButton, 318, 240, 172, 36, kIdStop, FontRole::body, "停止并退出"},
    {ControlKind::checkbox, 30, 292, 460, 26, kIdLogin, FontRole::body, "登录这台电脑后自动打开"},
    {ControlKind::label, 30, 328, 460, 72, 0, FontRole::note, ""},
}};

std::string noteText() {
    return base::format(
        "安装位置：%%LOCALAPPDATA%%\\Vantral。首次运行时，Windows SmartScreen 或杀毒软件可能提示“未知发布者”"
        "（本程序暂未做代码签名）。无需把密码发给任何人；点“停止并退出”后，协助码立即失效。\n版本 %s",
        kLauncherVersion);
}

std::string_view manifestText() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
           "<dependency><dependentAssembly>\n"
           "<assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
           "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
           "</dependentAssembly></dependency>\n"
           "</assembly>";
}

// Adding 0.5 before floor rounds halves up: 30 units at scale 1.25 gives 37.5 + 0.5 = 38 pixels.
int scaled(int units, double scale) { return static_cast<int>(std::floor(units * scale + 0.5)); }

// A negative value asks for the character height. Adding 36 rounds the division by 72 half up, so
// 10 points at 96 DPI gives -(996 / 72) = -13.
int fontHeight(int points, int dpi) { return -((points * dpi + 36) / 72); }

Origin centeredOrigin(int workLeft, int workTop, int workWidth, int workHeight, int width, int height) {
    return {workLeft + (workWidth - width) / 2, workTop + (workHeight - height) / 2};
}

// A non-empty code is shown whatever the phase. Copying is allowed only with a code while Online,
// and reconnecting only while no client runs.
View viewOf(clientstate::Phase phase, std::string_view code, std::string_view message, bool running) {
    using clientstate::Phase;
    View v;
    if (!code.empty()) {
        v.code = code;
    } else {
        switch (phase) {
            case Phase::Conflict: v.code = "已有协助在运行"; break;
            case Phase::Stopped: v.code = "已停止"; break;
            case Phase::Failed: v.code = "未连接"; break;
            default: v.code = "等待连接"; break;
        }
    }
    v.status = message;
    v.copyEnabled = !code.empty() && phase == Phase::Online;
    v.reconnectEnabled = !running;
    return v;
}

}  // namespace vantral::launcher::app
