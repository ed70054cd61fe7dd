// A small command for the task runner's tests, started through the real
// command interpreter. Its arguments are steps, run in order:
//   lines N       writes N lines "%08d\n" (1..N) to standard output in one write
//   errlines N    the same to standard error
//   stdin         reads standard input to its end, then writes "stdin bytes: <count>\n"
//   pid           writes "pid <process id>\n"
//   injob         (Windows) writes "in job: yes\n" or "in job: no\n"
//   sleep MS      sleeps MS milliseconds
//   spawn ARGS... starts another copy of itself with ARGS (which end the list)
//                 in the background, sharing standard output and error, writes
//                 "spawned <its process id>\n" and exits without waiting
//   exit CODE     exits with CODE (may be negative)
#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace {

#ifdef _WIN32
void writeAll(DWORD which, const std::string& s) {
    HANDLE h = GetStdHandle(which);
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        DWORD done = 0;
        if (!WriteFile(h, p, static_cast<DWORD>(left), &done, nullptr)) std::exit(120);
        p += done;
        left -= done;
    }
}
void writeOut(const std::string& s) { writeAll(STD_OUTPUT_HANDLE, s); }
void writeErr(const std::string& s) { writeAll(STD_ERROR_HANDLE, s); }
#else
void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) std::exit(120);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}
void writeOut(const std::string& s) { writeAll(1, s); }
void writeErr(const std::string& s) { writeAll(2, s); }
#endif

std::string lines(long n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 9);
    char buf[32];
    for (long i = 1; i <= n; ++i) {
        std::snprintf(buf, sizeof buf, "%08ld\n", i);
        out += buf;
    }
    return out;
}

long readStdin() {
    long total = 0;
    char buf[4096];
#ifdef _WIN32
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) break;
        total += got;
    }
#else
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        total += n;
    }
#endif
    return total;
}

long processId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

void spawnSelf(int argc, char** argv, int from) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    for (int i = from; i < argc; ++i) {
        line += L" ";
        for (const char* c = argv[i]; *c; ++c) line += static_cast<wchar_t>(*c);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        std::exit(121);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    writeOut("spawned " + std::to_string(pi.dwProcessId) + "\n");
#else
    (void)argc;
    std::string self = "/proc/self/exe";
    char resolved[4096];
    const ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
    if (n <= 0) std::exit(121);
    resolved[n] = '\0';
    argv[from - 1] = resolved;
    pid_t pid;
    if (posix_spawn(&pid, resolved, nullptr, nullptr, argv + from - 1, environ) != 0) std::exit(121);
    writeOut("spawned " + std::to_string(pid) + "\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "0";
        if (step == "lines") {
            writeOut(lines(std::atol(arg)));
            ++i;
        } else if (step == "errlines") {
            writeErr(lines(std::atol(arg)));
            ++i;
        } else if (step == "stdin") {
            writeOut("stdin bytes: " + std::to_string(readStdin()) + "\n");
        } else if (step == "pid") {
            writeOut("pid " + std::to_string(processId()) + "\n");
        } else if (step == "injob") {
#ifdef _WIN32
            BOOL in = FALSE;
            IsProcessInJob(GetCurrentProcess(), nullptr, &in);
            writeOut(in ? "in job: yes\n" : "in job: no\n");
#endif
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg)));
            ++i;
        } else if (step == "spawn") {
            spawnSelf(argc, argv, i + 1);
            return 0;
        } else if (step == "exit") {
            return std::atoi(arg);
        } else {
            writeErr("unknown step " + step + "\n");
            return 122;
        }
    }
    return 0;
}
