#include "base/stdio.h"

#include <atomic>

namespace vantral::base {
namespace {

std::atomic<std::uint64_t> written[3];

}  // namespace

Error writeStd(StdStream s, std::string_view bytes) {
    Error e = HandleWriter(stdHandle(s)).write(bytes);
    // Counted only whole: a write that failed part-way leaves the count
    // below what the handle got, never above it.
    if (!e) written[static_cast<int>(s)].fetch_add(bytes.size());
    return e;
}

std::uint64_t stdBytesWritten(StdStream s) { return written[static_cast<int>(s)].load(); }

}  // namespace vantral::base
