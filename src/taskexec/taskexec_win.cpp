// The Windows process starter: the command interpreter started suspended,
// put into a kill-on-close job object, then resumed; standard input from NUL,
// standard output and error through private pipes; exactly three inherited
// handles.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/sys_error.h"
#include "base/utf.h"
#include "taskexec/taskexec.h"

namespace vantral::taskexec {
namespace {

// An operating-system error carrying only the system's text.
base::Error sysErr(DWORD code) { return base::Error::Sys(base::SysDomain::win32, code, base::winErrorText(code)); }
base::Error lastErr() { return sysErr(GetLastError()); }

void closeHandle(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

base::Error closedError(std::string_view name) { return base::Errorf("read %s: file already closed", name); }

// The read end of an output pipe. Close ends a pending ReadFile with
// CancelSynchronousIo; the handle is closed by whichever of Close and the
// pending Read comes last, so it is closed exactly once and never while a
// read uses it.
class pipeReader final : public outputStream {
public:
    pipeReader(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
    ~pipeReader() override {
        (void)Close();
        closeHandle(thread_);
    }

    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        for (;;) {
            HANDLE h;
            {
                std::lock_guard lk(mu_);
                if (closed_) return base::fail(closedError(name_));
                if (base::Error e = rememberThreadLocked()) return base::fail(e);
                reading_ = true;
                h = h_;
            }
            DWORD done = 0;
            const BOOL ok = ReadFile(h, buf, want, &done, nullptr);
            const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
            {
                std::lock_guard lk(mu_);
                reading_ = false;
                if (closed_) {
                    closeHandle(h_);
                    return base::fail(closedError(name_));
                }
            }
            if (!ok) {
                if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
                return base::fail(base::winPathError("read", name_, code));
            }
            // A zero-byte write on the other end is not the end of the stream.
            if (done > 0) return static_cast<std::size_t>(done);
        }
    }

    base::Error Close() override {
        HANDLE thread;
        {
            std::lock_guard lk(mu_);
            if (closed_) return {};
            closed_ = true;
            if (!reading_) {
                closeHandle(h_);
                return {};
            }
            thread = thread_;
        }
        // The reader is in ReadFile or about to enter it: cancel until it has
        // left (the first attempts may come before it has entered).
        for (int attempt = 0; attempt < 5000; ++attempt) {
            {
                std::lock_guard lk(mu_);
                if (!reading_) break;
            }
            if (CancelSynchronousIo(thread)) break;
            if (GetLastError() != ERROR_NOT_FOUND) break;
            Sleep(1);
        }
        return {};
    }

private:
    // A handle of the reading thread, for CancelSynchronousIo.
    base::Error rememberThreadLocked() {
        const DWORD id = GetCurrentThreadId();
        if (thread_ != nullptr && threadID_ == id) return {};
        closeHandle(thread_);
        HANDLE t = OpenThread(THREAD_TERMINATE, FALSE, id);
        if (t == nullptr) return base::Errorf("read %s: %w", name_, lastErr());
        thread_ = t;
        threadID_ = id;
        return {};
    }

    std::mutex mu_;
    HANDLE h_;
    const std::string name_;
    bool closed_ = false;
    bool reading_ = false;
    HANDLE thread_ = nullptr;
    DWORD threadID_ = 0;
};

class windowsProcess final : public runningProcess {
public:
    windowsProcess(std::unique_ptr<pipeReader> out, std::unique_ptr<pipeReader> err, HANDLE job, HANDLE process,
                   HANDLE wake)
        : stdout_(std::move(out)), stderr_(std::move(err)), job_(job), process_(process), wake_(wake) {}
    ~windowsProcess() override {
        (void)Close();
        closeHandle(wake_);
    }

    base::Error Abort() override {
        {
            std::lock_guard lk(mu_);
            closeHandle(job_);
        }
        (void)stdout_->Close();
        (void)stderr_->Close();
        return {};
    }

    base::Error Close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        closeHandle(job_);
        if (waiting_) {
            // The waiting thread leaves and closes the process handle itself,
            // so it never waits on a released handle.
            SetEvent(wake_);
        } else {
            closeHandle(process_);
        }
        return {};
    }

    outputStream& Stderr() override { return *stderr_; }
    outputStream& Stdout() override { return *stdout_; }

    base::Error Terminate() override {
        std::lock_guard lk(mu_);
        if (job_ == nullptr) return {};
        if (!TerminateJobObject(job_, 1)) return lastErr();
        return {};
    }

    waitResult Wait() override {
        HANDLE handles[2];
        {
            std::lock_guard lk(mu_);
            if (closed_ || process_ == nullptr)
                return waitResult{0, false, base::Error::New("process handle is closed")};
            waiting_ = true;
            handles[0] = process_;
            handles[1] = wake_;
        }
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        const DWORD waitCode = r == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
        DWORD code = 0;
        BOOL gotCode = FALSE;
        DWORD codeErr = ERROR_SUCCESS;
        if (r == WAIT_OBJECT_0) {
            gotCode = GetExitCodeProcess(handles[0], &code);
            if (!gotCode) codeErr = GetLastError();
        }
        std::lock_guard lk(mu_);
        waiting_ = false;
        if (closed_) {
            closeHandle(process_);
            if (r != WAIT_OBJECT_0 || !gotCode) return waitResult{0, false, base::Error::New("process handle is closed")};
            return waitResult{static_cast<std::int64_t>(code), true, {}};
        }
        if (r == WAIT_FAILED) return waitResult{0, false, sysErr(waitCode)};
        if (r != WAIT_OBJECT_0)
            return waitResult{0, false, base::Errorf("unexpected process wait result %#x", static_cast<std::uint32_t>(r))};
        if (!gotCode) return waitResult{0, false, sysErr(codeErr)};
        // Closing the job kills whatever the command left running, which
        // closes their copies of the pipes: the output ends promptly.
        closeHandle(job_);
        closeHandle(process_);
        return waitResult{static_cast<std::int64_t>(code), true, {}};
    }

private:
    std::unique_ptr<pipeReader> stdout_;
    std::unique_ptr<pipeReader> stderr_;
    std::mutex mu_;
    HANDLE job_;
    HANDLE process_;
    HANDLE wake_;  // set by Close to release a pending Wait
    bool closed_ = false;
    bool waiting_ = false;
};

// Everything the starter opens before the process exists; what is still
// held when it goes away is closed.
struct startHandles {
    HANDLE stdoutRead = nullptr, stdoutWrite = nullptr;
    HANDLE stderrRead = nullptr, stderrWrite = nullptr;
    HANDLE nul = nullptr;
    HANDLE job = nullptr;
    HANDLE wake = nullptr;
    ~startHandles() {
        closeWindowsPipes(stdoutRead, stdoutWrite);
        closeWindowsPipes(stderrRead, stderrWrite);
        closeHandle(nul);
        closeHandle(job);
        closeHandle(wake);
    }
    static void closeWindowsPipes(HANDLE& r, HANDLE& w) {
        closeHandle(r);
        closeHandle(w);
    }
    void closeChildEnds() {
        closeHandle(nul);
        closeHandle(stdoutWrite);
        closeHandle(stderrWrite);
    }
};

// A pipe whose write end can be inherited and whose read end cannot.
base::Error inheritablePipe(SECURITY_ATTRIBUTES& sa, HANDLE& read, HANDLE& write) {
    if (!CreatePipe(&read, &write, &sa, 0)) {
        read = write = nullptr;
        return base::Errorf("create pipe: %w", lastErr());
    }
    if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) {
        const base::Error e = lastErr();
        startHandles::closeWindowsPipes(read, write);
        return base::Errorf("make pipe reader private: %w", e);
    }
    return {};
}

// The attribute list of the start-up record, deleted on every way out.
class attributeList {
public:
    ~attributeList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    base::Error init(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        buf_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
        if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return lastErr();
        list_ = list;
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> buf_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

base::Result<std::wstring> toUTF16(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return base::fail(base::Error::New("invalid argument"));
    return base::widen(s);
}

}  // namespace

base::Result<std::unique_ptr<runningProcess>> startPlatformProcess(const std::string& command) {
    startHandles hs;

    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;

    if (base::Error e = inheritablePipe(sa, hs.stdoutRead, hs.stdoutWrite)) return base::fail(e);
    if (base::Error e = inheritablePipe(sa, hs.stderrRead, hs.stderrWrite)) return base::fail(e);

    hs.nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hs.nul == INVALID_HANDLE_VALUE) {
        hs.nul = nullptr;
        return base::fail(base::Errorf("open NUL stdin: %w", lastErr()));
    }

    hs.job = CreateJobObjectW(nullptr, nullptr);
    if (hs.job == nullptr) return base::fail(base::Errorf("create job object: %w", lastErr()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(hs.job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return base::fail(base::Errorf("configure job object: %w", lastErr()));

    // Released by Close to end a pending Wait (manual reset: it stays set).
    hs.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hs.wake == nullptr) return base::fail(base::Errorf("create event: %w", lastErr()));

    attributeList attrs;
    if (base::Error e = attrs.init(1)) return base::fail(base::Errorf("create process attribute list: %w", e));
    HANDLE inherited[3] = {hs.nul, hs.stdoutWrite, hs.stderrWrite};
    if (!UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr))
        return base::fail(base::Errorf("restrict inherited handles: %w", lastErr()));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = hs.nul;
    si.StartupInfo.hStdOutput = hs.stdoutWrite;
    si.StartupInfo.hStdError = hs.stderrWrite;
    si.lpAttributeList = attrs.get();

    std::string interpreter = base::getEnv("COMSPEC");
    if (interpreter.empty()) interpreter = base::joinPath(base::getEnv("SystemRoot"), "System32", "cmd.exe");
    base::Result<std::wstring> app = toUTF16(interpreter);
    if (!app) return base::fail(app.error());
    base::Result<std::wstring> line = toUTF16("/d /s /c \"" + command + "\"");
    if (!line) return base::fail(line.error());

    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW;
    const BOOL created = CreateProcessW(app->c_str(), line->data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
    const DWORD createErr = created ? ERROR_SUCCESS : GetLastError();
    // The child has its copies: the readers see end-of-file once every
    // process of the task has gone.
    hs.closeChildEnds();
    if (!created) return base::fail(base::Errorf("create suspended process: %w", sysErr(createErr)));

    if (!AssignProcessToJobObject(hs.job, pi.hProcess)) {
        const base::Error e = lastErr();
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        closeHandle(pi.hThread);
        closeHandle(pi.hProcess);
        return base::fail(base::Errorf("assign process to job object: %w", e));
    }

    const DWORD previous = ResumeThread(pi.hThread);
    const DWORD resumeErr = previous == static_cast<DWORD>(-1) ? GetLastError() : ERROR_SUCCESS;
    closeHandle(pi.hThread);
    if (previous != 1) {
        TerminateJobObject(hs.job, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        closeHandle(pi.hProcess);
        if (previous == static_cast<DWORD>(-1))
            return base::fail(base::Errorf("resume assigned process: %w", sysErr(resumeErr)));
        return base::fail(base::Errorf("resume assigned process: unexpected suspend count %d", previous));
    }

    auto out = std::make_unique<pipeReader>(std::exchange(hs.stdoutRead, nullptr), "task-stdout");
    auto err = std::make_unique<pipeReader>(std::exchange(hs.stderrRead, nullptr), "task-stderr");
    return std::unique_ptr<runningProcess>(std::make_unique<windowsProcess>(
        std::move(out), std::move(err), std::exchange(hs.job, nullptr), pi.hProcess, std::exchange(hs.wake, nullptr)));
}

}  // namespace vantral::taskexec
