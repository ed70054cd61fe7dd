// The pseudo-console backend on Windows: ConPTY, the shell in a
// kill-on-close job attached through the process attribute list (it is
// never outside the job, not even for a moment), input and output through
// private pipes.
//
// Killing terminates the job and waits until it has no process left.
// Stopping the reader closes the pseudo console, whose host then lets go of
// the output pipe: the reader gets what is left, then the end. A read that
// is still blocked with nothing to read is cancelled (CancelSynchronousIo).
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/handle.h"
#include "base/sys_error.h"
#include "base/win/error.h"
#include "base/win/process.h"
#include "base/win/text.h"
#include "client/terminal/shell_command.h"
#include "client/terminal/terminal_backend.h"
#include "client/terminal/terminal_session.h"

namespace vantral::client {
namespace {

using base::UniqueHandle;

using HPCON_ = void*;
using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON_*);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(HPCON_, COORD);
using ClosePseudoConsoleFn = void(WINAPI*)(HPCON_);

// How often the kill looks again at the job's process count.
constexpr DWORD kKillPollMs = 5;

// The pseudo-console functions, bound once from kernel32.dll in the system directory.
struct conPTYApi {
    CreatePseudoConsoleFn create = nullptr;
    ResizePseudoConsoleFn resize = nullptr;
    ClosePseudoConsoleFn close = nullptr;
};

const conPTYApi& api() {
    static const conPTYApi bound = [] {
        conPTYApi a;
        HMODULE k = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!k) return a;
        a.create = reinterpret_cast<CreatePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "CreatePseudoConsole")));
        a.resize = reinterpret_cast<ResizePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "ResizePseudoConsole")));
        a.close = reinterpret_cast<ClosePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "ClosePseudoConsole")));
        return a;
    }();
    return bound;
}

struct pseudoConsoleCloser {
    void operator()(HPCON_ pc) const noexcept { api().close(pc); }
};
// An owned pseudo console (ClosePseudoConsole).
using UniquePseudoConsole = base::UniqueResource<HPCON_, pseudoConsoleCloser>;

// An HRESULT as an error: the system's text for one that wraps a Win32 code.
base::Error hresultError(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return base::win::codeError(HRESULT_CODE(hr));
    return base::Error::Sys(base::SysDomain::win32, static_cast<std::uint32_t>(hr),
                            base::format("HRESULT %#x", static_cast<std::uint32_t>(hr)));
}

class conPTYBackend final : public terminalBackend {
public:
    conPTYBackend(UniquePseudoConsole pc, UniqueHandle job, UniqueHandle process, UniqueHandle inWrite,
                  UniqueHandle outRead, base::win::ProcThreadAttributeList attrs)
        : pconsole_(std::move(pc)), job_(std::move(job)), process_(std::move(process)), inWrite_(std::move(inWrite)),
          outRead_(std::move(outRead)), attrs_(std::move(attrs)) {}

    terminalRead read(std::span<char> buf, bool wait) override {
        {
            std::lock_guard lk(readMu_);
            if (!reader_) {
                HANDLE self = nullptr;
                if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS))
                    reader_.reset(self);
            }
            if (wait && stopped_ && readyBytes() == 0) return {0, true};
            reading_ = true;
        }
        const terminalRead r = readConsolePipe(outRead_.get(), buf, wait);
        std::lock_guard lk(readMu_);
        reading_ = false;
        return r;
    }

    base::Error write(std::string_view data) override {
        DWORD written = 0;
        if (!WriteFile(inWrite_.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
            return base::winError("write terminal input", GetLastError());
        if (written < data.size()) return base::Error::New("short write");
        return {};
    }

    base::Error resize(std::uint16_t cols, std::uint16_t rows) override {
        std::lock_guard lk(consoleMu_);
        if (!pconsole_) return {};
        const HRESULT hr = api().resize(pconsole_.get(), COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
        if (FAILED(hr)) return base::winError("ResizePseudoConsole", static_cast<std::uint32_t>(hr));
        return {};
    }

    void waitExit() override { WaitForSingleObject(process_.get(), INFINITE); }

    base::Error killAll(std::chrono::steady_clock::time_point deadline) override {
        if (!TerminateJobObject(job_.get(), 1))
            return base::Errorf("TerminateJobObject: %w", base::win::lastError());
        // Termination is asynchronous: wait until the job is empty.
        for (;;) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
            if (!QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                           nullptr))
                return {};  // nothing to wait on: the process wait bounds the close
            if (info.ActiveProcesses == 0) return {};
            if (std::chrono::steady_clock::now() >= deadline)
                return base::Error::New("wait for terminal process: timeout");
            Sleep(kKillPollMs);
        }
    }

    void stopReading() override {
        {
            std::lock_guard lk(consoleMu_);
            pconsole_.reset();
        }
        std::lock_guard lk(readMu_);
        stopped_ = true;
        // Only a read that has nothing left to read is cancelled.
        if (reading_ && reader_ && readyBytes() == 0) CancelSynchronousIo(reader_.get());
    }

    void release() override {
        {
            std::lock_guard lk(consoleMu_);
            pconsole_.reset();
        }
        inWrite_.reset();
        outRead_.reset();
        job_.reset();
        attrs_ = base::win::ProcThreadAttributeList();
        reader_.reset();
    }

private:
    DWORD readyBytes() {
        DWORD avail = 0;
        if (!PeekNamedPipe(outRead_.get(), nullptr, 0, nullptr, &avail, nullptr)) return 0;
        return avail;
    }

    std::mutex consoleMu_;
    UniquePseudoConsole pconsole_;  // guarded by consoleMu_
    UniqueHandle job_;
    UniqueHandle process_;  // stays until the backend goes: waitExit may be inside a wait on it
    UniqueHandle inWrite_;
    UniqueHandle outRead_;
    base::win::ProcThreadAttributeList attrs_;
    std::mutex readMu_;
    UniqueHandle reader_;  // the reading thread, for CancelSynchronousIo; guarded by readMu_
    bool reading_ = false;  // guarded by readMu_
    bool stopped_ = false;  // guarded by readMu_
};

struct pipeEnds {
    UniqueHandle read, write;
};

base::Result<pipeEnds> newPipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return base::fail(base::win::lastError("CreatePipe"));
    return pipeEnds{UniqueHandle(r), UniqueHandle(w)};
}

}  // namespace

terminalRead readConsolePipe(void* pipe, std::span<char> buf, bool wait) {
    DWORD want = static_cast<DWORD>(buf.size());
    if (!wait) {
        DWORD avail = 0;
        // Nothing ready now; the waiting read tells the end.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return {};
        want = std::min(want, avail);
    }
    DWORD n = 0;
    if (!ReadFile(pipe, buf.data(), want, &n, nullptr)) return {n, true};  // broken pipe: the console has gone
    return {n, false};  // a successful read of zero bytes is not the end
}

base::Result<std::unique_ptr<terminalBackend>> startTerminalBackend(const std::string& shell) {
    if (!api().create || !api().resize || !api().close)
        return base::fail(base::Error::New("pseudo consoles are not available on this version of Windows"));
    const std::string line = windowsShellCommandLine(shell);
    base::Result<std::wstring> wline = base::win::toUtf16(line, "shell command line");
    if (!wline) return base::fail(wline.error());

    // Every handle is owned until the end: each way out closes what has been
    // opened; on success ownership moves into the backend.
    base::Result<pipeEnds> in = newPipe();
    if (!in) return base::fail(in.error());
    base::Result<pipeEnds> out = newPipe();
    if (!out) return base::fail(out.error());

    HPCON_ made = nullptr;
    const HRESULT hr = api().create(COORD{kInitialCols, kInitialRows}, in->read.get(), out->write.get(), 0, &made);
    if (hr != S_OK) return base::fail(base::Errorf("CreatePseudoConsole: %w", hresultError(hr)));
    UniquePseudoConsole pc(made);

    base::Result<UniqueHandle> job = base::win::createJob();
    if (!job) return base::fail(base::Errorf("CreateJobObject: %w", job.error()));
    if (base::Error e = base::win::setKillOnClose(job->get()))
        return base::fail(base::Errorf("SetInformationJobObject: %w", e));

    base::Result<base::win::ProcThreadAttributeList> attrs = base::win::ProcThreadAttributeList::New(2);
    if (!attrs) return base::fail(base::Errorf("create process attribute list: %w", attrs.error()));
    if (base::Error e = attrs->addPseudoConsole(pc.get()))
        return base::fail(base::Errorf("attach pseudoconsole: %w", e));
    if (base::Error e = attrs->addJobList({job->get()})) return base::fail(base::Errorf("attach terminal job: %w", e));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // No standard handles of ours: the shell's are the pseudo console's.
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.lpAttributeList = attrs->get();
    PROCESS_INFORMATION pi{};
    // No handle of the client is inherited: the shell needs only the pseudo
    // console, and must not hold the connection's socket or the client's own
    // console pipes.
    if (!base::win::createProcess(nullptr, wline->data(), FALSE, EXTENDED_STARTUPINFO_PRESENT, &si.StartupInfo, &pi))
        return base::fail(base::Errorf("CreateProcess: %w", base::win::lastError()));
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    // The pseudo console has its own copies of its ends of the pipes.
    in->read.reset();
    out->write.reset();
    return std::unique_ptr<terminalBackend>(std::make_unique<conPTYBackend>(
        std::move(pc), std::move(*job), std::move(process), std::move(in->write), std::move(out->read),
        std::move(*attrs)));
}

}  // namespace vantral::client
