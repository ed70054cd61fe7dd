/*
 * Decodes the headers of frames received from a server and encodes the masked frames a client
 * sends. parseServerFrameHeader looks only at the 2 to 10 header bytes. It returns an empty
 * optional until they are all present, so the caller can read more and retry with a longer view,
 * and it never touches the payload. appendClientFrame writes a final frame header with the mask
 * bit set, then the mask, then the payload XORed in place by maskBytes. closeErrorText turns a
 * close status and reason into error text.
 */
#include "net/websocket_frame.h"

#include <cstring>

#include "base/format.h"

namespace vantral::net::ws {

base::Result<std::optional<FrameHeader>> parseServerFrameHeader(std::string_view b) {
    if (b.size() < 2) return std::optional<FrameHeader>();
    const auto b0 = static_cast<std::uint8_t>(b[0]);
    const auto b1 = static_cast<std::uint8_t>(b[1]);
    FrameHeader h;
    h.fin = (b0 & 0x80) != 0;
    // No extension is ever negotiated, so any reserved bit is an error.
    if (b0 & 0x70) return base::fail(base::Errorf("websocket: unexpected reserved bits 0x%x", b0 & 0x70));
    h.opcode = static_cast<Opcode>(b0 & 0x0f);
    switch (h.opcode) {
    case continuation: case text: case binary: case close: case ping: case pong: break;
    default: return base::fail(base::Errorf("websocket: unknown opcode %d", static_cast<int>(h.opcode)));
    }
    h.masked = (b1 & 0x80) != 0;
    if (h.masked) return base::fail(base::Error::New("websocket: server frame is masked"));
    // Up to 125 the 7-bit field is the length itself. 126 means a 16-bit big-endian length
    // follows, and 127 a 64-bit one. For example, bytes 0x81 0x7E 0x01 0x2C give a final text
    // frame of 300 bytes with a 4-byte header.
    std::uint64_t len = b1 & 0x7f;
    std::size_t pos = 2;
    if (len == 126) {
        if (b.size() < 4) return std::optional<FrameHeader>();
        len = (std::uint64_t(std::uint8_t(b[2])) << 8) | std::uint8_t(b[3]);
        pos = 4;
    } else if (len == 127) {
        if (b.size() < 10) return std::optional<FrameHeader>();
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(b[2 + i]);
        pos = 10;
        // A 64-bit length must have its top bit clear.
        if (len >> 63) return base::fail(base::Error::New("websocket: frame length has the high bit set"));
    }
    // Opcodes 8 and above are control frames: they must be final and at most 125 bytes long.
    if (h.opcode >= close) {
        if (!h.fin) return base::fail(base::Error::New("websocket: fragmented control frame"));
        if (len > 125) return base::fail(base::Error::New("websocket: control frame length > 125"));
    }
    // This bounds one frame. ReadMessage adds the check across fragments.
    if (len > kMaxMessage) return base::fail(base::Error::New("websocket: read limit exceeded"));
    h.length = len;
    h.headerSize = pos;
    return std::optional<FrameHeader>(h);
}

void maskBytes(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::size_t offset) {
    std::size_t i = 0;
    // Align the key to the start and go eight bytes at a time.
    std::uint8_t rot[4];
    // rot is the mask rotated to start at offset: offset 1 gives m1 m2 m3 m0.
    for (int k = 0; k < 4; ++k) rot[k] = mask[(offset + k) & 3];
    std::uint32_t k32;
    std::memcpy(&k32, rot, 4);
    // Built by copying bytes, k64 holds rot twice in memory whatever the byte order, so XORing
    // eight bytes at once matches the byte-by-byte rule.
    const std::uint64_t k64 = (std::uint64_t(k32) << 32) | k32;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= k64;
        std::memcpy(data + i, &v, 8);
    }
    // Here i is a multiple of 8, so i & 3 picks the same key byte the word loop would.
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rot[i & 3]);
}

void appendClientFrame(std::string& out, Opcode op, std::string_view payload, const std::array<std::uint8_t, 4>& mask) {
    // 0x80 sets FIN. Outgoing messages are never fragmented.
    out.push_back(static_cast<char>(0x80 | op));
    const std::uint64_t n = payload.size();
    // Length forms: 100 gives the single byte 0xE4, 300 gives 0xFE 0x01 0x2C, and 70000 gives 0xFF
    // followed by eight big-endian bytes. The 0x80 in each is the mask bit.
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    out.append(reinterpret_cast<const char*>(mask.data()), 4);
    const std::size_t body = out.size();
    out.append(payload);
    // Only the appended copy is masked, so the caller's payload is left unchanged.
    maskBytes(out.data() + body, payload.size(), mask);
}

std::string closeErrorText(int code, std::string_view reason) {
    const char* name = nullptr;
    switch (code) {
    case 1000: name = "normal"; break;
    case 1001: name = "going away"; break;
    case 1002: name = "protocol error"; break;
    case 1003: name = "unsupported data"; break;
    case 1005: name = "no status"; break;
    case 1006: name = "abnormal closure"; break;
    case 1007: name = "invalid payload data"; break;
    case 1008: name = "policy violation"; break;
    case 1009: name = "message too big"; break;
    case 1010: name = "mandatory extension missing"; break;
    case 1011: name = "internal server error"; break;
    case 1012: name = "service restart"; break;
    case 1013: name = "try again later"; break;
    case 1015: name = "TLS handshake error"; break;
    default: break;
    }
    std::string text = base::format("websocket: close %d", code);
    if (name) text += base::format(" (%s)", name);
    if (!reason.empty()) text += base::format(": %s", reason);
    return text;
}

}  // namespace vantral::net::ws
