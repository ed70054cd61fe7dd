#include "launcher/safe_write.h"

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/random.h"
#include "base/scope_exit.h"

namespace vantral::launcher {
namespace {

// A new file beside `path` named "<name>.tmp-<random decimal>"; never an
// existing one.
base::Result<base::File> createTemp(std::string_view path, std::string& tmpPath) {
    const std::string dir = base::dirName(path);
    const std::string prefix = base::baseName(path) + ".tmp-";
    for (int attempt = 0;; ++attempt) {
        std::array<std::uint8_t, 4> raw{};
        if (base::Error e = base::cryptoRandom(raw)) return base::fail(e);
        const std::uint32_t n = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
        tmpPath = base::joinPath(dir, prefix + std::to_string(n));
        base::Result<base::File> f =
            base::File::open(tmpPath, base::File::writeOnly | base::File::create | base::File::exclusive, 0600);
        if (f || !base::isExist(f.error()) || attempt >= 100) return f;
    }
}

}  // namespace

base::Error writeAtomic(std::string_view path, std::string_view data) { return writeAtomic(path, data, {}); }

base::Error writeAtomic(std::string_view path, std::string_view data, const ReplacePolicy& policy) {
    if (base::Error e = rejectReparse(path)) return e;
    // The folder too, at every write: it may have been replaced by a link
    // since the tree was checked at start-up.
    if (base::Error e = rejectReparse(base::dirName(path))) return e;
    std::string tmp;
    base::Result<base::File> file = createTemp(path, tmp);
    if (!file) return file.error();
    // Until the temporary file has taken the target's place, every way out
    // closes and removes it.
    base::ScopeExit removeTemp([&] {
        (void)file->close();
        (void)base::removeFile(tmp);
    });
    // The bytes are on the disk before the file takes the target's place, so
    // that after a power loss the target holds the old content or the new,
    // never a file cut short.
    base::Error err = file->write(data);
    if (!err) err = file->sync();
    base::Error closeErr = file->close();
    if (err) return err;
    if (closeErr) return closeErr;

    const int attempts = policy.attempts > 0 ? policy.attempts : 1;
    base::Error moveErr;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(policy.wait);
        moveErr = policy.move ? policy.move(tmp, path) : base::replaceFile(tmp, path);
        if (!moveErr) break;
    }
    if (moveErr) return moveErr;
    removeTemp.dismiss();
    // The new content is in place; writing the directory entry through
    // (Linux) only makes the rename survive a power loss sooner.
    (void)base::syncDir(base::dirName(path));
    return {};
}

bool holdsExactly(std::string_view path, std::string_view data) {
    base::Result<base::File> f = base::File::open(path, base::File::readOnly, 0);
    if (!f) return false;
    // In pieces: a 32-bit launcher never holds a second whole copy of a
    // client build just to compare it.
    std::string buf(kCompareChunk, '\0');
    std::size_t at = 0;
    for (;;) {
        base::Result<std::size_t> n = f->read(buf.data(), buf.size());
        if (!n) return false;
        if (*n == 0) return at == data.size();
        if (*n > data.size() - at || data.compare(at, *n, std::string_view(buf.data(), *n)) != 0) return false;
        at += *n;
    }
}

base::Error ensureFile(std::string_view path, std::string_view data) {
    if (base::Error e = rejectReparse(path)) return e;
    if (base::Error e = rejectReparse(base::dirName(path))) return e;
    if (holdsExactly(path, data)) return {};
    return writeAtomic(path, data);
}

}  // namespace vantral::launcher
