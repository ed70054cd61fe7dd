#include <windows.h>

#include "base/sys_error.h"
#include "client/app/idle_sleep_common.h"

namespace vantral::client {
namespace {

using SetThreadExecutionStateFn = EXECUTION_STATE(WINAPI*)(EXECUTION_STATE);

constexpr EXECUTION_STATE kKeepSystem = 0x80000001;  // ES_CONTINUOUS | ES_SYSTEM_REQUIRED
constexpr EXECUTION_STATE kRelease = 0x80000000;     // ES_CONTINUOUS

}  // namespace

base::Result<stopFunc> preventIdleSleep() {
    HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (kernel == nullptr) return base::fail(base::winError("LoadLibrary kernel32.dll", GetLastError()));
    auto proc = reinterpret_cast<SetThreadExecutionStateFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadExecutionState")));
    if (proc == nullptr) return base::fail(base::winError("GetProcAddress SetThreadExecutionState", GetLastError()));
    return runIdleSleepThread(
        [proc]() -> base::Error {
            if (proc(kKeepSystem) == 0) return base::winError("SetThreadExecutionState", GetLastError());
            return {};
        },
        [proc] { proc(kRelease); });
}

}  // namespace vantral::client
