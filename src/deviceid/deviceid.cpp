/*
 * Keeps one device id per path. read() returns a validated id and tightens the file's permissions.
 * LoadOrCreate() calls it first and generates and exclusively creates a new file only when none
 * exists.
 */
#include "deviceid/deviceid.h"

#include <array>
#include <cstdint>

#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/strings.h"

namespace vantral::deviceid {

bool validDeviceID(std::string_view id) {
    // 36 characters: the "dev_" prefix and 32 lower-case hex digits, the form hexLower gives for
    // 16 bytes; upper-case digits are rejected.
    if (id.size() != 36 || id.substr(0, 4) != "dev_") return false;
    for (char c : id.substr(4)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

base::Result<std::string> read(std::string_view path) {
    auto content = base::readFile(path);
    if (!content) return base::fail(content.error());
    // Trimming lets the trailing line feed written by LoadOrCreate pass validation.
    const std::string_view id = base::trimSpace(*content);
    if (!validDeviceID(id)) return base::fail(base::Errorf("invalid device id in %s", path));
    if (base::Error e = base::chmodPath(path, 0600)) return base::fail(base::Errorf("secure device id file: %w", e));
    return std::string(id);
}

base::Result<std::string> LoadOrCreate(std::string_view rawPath) {
    const std::string path(base::trimSpace(rawPath));
    if (path.empty()) return base::fail(base::Error::New("device id path is empty"));

    auto existing = read(path);
    if (existing) return existing;
    // Only a missing file leads to creation; an invalid id or a permission error is returned as
    // is, so an existing file is never overwritten.
    if (!base::isNotExist(existing.error())) return existing;

    if (base::Error e = base::mkdirAll(base::dirName(path), 0700))
        return base::fail(base::Errorf("create device id directory: %w", e));

    std::array<std::uint8_t, 16> raw{};
    if (base::Error e = base::cryptoRandom(raw)) return base::fail(base::Errorf("generate device id: %w", e));
    const std::string id = "dev_" + base::hexLower(raw);

    // Exclusive create fails if the file appeared since read(), so two processes never both write
    // an id.
    auto file = base::File::open(path, base::File::writeOnly | base::File::create | base::File::exclusive, 0600);
    if (!file) {
        // Another process created the file since we looked: its id wins.
        if (base::isExist(file.error())) return read(path);
        return base::fail(base::Errorf("create device id: %w", file.error()));
    }
    base::Error written = file->write(id + "\n");
    if (!written) written = file->sync();
    (void)file->close();
    // A failed write or sync removes the partial file, so the next call can create it again.
    if (written) {
        (void)base::removeFile(path);
        return base::fail(base::Errorf("write device id: %w", written));
    }
    return id;
}

}  // namespace vantral::deviceid
