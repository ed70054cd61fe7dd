// The pseudo-console session on Windows: ConPTY, the shell in a
// kill-on-close job attached through the attribute list, an output copier
// and a process waiter, and a bounded close sequence.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/format.h"
#include "base/guard.h"
#include "base/signal.h"
#include "base/sys_error.h"
#include "base/utf.h"
#include "client/terminal/shell_command.h"
#include "client/terminal/terminal_session.h"

namespace vantral::client {
namespace {

#ifndef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
#define PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE 0x00020016
#endif
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000D
#endif

using HPCON_ = void*;
using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON_*);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(HPCON_, COORD);
using ClosePseudoConsoleFn = void(WINAPI*)(HPCON_);
using UpdateProcThreadAttributeFn = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T,
                                                  PVOID, PSIZE_T);

constexpr DWORD kCloseWaitMs = 2000;

// The pseudo-console functions, bound once from kernel32.dll in the system directory.
struct conPTYApi {
    CreatePseudoConsoleFn create = nullptr;
    ResizePseudoConsoleFn resize = nullptr;
    ClosePseudoConsoleFn close = nullptr;
    UpdateProcThreadAttributeFn updateAttribute = nullptr;
};

const conPTYApi& api() {
    static const conPTYApi bound = [] {
        conPTYApi a;
        HMODULE k = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!k) return a;
        a.create = reinterpret_cast<CreatePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "CreatePseudoConsole")));
        a.resize = reinterpret_cast<ResizePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "ResizePseudoConsole")));
        a.close = reinterpret_cast<ClosePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "ClosePseudoConsole")));
        a.updateAttribute = reinterpret_cast<UpdateProcThreadAttributeFn>(
            reinterpret_cast<void*>(GetProcAddress(k, "UpdateProcThreadAttribute")));
        return a;
    }();
    return bound;
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void closeHandles(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles) {
        if (usable(h)) CloseHandle(h);
    }
}

base::Error lastError(const char* what) { return base::winError(what, GetLastError()); }

struct conPTYStartupInfo {
    STARTUPINFOEXW startupInfo{};
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    HANDLE* jobs = nullptr;

    void Delete() {
        if (!attributes) return;
        DeleteProcThreadAttributeList(attributes);
        HeapFree(GetProcessHeap(), 0, attributes);
        attributes = nullptr;
        delete[] jobs;
        jobs = nullptr;
        startupInfo.lpAttributeList = nullptr;
    }
};

base::Error updatePseudoConsoleAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, HPCON_ pc) {
    if (!api().updateAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, pc, sizeof(HANDLE), nullptr, nullptr))
        return base::winError("UpdateProcThreadAttribute", GetLastError());
    return {};
}

base::Result<conPTYStartupInfo> newConPTYStartupInfo(HPCON_ pc, HANDLE job) {
    conPTYStartupInfo s;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    s.attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!s.attributes || !InitializeProcThreadAttributeList(s.attributes, 2, 0, &size)) {
        const base::Error e = lastError("InitializeProcThreadAttributeList");
        if (s.attributes) HeapFree(GetProcessHeap(), 0, s.attributes);
        return base::fail(base::Errorf("create process attribute list: %w", e));
    }
    if (!api().updateAttribute) {
        s.Delete();
        return base::fail(base::Error::New("attach pseudoconsole: UpdateProcThreadAttribute is not available"));
    }
    if (base::Error e = updatePseudoConsoleAttribute(s.attributes, pc)) {
        s.Delete();
        return base::fail(base::Errorf("attach pseudoconsole: %w", e));
    }
    s.jobs = new HANDLE[1]{job};
    if (!api().updateAttribute(s.attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, s.jobs, sizeof(HANDLE), nullptr, nullptr)) {
        const base::Error e = lastError("UpdateProcThreadAttribute");
        s.Delete();
        return base::fail(base::Errorf("attach terminal job: %w", e));
    }
    s.startupInfo.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    s.startupInfo.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    s.startupInfo.lpAttributeList = s.attributes;
    return s;
}

base::Result<HANDLE> createTerminalJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return base::fail(base::Errorf("CreateJobObject: %w", lastError("CreateJobObject")));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        const base::Error e = lastError("SetInformationJobObject");
        CloseHandle(job);
        return base::fail(base::Errorf("SetInformationJobObject: %w", e));
    }
    return job;
}

class windowsSession : public terminalSession, public std::enable_shared_from_this<windowsSession> {
public:
    windowsSession(HPCON_ pc, HANDLE job, HANDLE process, HANDLE inWrite, HANDLE outRead, conPTYStartupInfo startup,
                   std::shared_ptr<terminalTransport> transport)
        : pconsole_(pc), job_(job), process_(process), inWrite_(inWrite), outRead_(outRead),
          startup_(std::move(startup)), transport_(std::move(transport)) {}

    void startThreads() {
        auto self = shared_from_this();
        std::thread([self] { base::guardPanic("终端输出", [&] { self->copyOutput(); }); }).detach();
        std::thread([self] { base::guardPanic("终端进程", [&] { self->waitProcess(); }); }).detach();
    }

    base::Error Write(std::string_view data) override {
        std::shared_lock lk(handleMu_);
        if (closing_.load() || !usable(inWrite_)) return base::Error::New("terminal session is closed");
        DWORD written = 0;
        if (!WriteFile(inWrite_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
            return base::winError("write terminal input", GetLastError());
        if (written < data.size()) return base::Error::New("short write");
        return {};
    }

    base::Error Resize(std::uint16_t cols, std::uint16_t rows) override {
        if (cols == 0 || rows == 0) return {};
        std::shared_lock lk(handleMu_);
        if (!pconsole_) return {};
        const HRESULT hr = api().resize(pconsole_, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
        if (FAILED(hr)) return base::winError("ResizePseudoConsole", static_cast<std::uint32_t>(hr));
        return {};
    }

    base::Error Close() override {
        std::call_once(closer_, [this] { closeSequence(); });
        return closeErr_;
    }

private:
    void copyOutput() {
        char buf[kTerminalReadBlock];
        for (;;) {
            DWORD n = 0;
            const BOOL ok = ReadFile(outRead_, buf, sizeof buf, &n, nullptr);
            if (n > 0) (void)transport_->WriteBinary(std::string_view(buf, n));
            if (!ok) break;
            if (n == 0) break;
        }
        sessionEnded();
        outputDone_.raise();
    }

    void waitProcess() {
        WaitForSingleObject(process_, INFINITE);
        processDone_.raise();
        sessionEnded();
        (void)Close();
        closeProcessHandle();
    }

    void closeProcessHandle() {
        if (processCloser_.first()) closeHandles({process_});
    }

    void sessionEnded() {
        if (!ended_.first()) return;
        (void)transport_->SendControl(sessionEndedNotice());
    }

    void closeSequence() {
        closing_.store(true);
        {
            std::unique_lock lk(handleMu_);  // no Write is in progress past this point
            closeHandles({inWrite_});
            inWrite_ = nullptr;
        }
        if (usable(job_) && !TerminateJobObject(job_, 1) && !closeErr_)
            closeErr_ = base::Errorf("TerminateJobObject: %w", lastError("TerminateJobObject"));
        const bool exited = processDone_.waitFor(std::chrono::milliseconds(kCloseWaitMs));
        if (!exited && !closeErr_) closeErr_ = base::Error::New("wait for terminal process: timeout");
        closeHandles({job_});
        job_ = nullptr;
        HPCON_ pc = nullptr;
        {
            std::unique_lock lk(handleMu_);
            pc = pconsole_;
            pconsole_ = nullptr;
        }
        if (pc) api().close(pc);
        if (!outputDone_.waitFor(std::chrono::milliseconds(kCloseWaitMs)) && !closeErr_)
            closeErr_ = base::Error::New("wait for terminal output: timeout");
        HANDLE out = outRead_;
        outRead_ = nullptr;
        if (outputDone_.raised()) {
            closeHandles({out});
        } else {
            // A close can block while a read is pending on the handle: not here.
            std::thread([out] { closeHandles({out}); }).detach();
        }
        startup_.Delete();
        if (exited) closeProcessHandle();
    }

    std::shared_mutex handleMu_;
    HPCON_ pconsole_;
    HANDLE job_;
    HANDLE process_;
    HANDLE inWrite_;
    HANDLE outRead_;
    conPTYStartupInfo startup_;
    std::shared_ptr<terminalTransport> transport_;
    base::Signal processDone_, outputDone_;
    base::OnceGuard processCloser_, ended_;
    std::once_flag closer_;
    std::atomic<bool> closing_{false};
    base::Error closeErr_;
};

}  // namespace

base::Result<std::shared_ptr<terminalSession>> startConPTYTerminalSession(const std::string& shell,
                                                                        std::shared_ptr<terminalTransport> transport) {
    if (!api().create || !api().resize || !api().close)
        return base::fail(base::Error::New("pseudo consoles are not available on this version of Windows"));
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, nullptr, 0)) return base::fail(lastError("CreatePipe"));
    if (!CreatePipe(&outRead, &outWrite, nullptr, 0)) {
        const base::Error e = lastError("CreatePipe");
        closeHandles({inRead, inWrite});
        return base::fail(e);
    }
    HPCON_ pc = nullptr;
    const HRESULT hr = api().create(COORD{kInitialCols, kInitialRows}, inRead, outWrite, 0, &pc);
    if (hr != S_OK) {
        closeHandles({inRead, inWrite, outRead, outWrite});
        return base::fail(base::Errorf("CreatePseudoConsole: %w",
                                       base::Errorf("CreatePseudoConsole: HRESULT %#x", static_cast<std::uint32_t>(hr))));
    }
    auto job = createTerminalJob();
    if (!job) {
        api().close(pc);
        closeHandles({inRead, inWrite, outRead, outWrite});
        return base::fail(job.error());
    }
    auto startup = newConPTYStartupInfo(pc, *job);
    if (!startup) {
        closeHandles({*job});
        api().close(pc);
        closeHandles({inRead, inWrite, outRead, outWrite});
        return base::fail(startup.error());
    }
    const std::string line = windowsShellCommandLine(shell);
    std::wstring wline = base::widen(line);
    if (line.find('\0') != std::string::npos) {
        startup->Delete();
        closeHandles({*job});
        api().close(pc);
        closeHandles({inRead, inWrite, outRead, outWrite});
        return base::fail(base::Error::New("shell command line contains a NUL character"));
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup->startupInfo.StartupInfo, &pi)) {
        const base::Error e = lastError("CreateProcess");
        startup->Delete();
        closeHandles({*job});
        api().close(pc);
        closeHandles({inRead, inWrite, outRead, outWrite});
        return base::fail(base::Errorf("CreateProcess: %w", e));
    }
    closeHandles({pi.hThread, inRead, outWrite});
    auto session = std::make_shared<windowsSession>(pc, *job, pi.hProcess, inWrite, outRead, std::move(*startup),
                                                    std::move(transport));
    session->startThreads();
    return std::shared_ptr<terminalSession>(session);
}

}  // namespace vantral::client
