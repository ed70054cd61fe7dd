#include <windows.h>

#include "base/format.h"
#include "base/handle.h"
#include "base/win/error.h"
#include "base/win/process.h"
#include "base/win/text.h"
#include "launcher/app/autostart.h"
#include "launcher/app/command_line.h"
#include "launcher/app/self_install.h"
#include "launcher/app/texts.h"
#include "launcher/core/command_line.h"
#include "launcher/launcher_log.h"

namespace vantral::launcher::app {
namespace {

// Starts `program` with `args`, detached, in a process group of its own, with
// all three standard handles on the null device; not waited for.
base::Error startDetached(const std::string& program, std::span<const std::string> args) {
    base::Result<std::wstring> app = base::win::toUtf16(program, "program path");
    if (!app) return app.error();
    base::Result<std::wstring> line = base::win::toUtf16(core::commandLine(program, args), "command line");
    if (!line) return line.error();

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    base::UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nul) return base::Errorf("open NUL: %w", base::win::lastError());
    base::Result<base::win::ProcThreadAttributeList> attrs = base::win::ProcThreadAttributeList::New(1);
    if (!attrs) return attrs.error();
    if (base::Error err = attrs->addHandleList({nul.get()})) return err;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = nul.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = attrs->get();
    PROCESS_INFORMATION pi{};
    if (!base::win::createProcess(app->c_str(), line->data(), TRUE,
                                  DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                                  &si.StartupInfo, &pi))
        return base::win::lastError();
    // This copy was started by the user and may bring a window to the front;
    // it passes that on to the installed copy, whose first window would
    // otherwise open behind the others once this copy has ended.
    AllowSetForegroundWindow(pi.dwProcessId);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace

base::Error installAndRelaunch(const paths& p, std::string_view selfPath, std::span<const std::string> args) {
    base::Result<bool> replaced = installSelf(p, selfPath);
    if (!replaced) {
        if (replaced.error() == errUnverifiedInstall()) return replaced.error();
        return base::Errorf(
            "无法安装或更新到 %s：%v\n\n如果旧版仍在运行，请先在它的窗口点“停止并退出”，再重新打开。", p.appDir,
            replaced.error());
    }
    base::Result<std::wstring> exe = base::win::toUtf16(p.appExe, "program path");
    if (!exe) return base::Errorf("安装后找不到程序：%w", exe.error());
    if (GetFileAttributesW(exe->c_str()) == INVALID_FILE_ATTRIBUTES)
        return base::Errorf("安装后找不到程序：%w", base::win::lastError());
    logf(p, kLogReplaced, *replaced);
    if (base::Error err = applyAutostart(p, loginDesired(p))) logf(p, kLogAutostartFailed, err);
    if (base::Error err = startDetached(p.appExe, args)) return base::Errorf("无法启动已安装的程序：%w", err);
    return {};
}

}  // namespace vantral::launcher::app
