// The handle owners and ScopeExit, with real descriptors (Linux) and real
// handles (Windows); on Windows also the process helpers of base/win.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/handle.h"
#include "base/scope_exit.h"

#ifdef _WIN32
#include <windows.h>

#include "base/fs.h"
#include "base/sys_error.h"
#include "base/win/error.h"
#include "base/win/process.h"
#include "base/win/text.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vantral::base {
namespace {

// The platform's owner, a way to open one more handle, and a check that a
// handle value is open, asked of the system itself.
#ifdef _WIN32
using Owner = UniqueHandle;
using Raw = HANDLE;
// A manual-reset, unsignalled, unnamed event. Any closable kernel handle would do, and a failed
// create gives NULL.
Raw openOne() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
// GetHandleInformation fails on a handle that is not open, so this asks the kernel rather than the
// owner.
bool isOpen(Raw h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != 0;
}
void closeRaw(Raw h) { CloseHandle(h); }
#else
using Owner = UniqueFd;
using Raw = int;
// One end of a pipe (the other is closed at once).
Raw openOne() {
    int fds[2];
    // O_CLOEXEC keeps the descriptor out of any child process. On failure, -1 is an empty owner,
    // and the test's ASSERT_TRUE(h) then fails.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ::close(fds[1]);
    return fds[0];
}
// F_GETFD fails with -1 for a descriptor that is not open.
bool isOpen(Raw fd) { return ::fcntl(fd, F_GETFD) != -1; }
void closeRaw(Raw fd) { ::close(fd); }
#endif

TEST(Owner, ClosesItsHandleWhenItGoesAway) {
    Raw raw;
    {
        Owner h(openOne());
        ASSERT_TRUE(h);
        // The value is copied out while the owner lives, so it can still be queried after the
        // destructor has run.
        raw = h.get();
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(Owner, ReleaseGivesTheHandleUpOpen) {
    Owner h(openOne());
    ASSERT_TRUE(h);
    const Raw expected = h.get();
    // release hands the value back and leaves the owner empty, so the test must close it itself.
    const Raw raw = h.release();
    EXPECT_EQ(raw, expected);
    EXPECT_FALSE(h);
    h.reset();  // holds nothing: closes nothing
    EXPECT_TRUE(isOpen(raw));
    closeRaw(raw);
}

TEST(Owner, ResetClosesTheOldHandleAndKeepsTheNew) {
    Owner h(openOne());
    const Raw first = h.get();
    const Raw second = openOne();
    // Replacing the held value closes the old one first.
    h.reset(second);
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
    EXPECT_EQ(h.get(), second);
    h.reset(second);  // the handle already held stays open
    EXPECT_TRUE(isOpen(second));
    h.reset();
    EXPECT_FALSE(h);
    EXPECT_FALSE(isOpen(second));
}

// The systems hand a freed number out again: a second close by a moved-from
// owner would close the unrelated handle opened after the first close.
TEST(Owner, MovedFromOwnerNeverClosesAgain) {
    // Declared outside the scope, so it can be checked after a, b and c are destroyed.
    Raw reused;
    {
        Owner a(openOne());
        const Raw raw = a.get();
        Owner b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        Owner c;
        c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_TRUE(isOpen(raw));
        c.reset();
        EXPECT_FALSE(isOpen(raw));
        // The number just freed may be handed out again here. If any of a, b or c closed on
        // destruction, this unrelated handle would end up closed.
        reused = openOne();
        ASSERT_TRUE(isOpen(reused));
    }
    EXPECT_TRUE(isOpen(reused));
    closeRaw(reused);
}

TEST(Owner, MoveAssignmentClosesTheHandleItReplaces) {
    Owner a(openOne());
    Owner b(openOne());
    const Raw replaced = a.get();
    const Raw kept = b.get();
    // Move assignment into a full owner closes the handle it replaces.
    a = std::move(b);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_TRUE(isOpen(kept));
    EXPECT_EQ(a.get(), kept);
    auto& self = a;
    // Self-move assignment through a reference must neither close nor drop the held handle.
    a = std::move(self);
    EXPECT_TRUE(isOpen(kept));
    EXPECT_EQ(a.get(), kept);
}

TEST(Owner, FailureValuesAreEmpty) {
#ifdef _WIN32
    // NULL and INVALID_HANDLE_VALUE are both empty, and both read back as nullptr.
    for (HANDLE failed : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        UniqueHandle h(failed);
        EXPECT_FALSE(h);
        EXPECT_EQ(h.get(), nullptr);
    }
    UniqueHandle h(openOne());
    h.reset(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(h);
    EXPECT_EQ(h.get(), nullptr);
#else
    // Any negative value counts as empty and reads back as -1.
    for (int failed : {-1, -9}) {
        UniqueFd fd(failed);
        EXPECT_FALSE(fd);
        EXPECT_EQ(fd.get(), -1);
    }
    UniqueFd fd(openOne());
    fd.reset(-1);
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.get(), -1);
    // 0 is a descriptor like any other.
    UniqueFd zero(0);
    EXPECT_TRUE(zero);
    // Released so that the owner does not close the test process's standard input.
    EXPECT_EQ(zero.release(), 0);
#endif
}

// A custom deleter and empty value: the deleter sees each value once and
// never the empty one.
struct recordingDeleter {
    std::vector<int>* closed = nullptr;
    void operator()(int v) const { closed->push_back(v); }
};
using Recorded = UniqueResource<int, recordingDeleter, EmptyValue<0>>;

TEST(UniqueResource, CustomDeleterSeesEachValueOnce) {
    std::vector<int> closed;
    {
        Recorded a(7, recordingDeleter{&closed});
        Recorded empty(0, recordingDeleter{&closed});
        // Trace: 7 moves to b, and reset(8) closes 7. Assigning b to c closes c's 9, and c then
        // holds 8. At scope end only c closes anything (8), because a and b are empty and empty
        // holds 0.
        Recorded b(std::move(a));
        b.reset(8);
        EXPECT_EQ(closed, std::vector<int>{7});
        Recorded c(9, recordingDeleter{&closed});
        c = std::move(b);
        EXPECT_EQ(closed, (std::vector<int>{7, 9}));
        EXPECT_EQ(c.get(), 8);
    }
    EXPECT_EQ(closed, (std::vector<int>{7, 9, 8}));
}

TEST(ScopeExit, RunsOnEveryWayOutUnlessDismissed) {
    int runs = 0;
    {
        ScopeExit g([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    {
        ScopeExit g([&] { ++runs; });
        g.dismiss();
    }
    EXPECT_EQ(runs, 1);
    try {
        ScopeExit g([&] { ++runs; });
        // Unwinding from the exception runs the guard: runs goes to 2.
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);
    {
        ScopeExit a([&] { ++runs; });
        // Only b runs, because the moved-from a no longer does; runs reaches 3, not 4.
        ScopeExit b(std::move(a));
    }
    EXPECT_EQ(runs, 3);
}

#ifdef _WIN32
TEST(WinError, KeepsTheSystemCode) {
    // The message is the system text for the code, and the error keeps its win32 domain so
    // isNotExist can recognise it.
    const Error e = win::codeError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.message(), winErrorText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.sysDomain(), SysDomain::win32);
    EXPECT_TRUE(isNotExist(e));

    // Set again before each lastError, because calls in between may overwrite the thread's last
    // error.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(win::lastError().sysCode(), ERROR_ACCESS_DENIED);
    SetLastError(ERROR_ACCESS_DENIED);
    const Error op = win::lastError("OpenThing");
    EXPECT_EQ(op.message(), "OpenThing: " + winErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(op.sysCode(), ERROR_ACCESS_DENIED);
}

TEST(WinText, NulInsideTheTextIsRefused) {
    struct textCase {
        std::string text;
        std::wstring want;  // when accepted
        bool refused;
    };
    // std::string(ptr, len) keeps embedded NULs that a plain literal would cut. A NUL at the
    // start, middle or end is refused, while UTF-8 outside the BMP converts.
    const textCase cases[] = {
        {"", L"", false},
        {"cmd.exe /d /s /c \"echo hi\"", L"cmd.exe /d /s /c \"echo hi\"", false},
        {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", L"\u4e2d\u6587 \U0001F600", false},
        {std::string("echo a\0b", 8), L"", true},
        {std::string("\0", 1), L"", true},
        {std::string("tail\0", 5), L"", true},
    };
    for (const textCase& c : cases) {
        const Result<std::wstring> got = win::toUtf16(c.text);
        const Result<std::wstring> named = win::toUtf16(c.text, "shell command line");
        if (c.refused) {
            // The size is streamed because the text holds a NUL.
            ASSERT_FALSE(got) << c.text.size();
            EXPECT_EQ(got.error(), win::errNulInText());
            ASSERT_FALSE(named);
            // Naming the text changes only the message. The error still is() errNulInText.
            EXPECT_EQ(named.error().message(), "shell command line contains a NUL character");
            EXPECT_TRUE(named.error().is(win::errNulInText()));
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, c.want);
            ASSERT_TRUE(named);
            EXPECT_EQ(*named, c.want);
        }
    }
}

TEST(WinAttributeList, RefusesMoreAttributesThanItHasRoomFor) {
    // A default list holds nothing, so adding to it returns an error.
    win::ProcThreadAttributeList none;
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_TRUE(none.addPseudoConsole(nullptr));

    Owner h(openOne());
    // Room for one attribute: the first add succeeds and the second is refused.
    Result<win::ProcThreadAttributeList> list = win::ProcThreadAttributeList::New(1);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_NE(list->get(), nullptr);
    EXPECT_FALSE(list->addHandleList({h.get()}));
    const Error full = list->addJobList({h.get()});
    EXPECT_EQ(full.message(), "process attribute list is full");
}

// A shell started with the job list attribute is inside the job from the
// start, and closing the job's only handle kills it. The attribute list is
// moved after the values were added and the caller's arrays are gone: the
// values it points to must have moved with it.
TEST(WinJob, ProcessStartedInTheJobDiesWithIt) {
    Result<UniqueHandle> job = win::newKillOnCloseJob();
    ASSERT_TRUE(job) << job.error().message();

    // bInheritHandle TRUE makes both pipe ends and NUL inheritable.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &sa, 0));
    UniqueHandle stdinRead(inRead), stdinWrite(inWrite);  // the shell waits for input that never comes
    // Only the read end goes to the child, while the write end stays open here, so the shell's
    // read never sees end of file.
    ASSERT_TRUE(SetHandleInformation(stdinWrite.get(), HANDLE_FLAG_INHERIT, 0));
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(nul);

    win::ProcThreadAttributeList attrs;
    {
        Result<win::ProcThreadAttributeList> made = win::ProcThreadAttributeList::New(2);
        ASSERT_TRUE(made) << made.error().message();
        std::vector<HANDLE> inherited{stdinRead.get(), nul.get()};
        std::vector<HANDLE> jobs{job->get()};
        ASSERT_FALSE(made->addHandleList(inherited));
        ASSERT_FALSE(made->addJobList(jobs));
        // Overwriting the arrays after adding shows that the list keeps its own copies of the
        // values.
        inherited.assign(2, nullptr);
        jobs.assign(1, nullptr);
        attrs = std::move(*made);
    }

    STARTUPINFOEXW si{};
    // With EXTENDED_STARTUPINFO_PRESENT, cb must be the size of the extended structure.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = stdinRead.get();
    si.StartupInfo.hStdOutput = nul.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = attrs.get();
    std::string shell = getEnv("COMSPEC");
    if (shell.empty()) shell = joinPath(getEnv("SystemRoot"), "System32", "cmd.exe");
    Result<std::wstring> app = win::toUtf16(shell);
    ASSERT_TRUE(app);
    // CreateProcessW may write into the command line, so a writable buffer is passed, not a
    // literal.
    std::wstring line = L"cmd.exe /d /q";
    PROCESS_INFORMATION pi{};
    // bInheritHandles must be TRUE for the handle list to take effect; the list then limits
    // inheritance to the listed handles.
    ASSERT_TRUE(CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, TRUE,
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &si.StartupInfo, &pi))
        << win::lastError().message();
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    // Declared after process, so it runs before that handle is closed, and kills the shell if an
    // assertion leaves early.
    ScopeExit killLeftover([&] { TerminateProcess(process.get(), 9); });

    BOOL inJob = FALSE;
    ASSERT_TRUE(IsProcessInJob(process.get(), job->get(), &inJob));
    EXPECT_TRUE(inJob);
    // A zero timeout only polls: WAIT_TIMEOUT means the shell is still running.
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the shell ended by itself";

    // Closing the job's only handle, with kill-on-close, must terminate the shell.
    job->reset();
    EXPECT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0) << "the shell outlived its job";
}
#endif

}  // namespace
}  // namespace vantral::base
