// What starting a contained child process on Windows needs: a job object
// that kills its processes when its last handle closes, and the attribute
// list of STARTUPINFOEXW (inherited-handle list, job list, pseudo console).
//
// Errors are the system's own (win::codeError: the system text, code kept)
// unless a function says otherwise; callers add their context with "%w".
//
// A typical start:
//
//   auto job = win::newKillOnCloseJob();                  // UniqueHandle
//   auto attrs = win::ProcThreadAttributeList::New(2);
//   attrs->addHandleList({stdinRead, stdoutWrite});        // inheritable handles
//   attrs->addJobList({job->get()});                       // or AssignProcessToJobObject
//   STARTUPINFOEXW si{};  si.StartupInfo.cb = sizeof si;  si.lpAttributeList = attrs->get();
//   win::createProcess(app, line, TRUE, EXTENDED_STARTUPINFO_PRESENT, &si.StartupInfo, &pi);
//
// The list must outlive the creation; it keeps its own copies of the
// handle values given to it, and moving it keeps them valid.
#pragma once

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/handle.h"

namespace vantral::base::win {

// Attribute numbers for UpdateProcThreadAttribute. The SDK headers define
// them only for some _WIN32_WINNT / NTDDI values, so they are spelt out here.
inline constexpr DWORD_PTR kAttributeHandleList = 0x00020002;     // PROC_THREAD_ATTRIBUTE_HANDLE_LIST
inline constexpr DWORD_PTR kAttributeJobList = 0x0002000D;        // PROC_THREAD_ATTRIBUTE_JOB_LIST
inline constexpr DWORD_PTR kAttributePseudoConsole = 0x00020016;  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE

// A new unnamed job object (CreateJobObjectW).
Result<UniqueHandle> createJob();
// Sets JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: when the job's last handle is
// closed, every process still in it is killed.
Error setKillOnClose(HANDLE job);
// createJob + setKillOnClose; failures read "create job object: %w" and
// "configure job object: %w".
Result<UniqueHandle> newKillOnCloseJob();

// CreateProcessW, with one difference: a creation that fails with
// ERROR_INTERNAL_ERROR (the new process ended during its start-up before it
// could report why, a passing condition seen on loaded systems) is tried
// again, up to three times in all, 50 ms apart. Any other failure returns at
// once. Returns what CreateProcessW returns, with the last error as it left it.
BOOL createProcess(const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                   STARTUPINFOW* startupInfo, PROCESS_INFORMATION* info);

// An initialised PROC_THREAD_ATTRIBUTE_LIST, deleted exactly once
// (DeleteProcThreadAttributeList) with its owner. Move-only.
class ProcThreadAttributeList {
public:
    // A list with room for `count` attributes.
    static Result<ProcThreadAttributeList> New(DWORD count);

    // An empty owner: get() is nullptr and nothing can be added.
    ProcThreadAttributeList() noexcept = default;
    ProcThreadAttributeList(ProcThreadAttributeList&& other) noexcept;
    ProcThreadAttributeList& operator=(ProcThreadAttributeList&& other) noexcept;
    ProcThreadAttributeList(const ProcThreadAttributeList&) = delete;
    ProcThreadAttributeList& operator=(const ProcThreadAttributeList&) = delete;
    ~ProcThreadAttributeList();

    // For STARTUPINFOEXW::lpAttributeList.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

    // The child inherits only these handles, which must be inheritable; the
    // process is to be created with bInheritHandles TRUE.
    Error addHandleList(std::span<const HANDLE> handles);
    Error addHandleList(std::initializer_list<HANDLE> handles) { return addHandleList(std::span(handles)); }
    // The child starts inside these jobs: it is never outside them, not even
    // for a moment (Windows 10 and later).
    Error addJobList(std::span<const HANDLE> jobs);
    Error addJobList(std::initializer_list<HANDLE> jobs) { return addJobList(std::span(jobs)); }
    // The child's console is this pseudo console (an HPCON).
    Error addPseudoConsole(void* pseudoConsole);

private:
    Error add(DWORD_PTR attribute, void* value, std::size_t size);
    Error addHandles(DWORD_PTR attribute, std::span<const HANDLE> handles);
    void destroy() noexcept;

    std::unique_ptr<std::byte[]> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD capacity_ = 0;
    DWORD used_ = 0;
    // Attribute values the list points into, kept until it is deleted.
    std::vector<std::unique_ptr<HANDLE[]>> values_;
};

}  // namespace vantral::base::win
