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
        carry_.append(bytes);
        const std::size_t whole = completeUtf8Prefix(carry_);
        const std::wstring w = widen(std::string_view(carry_).substr(0, whole));
        carry_.erase(0, whole);
        std::size_t off = 0;
        while (off < w.size()) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - off, 8192));
            if (!WriteConsoleW(h_, w.data() + off, chunk, &done, nullptr)) return winError("write", GetLastError());
            if (done == 0) break;
            off += done;
        }
        return {};
    }
    while (!bytes.empty()) {
        DWORD done = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(h_, bytes.data(), chunk, &done, nullptr)) return winError("write", GetLastError());
        bytes.remove_prefix(done);
    }
    return {};
}

Error writeStd(StdStream s, std::string_view bytes) { return HandleWriter(stdHandle(s)).write(bytes); }

}  // namespace vantral::base
