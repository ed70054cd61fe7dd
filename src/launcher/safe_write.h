// The only way the launcher writes files into its install tree: links and
// reparse points are refused, and files are replaced atomically, so a reader
// sees the old content or the new one, never a mixture.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace vantral::launcher {

// Examines `path` itself without following a link. Succeeds when it does not
// exist. Refuses, with "<path> 是链接或重解析点，已拒绝使用", a symbolic link,
// a junction (mount point), and a non-directory carrying any other reparse
// point except a deduplication or Unix-socket one; a directory carrying
// another kind of reparse point is accepted. Other failures to examine it are
// returned as the system's error.
base::Error rejectReparse(std::string_view path);

// How writeAtomic puts the temporary file in place: up to `attempts` moves,
// `wait` apart (a virus scanner or an indexer may hold the target for a
// moment; a running program holds it for as long as it runs).
struct ReplacePolicy {
    int attempts = 20;
    std::chrono::milliseconds wait{250};
    // The move of the temporary file onto the target; empty means
    // base::replaceFile. Tests count, fail or delay it here.
    std::function<base::Error(std::string_view from, std::string_view to)> move;
};

// Replaces the file at `path` by one holding `data`: after rejectReparse of
// the file and of the folder it lies in (checked again at every write), the
// bytes go to a new file "<name>.tmp-<random decimal>" beside it (made
// exclusively), are flushed to the disk and the file closed, and the file is
// moved onto the target, replacing it. A failure removes the temporary file.
base::Error writeAtomic(std::string_view path, std::string_view data);
base::Error writeAtomic(std::string_view path, std::string_view data, const ReplacePolicy& policy);

// Files are compared in pieces of this size, never read whole.
inline constexpr std::size_t kCompareChunk = std::size_t{1} << 20;

// Whether the file at `path` can be read and holds exactly `data` (read and
// compared kCompareChunk bytes at a time).
bool holdsExactly(std::string_view path, std::string_view data);

// Makes the file at `path` hold exactly `data`: after rejectReparse of the
// file and of its folder, a file that already holds these bytes (holdsExactly) is left untouched; otherwise
// writeAtomic.
base::Error ensureFile(std::string_view path, std::string_view data);

}  // namespace vantral::launcher
