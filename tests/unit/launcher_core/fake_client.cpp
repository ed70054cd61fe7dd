// A stand-in for the client in the supervisor's tests. It finds its plan in
// the file named by its "--server" argument, notes each start (with the
// system's tick count) in "<plan>.runs", and follows the plan line by line:
//   out <text>    writes the line to standard output
//   err <text>    writes the line to standard error
//   args <path>   writes its arguments (after the program), one per line, to <path>
//   child <path>  starts a copy of itself that waits for ever, inheriting its
//                 standard handles, and writes the copy's process id to <path>
//   await <path>  waits until the file <path> exists (the test's go-ahead)
//   wait          waits until it is killed
//   exit <n>      notes the exit in the runs file and ends with status n
// At the end of the plan it ends with status 0.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    return out;
}

bool readAll(const std::string& path, std::string& out) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return true;
}

void writeTo(HANDLE h, const std::string& s) {
    DWORD done = 0;
    WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

void writeFile(const std::string& path, const std::string& s, bool append) {
    HANDLE h = CreateFileW(widen(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    writeTo(h, s);
    CloseHandle(h);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 3;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    if (!args.empty() && args[0] == "--hold") {
        Sleep(INFINITE);
        return 0;
    }
    std::string planPath;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--server") planPath = args[i + 1];
    }
    std::string plan;
    if (planPath.empty() || !readAll(planPath, plan)) return 4;
    const std::string runs = planPath + ".runs";
    writeFile(runs, "start " + std::to_string(GetTickCount64()) + "\n", true);

    std::size_t pos = 0;
    while (pos < plan.size()) {
        std::size_t end = plan.find('\n', pos);
        if (end == std::string::npos) end = plan.size();
        std::string line = plan.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t sp = line.find(' ');
        const std::string verb = line.substr(0, sp);
        const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (verb == "out") {
            writeTo(GetStdHandle(STD_OUTPUT_HANDLE), rest + "\n");
        } else if (verb == "err") {
            writeTo(GetStdHandle(STD_ERROR_HANDLE), rest + "\n");
        } else if (verb == "args") {
            std::string all;
            for (const std::string& a : args) all += a + "\n";
            writeFile(rest, all, false);
        } else if (verb == "child") {
            wchar_t self[1024];
            const DWORD n = GetModuleFileNameW(nullptr, self, 1024);
            std::wstring line = L"\"" + std::wstring(self, n) + L"\" --hold";
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
            si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
            PROCESS_INFORMATION pi{};
            if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 5;
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            writeFile(rest, std::to_string(pi.dwProcessId), false);
        } else if (verb == "await") {
            while (GetFileAttributesW(widen(rest).c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
        } else if (verb == "wait") {
            Sleep(INFINITE);
        } else if (verb == "exit") {
            writeFile(runs, "exit " + std::to_string(GetTickCount64()) + "\n", true);
            ExitProcess(static_cast<UINT>(std::atoi(rest.c_str())));
        }
    }
    return 0;
}
