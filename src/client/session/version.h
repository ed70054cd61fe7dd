// Build-time texts of the client.
#pragma once

#include "client_source.h"  // generated: VANTRAL_CLIENT_SOURCE

namespace vantral::client {

inline constexpr const char* clientVersion = "20261015-operations-v1";
inline constexpr const char* clientSource = VANTRAL_CLIENT_SOURCE;

}  // namespace vantral::client
