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

#include "base/format.h"
#include "base/fs.h"
#include "base/handle.h"
#include "base/sys_error.h"
#include "base/win/error.h"
#include "base/win/process.h"
#include "base/win/text.h"
#include "taskexec/taskexec.h"

namespace vantral::taskexec {
namespace {

using base::UniqueHandle;

base::Error closedError(std::string_view name) { return base::Errorf("read %s: file already closed", name); }

// The read end of an output pipe. Close ends a pending ReadFile with
// CancelSynchronousIo; the handle is closed by whichever of Close and the
// pending Read comes last, so it is closed exactly once and never while a
// read uses it.
class pipeReader final : public outputStream {
public:
    pipeReader(UniqueHandle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}
    ~pipeReader() override { (void)Close(); }

    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        for (;;) {
            HANDLE h;
            {
                std::lock_guard lk(mu_);
                if (closed_) return base::fail(closedError(name_));
                if (base::Error e = rememberThreadLocked()) return base::fail(e);
                reading_ = true;
                h = h_.get();
            }
            DWORD done = 0;
            const BOOL ok = ReadFile(h, buf, want, &done, nullptr);
            const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
            {
                std::lock_guard lk(mu_);
                reading_ = false;
                if (closed_) {
                    h_.reset();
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
                h_.reset();
                return {};
            }
            thread = thread_.get();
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
        if (thread_ && threadID_ == id) return {};
        thread_.reset();
        UniqueHandle t(OpenThread(THREAD_TERMINATE, FALSE, id));
        if (!t) return base::Errorf("read %s: %w", name_, base::win::lastError());
        thread_ = std::move(t);
        threadID_ = id;
        return {};
    }

    std::mutex mu_;
    UniqueHandle h_;
    const std::string name_;
    bool closed_ = false;
    bool reading_ = false;
    UniqueHandle thread_;
    DWORD threadID_ = 0;
};

class windowsProcess final : public runningProcess {
public:
    windowsProcess(std::unique_ptr<pipeReader> out, std::unique_ptr<pipeReader> err, UniqueHandle job,
                   UniqueHandle process, UniqueHandle wake)
        : stdout_(std::move(out)), stderr_(std::move(err)), job_(std::move(job)), process_(std::move(process)),
          wake_(std::move(wake)) {}
    ~windowsProcess() override { (void)Close(); }

    base::Error Abort() override {
        {
            std::lock_guard lk(mu_);
            job_.reset();
        }
        (void)stdout_->Close();
        (void)stderr_->Close();
        return {};
    }

    base::Error Close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        job_.reset();
        if (waiting_) {
            // The waiting thread leaves and closes the process handle itself,
            // so it never waits on a released handle.
            SetEvent(wake_.get());
        } else {
            process_.reset();
        }
        return {};
    }

    outputStream& Stderr() override { return *stderr_; }
    outputStream& Stdout() override { return *stdout_; }

    base::Error Terminate() override {
        std::lock_guard lk(mu_);
        if (!job_) return {};
        if (!TerminateJobObject(job_.get(), 1)) return base::win::lastError();
        return {};
    }

    waitResult Wait() override {
        HANDLE handles[2];
        {
            std::lock_guard lk(mu_);
            if (closed_ || !process_) return waitResult{0, false, base::Error::New("process handle is closed")};
            waiting_ = true;
            handles[0] = process_.get();
            handles[1] = wake_.get();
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
            process_.reset();
            if (r != WAIT_OBJECT_0 || !gotCode) return waitResult{0, false, base::Error::New("process handle is closed")};
            return waitResult{static_cast<std::int64_t>(code), true, {}};
        }
        if (r == WAIT_FAILED) return waitResult{0, false, base::win::codeError(waitCode)};
        if (r != WAIT_OBJECT_0)
            return waitResult{0, false, base::Errorf("unexpected process wait result %#x", static_cast<std::uint32_t>(r))};
        if (!gotCode) return waitResult{0, false, base::win::codeError(codeErr)};
        // Closing the job kills whatever the command left running, which
        // closes their copies of the pipes: the output ends promptly.
        job_.reset();
        process_.reset();
        return waitResult{static_cast<std::int64_t>(code), true, {}};
    }

private:
    std::unique_ptr<pipeReader> stdout_;
    std::unique_ptr<pipeReader> stderr_;
    std::mutex mu_;
    UniqueHandle job_;
    UniqueHandle process_;
    UniqueHandle wake_;  // set by Close to release a pending Wait
    bool closed_ = false;
    bool waiting_ = false;
};

struct pipeEnds {
    UniqueHandle read, write;
};

// A pipe whose write end can be inherited and whose read end cannot.
base::Result<pipeEnds> inheritablePipe(SECURITY_ATTRIBUTES& sa) {
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) return base::fail(base::Errorf("create pipe: %w", base::win::lastError()));
    pipeEnds p{UniqueHandle(read), UniqueHandle(write)};
    if (!SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0))
        return base::fail(base::Errorf("make pipe reader private: %w", base::win::lastError()));
    return p;
}

// The interpreter's path and command line for CreateProcessW. Text with a NUL
// is refused with the runner's text for it, "invalid argument" (the cause in
// the chain says why).
base::Result<std::wstring> processText(std::string_view s) {
    base::Result<std::wstring> w = base::win::toUtf16(s);
    if (!w) return base::fail(base::Error::Wrap("invalid argument", w.error()));
    return w;
}

}  // namespace

base::Result<std::unique_ptr<runningProcess>> startPlatformProcess(const std::string& command) {
    // Every handle below is owned until the end: each way out closes what
    // has been opened; on success ownership moves into the process object.
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;

    base::Result<pipeEnds> out = inheritablePipe(sa);
    if (!out) return base::fail(out.error());
    base::Result<pipeEnds> err = inheritablePipe(sa);
    if (!err) return base::fail(err.error());

    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return base::fail(base::Errorf("open NUL stdin: %w", base::win::lastError()));

    base::Result<UniqueHandle> job = base::win::newKillOnCloseJob();
    if (!job) return base::fail(job.error());

    // Released by Close to end a pending Wait (manual reset: it stays set).
    UniqueHandle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake) return base::fail(base::Errorf("create event: %w", base::win::lastError()));

    base::Result<base::win::ProcThreadAttributeList> attrs = base::win::ProcThreadAttributeList::New(1);
    if (!attrs) return base::fail(base::Errorf("create process attribute list: %w", attrs.error()));
    if (base::Error e = attrs->addHandleList({nul.get(), out->write.get(), err->write.get()}))
        return base::fail(base::Errorf("restrict inherited handles: %w", e));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out->write.get();
    si.StartupInfo.hStdError = err->write.get();
    si.lpAttributeList = attrs->get();

    std::string interpreter = base::getEnv("COMSPEC");
    if (interpreter.empty()) interpreter = base::joinPath(base::getEnv("SystemRoot"), "System32", "cmd.exe");
    base::Result<std::wstring> app = processText(interpreter);
    if (!app) return base::fail(app.error());
    base::Result<std::wstring> line = processText("/d /s /c \"" + command + "\"");
    if (!line) return base::fail(line.error());

    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW;
    const BOOL created = base::win::createProcess(app->c_str(), line->data(), TRUE, flags, &si.StartupInfo, &pi);
    const DWORD createErr = created ? ERROR_SUCCESS : GetLastError();
    // The child has its copies: the readers see end-of-file once every
    // process of the task has gone.
    nul.reset();
    out->write.reset();
    err->write.reset();
    if (!created) return base::fail(base::Errorf("create suspended process: %w", base::win::codeError(createErr)));
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);

    if (!AssignProcessToJobObject(job->get(), process.get())) {
        const base::Error e = base::win::lastError();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        return base::fail(base::Errorf("assign process to job object: %w", e));
    }

    const DWORD previous = ResumeThread(thread.get());
    const DWORD resumeErr = previous == static_cast<DWORD>(-1) ? GetLastError() : ERROR_SUCCESS;
    thread.reset();
    if (previous != 1) {
        TerminateJobObject(job->get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        if (previous == static_cast<DWORD>(-1))
            return base::fail(base::Errorf("resume assigned process: %w", base::win::codeError(resumeErr)));
        return base::fail(base::Errorf("resume assigned process: unexpected suspend count %d", previous));
    }

    auto stdoutReader = std::make_unique<pipeReader>(std::move(out->read), "task-stdout");
    auto stderrReader = std::make_unique<pipeReader>(std::move(err->read), "task-stderr");
    return std::unique_ptr<runningProcess>(std::make_unique<windowsProcess>(
        std::move(stdoutReader), std::move(stderrReader), std::move(*job), std::move(process), std::move(wake)));
}

}  // namespace vantral::taskexec
