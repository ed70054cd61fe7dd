// The optional log file: appended to, rotated by size when the client starts
// (copies "<path>.1" newest to "<path>.3" oldest), and fed by the process log
// before standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vantral::client {

inline constexpr std::int64_t kLogRotateBytes = 10485760;
inline constexpr int kLogCopies = 3;

// Does nothing for an empty path. Otherwise prepares the directory, rotates,
// opens the file and points the process log at file + standard error.
base::Error setupLogFile(std::string_view path);

// Moves the file to copy 1 (shifting older copies up, dropping copy
// `copies`) when it is at least `limit` bytes long.
base::Error rotateLogFile(std::string_view path, std::int64_t limit, int copies);

}  // namespace vantral::client
