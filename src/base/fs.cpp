/*
 * Provides path helpers, a whole-file reader and a durable replace. writeFileDurably creates a
 * uniquely named temporary file beside the target, writes and flushes it, renames it over the
 * target with replaceFile, and then syncs the directory through an atomic hook that tests can swap
 * with setSyncDirForTest. Any failure before the rename removes the temporary file and is returned
 * in err; only a failed directory sync is returned in syncErr.
 */
#include "base/fs.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "base/random.h"
#include "base/scope_exit.h"

namespace vantral::base {
namespace {

// Loaded atomically, so a test can swap it while other threads write files; nullptr means syncDir.
std::atomic<SyncDirFunc> syncDirHook{nullptr};

Error syncDirOrHook(std::string_view dir) {
    const SyncDirFunc hook = syncDirHook.load();
    return hook ? hook(dir) : syncDir(dir);
}

}  // namespace

// A separator is added only when a does not already end in '/' or the platform separator. Leading
// separators in b are kept, so joinPath("a/", "/b") gives "a//b".
std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    const char last = out.back();
    if (last != '/' && last != kPathSeparator) out.push_back(kPathSeparator);
    out.append(b);
    return out;
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return joinPath(joinPath(a, b), c);
}

// "a/b/c" gives "a/b", "/x" gives "/", "a/b/" gives "a/b" and "file" gives ".". Only Windows also
// splits at '/' and keeps "C:\" for "C:\x".
std::string dirName(std::string_view path) {
    const std::size_t pos = path.find_last_of(kPathSeparator == '/' ? "/" : "\\/");
    if (pos == std::string_view::npos) return ".";
    if (pos == 0) return std::string(path.substr(0, 1));
#ifdef _WIN32
    if (pos == 2 && path[1] == ':') return std::string(path.substr(0, 3));
#endif
    return std::string(path.substr(0, pos));
}

// Splits at both slashes on every platform, and a path ending in a separator gives "".
std::string baseName(std::string_view path) {
    const std::size_t pos = path.find_last_of("\\/");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Reads in 64 KiB chunks until read returns zero; the file is closed when f goes out of scope.
Result<std::string> readFile(std::string_view path) {
    auto f = File::open(path, File::readOnly, 0);
    if (!f) return fail(f.error());
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = f->read(buf, sizeof buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

void setSyncDirForTest(SyncDirFunc f) { syncDirHook.store(f); }

DurableWrite writeFileDurably(std::string_view path, std::string_view data, std::uint32_t mode,
                              std::string_view tempPrefix) {
    const std::string dir = dirName(path);
    std::string tmp;
    File file;
    // Up to 101 names are tried. Only an "already exists" failure retries with fresh random bytes;
    // a randomness error or any other open error returns at once, with nothing to clean up.
    for (int attempt = 0;; ++attempt) {
        std::array<std::uint8_t, 8> raw{};
        if (Error e = cryptoRandom(raw)) return {e, {}};
        tmp = joinPath(dir, std::string(tempPrefix) + hexLower(raw) + ".tmp");
        Result<File> f = File::open(tmp, File::writeOnly | File::create | File::exclusive, mode);
        if (f) {
            file = std::move(*f);
            break;
        }
        if (!isExist(f.error()) || attempt >= 100) return {f.error(), {}};
    }
    // Until the file has taken its place, every way out removes it.
    ScopeExit removeTemp([&] {
        (void)file.close();
        (void)removeFile(tmp);
    });
    // Set again after creation because the mode given to open is reduced by the umask.
    if (Error e = chmodPath(tmp, mode)) return {e, {}};
    if (Error e = file.write(data)) return {e, {}};
    if (Error e = file.sync()) return {e, {}};
    if (Error e = file.close()) return {e, {}};
    // A failure here leaves the old file in place, and the guard removes tmp. After success tmp no
    // longer exists under that name, so the guard is dismissed.
    if (Error e = replaceFile(tmp, path)) return {e, {}};
    removeTemp.dismiss();
    // The new file is already in place, so a failed directory sync is reported apart from err.
    return {{}, syncDirOrHook(dir)};
}

}  // namespace vantral::base
