// A temporary directory that is removed with everything in it at the end of a test.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "test_util.h"

namespace vantral::base {

struct TempDir {
    std::string path = vantral::testing::makeTempDir();
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path), ec);
    }
};

}  // namespace vantral::base
