// Base64 lives in base (base/base64.h); this header keeps the names that
// protocol code uses unqualified until every user includes the base one.
#pragma once

#include "base/base64.h"

namespace vantral::protocol {

using base::appendBase64;
using base::decodeBase64;

}  // namespace vantral::protocol
