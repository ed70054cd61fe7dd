// SHA-1, used only for the WebSocket opening handshake's accept value.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vantral::net {

std::array<std::uint8_t, 20> sha1(std::string_view data);

}  // namespace vantral::net
