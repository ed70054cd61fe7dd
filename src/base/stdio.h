// Writing to the process's standard streams and to other native handles.
// On Windows a console window receives wide characters and anything else
// (pipe, file) the UTF-8 bytes unchanged; elsewhere bytes are written as is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::base {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

enum class StdStream { in, out, err };

// The process's current handle for a standard stream (may be invalid).
NativeHandle stdHandle(StdStream s);
bool validHandle(NativeHandle h);

// Writes UTF-8 text or bytes to one handle. A console window gets wide
// characters; a UTF-8 sequence cut at the end of one write is kept and
// completed by the next.
class HandleWriter {
public:
    explicit HandleWriter(NativeHandle h);
    Error write(std::string_view bytes);
    bool isConsole() const { return console_; }
    NativeHandle handle() const { return h_; }

private:
    NativeHandle h_;
    bool console_ = false;
    std::string carry_;
};

// Writes all bytes to the current standard output or error (one call).
Error writeStd(StdStream s, std::string_view bytes);

// How many bytes writeStd has handed to a stream's handle so far, for a
// redirect that must know when everything written has come through.
std::uint64_t stdBytesWritten(StdStream s);

}  // namespace vantral::base

namespace vantral::base {

// Reads standard input as UTF-8 (a console window is read as wide characters
// and converted). An empty result means end of input.
class StdinReader {
public:
    StdinReader();
    Result<std::string> read();

private:
    NativeHandle h_;
    [[maybe_unused]] bool console_ = false;  // read as wide characters (Windows)
};

}  // namespace vantral::base
