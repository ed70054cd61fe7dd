/*
 * Windows versions of the standard-stream handles, the writer and the stdin reader. Each object
 * checks once, at construction, whether its handle is a console. Consoles are written and read as
 * UTF-16 through the console API, while pipes and files pass UTF-8 bytes unchanged through
 * WriteFile and ReadFile.
 */
#include <windows.h>

#include "base/stdio.h"
#include "base/sys_error.h"
#include "base/utf.h"

namespace vantral::base {

NativeHandle stdHandle(StdStream s) {
    switch (s) {
    case StdStream::in: return GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::out: return GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::err: return GetStdHandle(STD_ERROR_HANDLE);
    }
    return nullptr;
}

bool validHandle(NativeHandle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

HandleWriter::HandleWriter(NativeHandle h) : h_(h) {
    DWORD mode = 0;
    console_ = validHandle(h) && GetConsoleMode(h, &mode) != 0;
}

Error HandleWriter::write(std::string_view bytes) {
    if (!validHandle(h_)) return Error::New("write: invalid handle");
    if (console_) {
        // Bytes left over from an earlier call come first. Only whole sequences are converted, and
        // a cut tail stays in carry_, so "\xE2\x82" followed by "\xAC" prints as one character.
        carry_.append(bytes);
        const std::size_t whole = completeUtf8Prefix(carry_);
        const std::wstring w = widen(std::string_view(carry_).substr(0, whole));
        carry_.erase(0, whole);
        std::size_t off = 0;
        while (off < w.size()) {
            DWORD done = 0;
            // Writes at most 8192 wide characters per call. A call that writes none ends the loop.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - off, 8192));
            if (!WriteConsoleW(h_, w.data() + off, chunk, &done, nullptr)) return winError("write", GetLastError());
            if (done == 0) break;
            off += done;
        }
        return {};
    }
    while (!bytes.empty()) {
        DWORD done = 0;
        // The chunk is capped at 1 MiB so its length fits a DWORD, and a partial write resumes
        // from what was taken.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(h_, bytes.data(), chunk, &done, nullptr)) return winError("write", GetLastError());
        bytes.remove_prefix(done);
    }
    return {};
}

}  // namespace vantral::base

namespace vantral::base {

StdinReader::StdinReader() : h_(GetStdHandle(STD_INPUT_HANDLE)) {
    DWORD mode = 0;
    console_ = validHandle(h_) && GetConsoleMode(h_, &mode) != 0;
}

Result<std::string> StdinReader::read() {
    if (!validHandle(h_)) return std::string();
    if (console_) {
        wchar_t wbuf[4096];
        DWORD n = 0;
        // Reads up to 4096 UTF-16 units in one call and converts them to UTF-8.
        if (!ReadConsoleW(h_, wbuf, 4096, &n, nullptr)) return fail(winError("read standard input", GetLastError()));
        std::string text = narrow(std::wstring_view(wbuf, n));
        // Ctrl+Z at the start of a line ends console input.
        if (text.rfind("\x1a", 0) == 0) return std::string();
        return text;
    }
    std::string buf(16384, '\0');
    DWORD n = 0;
    if (!ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        const DWORD err = GetLastError();
        // A closed pipe or end of file is reported as end of input, not as an error.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::string();
        return fail(winError("read standard input", err));
    }
    buf.resize(n);
    return buf;
}

}  // namespace vantral::base
