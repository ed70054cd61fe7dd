// Reads a small file only when the path itself names a regular file: a link
// (or reparse point) at the path is refused, and the check is made on the
// opened file, so the file cannot be swapped between check and read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantral::client {

enum class fileRefusal { notRegular, readFailed };

// The content (cut after 64 KiB); notRegular when the path is missing, a link
// or not a regular file, readFailed when it cannot be read.
std::expected<std::string, fileRefusal> readRegularFileNoFollow(std::string_view path);

}  // namespace vantral::client
