// WebSocket frames (RFC 6455): header parsing, client frame encoding and
// masking. Pure functions over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::net::ws {

enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Largest message the client accepts (all fragments together).
inline constexpr std::uint64_t kMaxMessage = 64ull << 20;

struct FrameHeader {
    bool fin = false;
    Opcode opcode = continuation;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    std::uint64_t length = 0;
    std::size_t headerSize = 0;
};

// Parses the header at the start of `bytes`. Nothing when more bytes are
// needed; an error for a header a server may not send (reserved bits,
// unknown opcodes, masked frames, bad control frames, oversized lengths).
base::Result<std::optional<FrameHeader>> parseServerFrameHeader(std::string_view bytes);

// XORs `data` with the mask, starting at mask position `offset`.
void maskBytes(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::size_t offset = 0);

// Appends one final, masked client frame.
void appendClientFrame(std::string& out, Opcode op, std::string_view payload, const std::array<std::uint8_t, 4>& mask);

// The text of a received close status, as "websocket: close 1000 (normal): reason".
std::string closeErrorText(int code, std::string_view reason);

}  // namespace vantral::net::ws
