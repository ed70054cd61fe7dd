// Helpers shared by the unit tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
#include <cstdlib>
#include <ctime>
#endif

#include "base/fs.h"
#include "base/random.h"

namespace vantral::testing {

// How long a test waits for something that must happen.
inline constexpr std::chrono::seconds kPatience{30};

// A fresh directory under the system's temporary directory.
inline std::string makeTempDir(const std::string& prefix = "vantral-test") {
    std::uint8_t raw[8];
    (void)base::cryptoRandom(raw);
    std::string dir = base::joinPath(base::tempDir(), prefix + "-" + base::hexLower(raw));
    (void)base::mkdirAll(dir, 0700);
    return dir;
}

// Sets an environment variable of this process; an empty value removes it.
inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
    SetEnvironmentVariableW(base::widen(name).c_str(), value.empty() ? nullptr : base::widen(value).c_str());
#else
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
#endif
}

#ifndef _WIN32
// Sets the local time zone of this process for one test.
class timeZone {
public:
    explicit timeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        if (old) saved_ = old;
        hadOld_ = old != nullptr;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~timeZone() {
        if (hadOld_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool hadOld_ = false;
};
#endif

}  // namespace vantral::testing
