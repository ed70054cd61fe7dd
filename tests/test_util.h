// Helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/fs.h"
#include "base/random.h"

namespace vantral::testing {

// A fresh directory under the system's temporary directory.
inline std::string makeTempDir(const std::string& prefix = "vantral-test") {
    std::uint8_t raw[8];
    (void)base::cryptoRandom(raw);
    std::string dir = base::joinPath(base::tempDir(), prefix + "-" + base::hexLower(raw));
    (void)base::mkdirAll(dir, 0700);
    return dir;
}

}  // namespace vantral::testing
