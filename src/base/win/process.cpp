#include "base/win/process.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/win/error.h"

namespace vantral::base::win {

#ifdef PROC_THREAD_ATTRIBUTE_HANDLE_LIST
static_assert(kAttributeHandleList == PROC_THREAD_ATTRIBUTE_HANDLE_LIST);
#endif
#ifdef PROC_THREAD_ATTRIBUTE_JOB_LIST
static_assert(kAttributeJobList == PROC_THREAD_ATTRIBUTE_JOB_LIST);
#endif
#ifdef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
static_assert(kAttributePseudoConsole == PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE);
#endif

Result<UniqueHandle> createJob() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail(lastError());
    return job;
}

Error setKillOnClose(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return lastError();
    return {};
}

Result<UniqueHandle> newKillOnCloseJob() {
    Result<UniqueHandle> job = createJob();
    if (!job) return fail(Errorf("create job object: %w", job.error()));
    if (Error e = setKillOnClose(job->get())) return fail(Errorf("configure job object: %w", e));
    return job;
}

BOOL createProcess(const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                   STARTUPINFOW* startupInfo, PROCESS_INFORMATION* info) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application, commandLine, nullptr, nullptr, inheritHandles, flags, nullptr, nullptr,
                           startupInfo, info))
            return TRUE;
        const DWORD err = GetLastError();
        if (err != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            SetLastError(err);
            return FALSE;
        }
        Sleep(50);
    }
}

Result<ProcThreadAttributeList> ProcThreadAttributeList::New(DWORD count) {
    SIZE_T size = 0;
    // Fails by design (ERROR_INSUFFICIENT_BUFFER) and reports the size.
    (void)InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return fail(lastError());
    ProcThreadAttributeList l;
    l.buffer_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(l.buffer_.get());
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return fail(lastError());
    l.list_ = list;
    l.capacity_ = count;
    return l;
}

ProcThreadAttributeList::ProcThreadAttributeList(ProcThreadAttributeList&& other) noexcept
    : buffer_(std::move(other.buffer_)), list_(std::exchange(other.list_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)), used_(std::exchange(other.used_, 0)),
      values_(std::move(other.values_)) {}

ProcThreadAttributeList& ProcThreadAttributeList::operator=(ProcThreadAttributeList&& other) noexcept {
    if (this != &other) {
        destroy();
        buffer_ = std::move(other.buffer_);
        list_ = std::exchange(other.list_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
        values_ = std::move(other.values_);
    }
    return *this;
}

ProcThreadAttributeList::~ProcThreadAttributeList() { destroy(); }

void ProcThreadAttributeList::destroy() noexcept {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    list_ = nullptr;
    buffer_.reset();
    values_.clear();
    capacity_ = used_ = 0;
}

Error ProcThreadAttributeList::add(DWORD_PTR attribute, void* value, std::size_t size) {
    if (list_ == nullptr) return Error::New("process attribute list is not initialized");
    if (used_ >= capacity_) return Error::New("process attribute list is full");
    if (!UpdateProcThreadAttribute(list_, 0, attribute, value, size, nullptr, nullptr)) return lastError();
    ++used_;
    return {};
}

Error ProcThreadAttributeList::addHandles(DWORD_PTR attribute, std::span<const HANDLE> handles) {
    // The list keeps a pointer to the values: they live as long as it does
    // (room is made first, so that keeping them cannot fail once added).
    values_.reserve(values_.size() + 1);
    auto copy = std::make_unique<HANDLE[]>(handles.size());
    std::copy(handles.begin(), handles.end(), copy.get());
    if (Error e = add(attribute, copy.get(), handles.size_bytes())) return e;
    values_.push_back(std::move(copy));
    return {};
}

Error ProcThreadAttributeList::addHandleList(std::span<const HANDLE> handles) {
    return addHandles(kAttributeHandleList, handles);
}

Error ProcThreadAttributeList::addJobList(std::span<const HANDLE> jobs) { return addHandles(kAttributeJobList, jobs); }

Error ProcThreadAttributeList::addPseudoConsole(void* pseudoConsole) {
    // This attribute's value is the HPCON itself, not a pointer to it.
    return add(kAttributePseudoConsole, pseudoConsole, sizeof(void*));
}

}  // namespace vantral::base::win
