// The core files' platform part where the launcher does not run (tests only).
#include "launcher/core/core_files.h"

namespace vantral::launcher::core {

std::uint16_t nativeProcessorArchitecture() {
#if defined(__i386__)
    return kProcessorArchitectureIntel;
#elif defined(__aarch64__)
    return kProcessorArchitectureArm64;
#else
    return kProcessorArchitectureAmd64;
#endif
}

}  // namespace vantral::launcher::core
