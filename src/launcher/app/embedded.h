// The bytes compiled into the launcher as resources: both client builds,
// packed (launcher/core/packed_core.h), and the PEM bundle of root
// certificates.
#pragma once

#include <string_view>

#include "base/error.h"
#include "launcher/core/core_files.h"

namespace vantral::launcher::app {

// A view of the RCDATA resource `id` of the running executable; the bytes
// live as long as the program. Errors: "resource <id>: <system error>".
base::Result<std::string_view> embeddedResource(int id);

// The three embedded byte sequences, the client builds still packed. An
// empty resource is refused.
base::Result<core::embeddedCore> loadEmbeddedCore();

}  // namespace vantral::launcher::app
