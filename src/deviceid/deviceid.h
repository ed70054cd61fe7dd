// The stable device id: "dev_" and 32 lower-case hexadecimal digits, kept in
// a small file (the id and a line feed, owner read/write only) so that it
// survives restarts and upgrades.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::deviceid {

// Loads the id stored at `path`, or creates the file with a new id when the
// file (or a directory on its path) does not exist. An existing file with
// invalid content is never replaced.
base::Result<std::string> LoadOrCreate(std::string_view path);

// The valid id stored at `path`; also makes the file owner read/write only.
base::Result<std::string> read(std::string_view path);

// True when `id` has the form of a device id (no surrounding white space).
bool validDeviceID(std::string_view id);

}  // namespace vantral::deviceid
