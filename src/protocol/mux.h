// Mux frames: the binary envelope of byte streams (terminal bytes, screen
// image chunks) on the WebSocket and the "screen-v1" data channel.
//
// Wire layout, integers big-endian: magic "VT2\0", version 1, kind, flags,
// reserved 0, sequence (4 bytes), payload length n (4 bytes), request id
// (16 bytes), then exactly n payload bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::protocol {

enum StreamKind : std::uint8_t {
    StreamTerminal = 1,  // terminal bytes, both ways; the request id is all zero
    StreamUnused = 2,    // valid in the format; this client neither sends nor handles it
    StreamScreen = 3,    // screen image chunks; the request id is the first 16 bytes of SHA-256(requestId)
};

inline constexpr std::size_t kMuxHeaderSize = 32;
inline constexpr std::size_t kMaxMuxPayload = 16384;

struct MuxFrame {
    StreamKind Kind{};
    std::uint8_t Flags = 0;  // carried unchanged; written as 0 and not interpreted
    std::uint32_t Seq = 0;   // never 0
    std::array<std::uint8_t, 16> Request{};
    std::string Payload;     // at most kMaxMuxPayload bytes

    bool operator==(const MuxFrame&) const = default;
};

// The checks shared by encoding and decoding: a known kind, a non-zero
// sequence, the payload bound, no request id on terminal frames.
base::Error validateMuxFrame(const MuxFrame& f);

// The wire bytes of a valid frame.
base::Result<std::string> EncodeMuxFrame(const MuxFrame& f);

// Parses exactly one frame; the payload is copied out of `data`.
base::Result<MuxFrame> DecodeMuxFrame(std::string_view data);

}  // namespace vantral::protocol
