// The Windows starter of the client: the files checked and locked, a
// kill-on-close job, two output pipes, the process created suspended with
// its exact command line, proven to map the locked client file, put into the
// job and only then resumed. Any failure on the way ends the suspended
// process and closes everything made for it.
#include <windows.h>

#include <string>
#include <utility>

#include "base/format.h"
#include "base/handle.h"
#include "base/win/error.h"
#include "base/win/process.h"
#include "base/win/text.h"
#include "launcher/core/client_process.h"
#include "launcher/core/command_line.h"
#include "launcher/core/core_files.h"

namespace vantral::launcher::core {
namespace {

using base::UniqueHandle;

// A job whose processes are all killed when its last handle is closed.
base::Result<UniqueHandle> newKillOnCloseJob() {
    SetLastError(ERROR_SUCCESS);
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return base::fail(base::win::lastErrorOrCallFailed());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetLastError(ERROR_SUCCESS);
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
        return base::fail(base::win::lastErrorOrCallFailed());  // the job closes with its owner
    return job;
}

using NtResumeProcessFn = LONG(NTAPI*)(HANDLE);

NtResumeProcessFn ntResumeProcess() {
    static const NtResumeProcessFn fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<NtResumeProcessFn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtResumeProcess")))
                     : nullptr;
    }();
    return fn;
}

// Puts the suspended process into the job and resumes it. Every failure
// has ended the process (exit code 1).
base::Error assignAndResume(HANDLE job, DWORD pid, HANDLE created) {
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_SUSPEND_RESUME, FALSE, pid));
    if (!process) {
        base::Error err = base::win::lastError();
        (void)TerminateProcess(created, 1);
        return err;
    }
    SetLastError(ERROR_SUCCESS);
    if (!AssignProcessToJobObject(job, process.get())) {
        base::Error err = base::win::lastErrorOrCallFailed();
        (void)TerminateProcess(process.get(), 1);
        return err;
    }
    const NtResumeProcessFn resume = ntResumeProcess();
    if (!resume) {
        (void)TerminateProcess(process.get(), 1);
        return base::Error::New("NtResumeProcess: not available");
    }
    if (const LONG status = resume(process.get()); status != 0) {
        (void)TerminateProcess(process.get(), 1);
        return base::Errorf("NtResumeProcess: 0x%X", static_cast<std::uint32_t>(status));
    }
    return {};
}

// An anonymous pipe: the read end stays with the launcher (not
// inheritable), the write end is inheritable for the client.
struct pipePair {
    UniqueHandle read;
    UniqueHandle write;
};

base::Result<pipePair> newOutputPipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return base::fail(base::win::lastError());
    pipePair p{UniqueHandle(r), UniqueHandle(w)};
    if (!SetHandleInformation(p.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return base::fail(base::win::lastError());
    return p;
}

class winClient final : public clientProcess {
public:
    winClient(UniqueHandle process, UniqueHandle job, lockHandles locks, UniqueHandle out, UniqueHandle err)
        : process_(std::move(process)), job_(std::move(job)), locks_(std::move(locks)) {
        streams_[0] = std::move(out);
        streams_[1] = std::move(err);
    }

    std::size_t read(clientStream stream, char* buf, std::size_t n) override {
        const HANDLE h = streams_[static_cast<int>(stream)].get();
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) return 0;
            if (got > 0) return got;  // a zero-byte write is not the end
        }
    }

    std::int32_t wait() override {
        if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) return -1;
        return static_cast<std::int32_t>(code);
    }

    void terminate() override {
        if (job_) (void)TerminateJobObject(job_.get(), 1);
    }

    void closeStreams() override {
        streams_[0].reset();
        streams_[1].reset();
    }

    void release() override {
        job_.reset();
        locks_.clear();
    }

private:
    UniqueHandle process_;
    UniqueHandle job_;
    lockHandles locks_;
    UniqueHandle streams_[2];
};

std::expected<std::unique_ptr<clientProcess>, std::string> startClient(const coreSet& cores,
                                                                        const std::vector<std::string>& args) {
    using result = std::expected<std::unique_ptr<clientProcess>, std::string>;
    if (base::Error e = ensure(cores)) return std::unexpected(base::format("无法准备核心程序：%v", e));
    base::Result<lockHandles> locks = lock(cores);
    if (!locks) return std::unexpected(base::format("核心程序校验失败：%v", locks.error()));
    base::Result<UniqueHandle> job = newKillOnCloseJob();
    if (!job) return std::unexpected(base::format("无法创建进程组：%v", job.error()));
    base::Result<pipePair> outPipe = newOutputPipe();
    base::Result<pipePair> errPipe = newOutputPipe();
    if (!outPipe || !errPipe) {
        std::string joined;
        if (!outPipe) joined = outPipe.error().message();
        if (!errPipe) joined += (joined.empty() ? "" : "\n") + errPipe.error().message();
        return std::unexpected("无法创建输出管道：" + joined);
    }

    // Steps that, once the process exists, end it before returning.
    auto create = [&](PROCESS_INFORMATION& pi) -> base::Error {
        base::Result<std::wstring> app = base::win::toUtf16(cores.corePath, "client path");
        if (!app) return app.error();
        base::Result<std::wstring> line = base::win::toUtf16(commandLine(cores.corePath, args), "client command line");
        if (!line) return line.error();
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr));
        if (!nul) return base::win::lastError("open NUL");
        base::Result<base::win::ProcThreadAttributeList> attrs = base::win::ProcThreadAttributeList::New(1);
        if (!attrs) return attrs.error();
        // The three standard handles and nothing else reach the client.
        if (base::Error e = attrs->addHandleList({nul.get(), outPipe->write.get(), errPipe->write.get()})) return e;
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
        si.StartupInfo.hStdInput = nul.get();
        si.StartupInfo.hStdOutput = outPipe->write.get();
        si.StartupInfo.hStdError = errPipe->write.get();
        si.lpAttributeList = attrs->get();
        const DWORD flags =
            CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
        const BOOL ok = base::win::createProcess(app->c_str(), line->data(), TRUE, flags, &si.StartupInfo, &pi);
        const base::Error err = ok ? base::Error() : base::win::lastError();
        return err;
    };

    PROCESS_INFORMATION pi{};
    base::Error err = create(pi);
    // The client's copies are the only write ends left: once it (and all it
    // starts) has ended, the readers see the end of both streams.
    outPipe->write.reset();
    errPipe->write.reset();
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    if (!err) {
        if (base::Error e = verifyImage(pi.dwProcessId, (*locks)[0].get())) {
            (void)TerminateProcess(process.get(), 1);
            (void)WaitForSingleObject(process.get(), INFINITE);
            err = base::Errorf("核心程序的映像与已校验的文件不一致：%w", e);
        }
    }
    if (!err) {
        if (base::Error e = assignAndResume(job->get(), pi.dwProcessId, process.get())) {
            (void)WaitForSingleObject(process.get(), INFINITE);
            err = base::Errorf("无法把核心放入进程组：%w", e);
        }
    }
    // On failure the read ends, the job and the lock handles close with their owners.
    if (err) return std::unexpected(base::format("无法启动核心程序：%v", err));
    return result(std::make_unique<winClient>(std::move(process), std::move(*job), std::move(*locks),
                                              std::move(outPipe->read), std::move(errPipe->read)));
}

}  // namespace

clientStarter platformStarter() { return startClient; }

}  // namespace vantral::launcher::core
