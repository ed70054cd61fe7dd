/*
 * POSIX versions of the standard-stream handles, the byte writer and the standard-input reader,
 * all working on plain file descriptors.
 */
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/stdio.h"
#include "base/sys_error.h"

namespace vantral::base {

NativeHandle stdHandle(StdStream s) {
    switch (s) {
    case StdStream::in: return STDIN_FILENO;
    case StdStream::out: return STDOUT_FILENO;
    case StdStream::err: return STDERR_FILENO;
    }
    return -1;
}

bool validHandle(NativeHandle h) { return h >= 0; }

HandleWriter::HandleWriter(NativeHandle h) : h_(h) {}

// Loops until every byte is written, because write may accept only part of the buffer. An
// interrupted call is retried, and any other failure returns "write: <system text>" with the rest
// unwritten.
Error HandleWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(h_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vantral::base

namespace vantral::base {

StdinReader::StdinReader() : h_(STDIN_FILENO) {}

Result<std::string> StdinReader::read() {
    std::string buf(16384, '\0');
    for (;;) {
        // One read of up to 16384 bytes. A result of zero bytes, the end of input, yields the
        // empty string that callers take as end.
        const ssize_t n = ::read(h_, buf.data(), buf.size());
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (errno != EINTR) return fail(sysError("read standard input", errno));
    }
}

}  // namespace vantral::base
