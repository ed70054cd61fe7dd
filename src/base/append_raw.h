// Growing a string by bytes that are written in place, without first
// filling them with zeros.
#pragma once

#include <cstddef>
#include <string>

namespace vantral::base {

// Appends `n` bytes to `s` and lets fill(char* at) write them.
template <class Fill>
void appendRaw(std::string& s, std::size_t n, Fill fill) {
    const std::size_t size = s.size() + n;
    // The size handed to the operation is not used: libstdc++ 12 passes the
    // grown capacity there instead of the size asked for.
    s.resize_and_overwrite(size, [&](char* buf, std::size_t) {
        fill(buf + size - n);
        return size;
    });
}

}  // namespace vantral::base
