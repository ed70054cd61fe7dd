#include "protocol/mux.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/append_raw.h"

namespace vantral::protocol {
namespace {

constexpr unsigned char kMagic[4] = {'V', 'T', '2', 0};
constexpr std::uint8_t kVersion = 1;

void putBE32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

std::uint32_t getBE32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

base::Error payloadTooLarge() { return base::Errorf("protocol: mux payload exceeds %d bytes", kMaxMuxPayload); }

void writeHeader(unsigned char* h, const MuxFrame& f) {
    std::memcpy(h, kMagic, sizeof kMagic);
    h[4] = kVersion;
    h[5] = f.Kind;
    h[6] = f.Flags;
    h[7] = 0;
    putBE32(h + 8, f.Seq);
    putBE32(h + 12, static_cast<std::uint32_t>(f.Payload.size()));
    std::memcpy(h + 16, f.Request.data(), f.Request.size());
}

// The header checks, in wire order.
base::Error checkHeader(std::string_view data) {
    if (data.size() < kMuxHeaderSize) return base::Error::New("protocol: mux frame is shorter than its header");
    const auto* h = reinterpret_cast<const unsigned char*>(data.data());
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return base::Error::New("protocol: invalid mux magic");
    if (h[4] != kVersion) return base::Errorf("protocol: unsupported mux version %d", h[4]);
    if (h[7] != 0) return base::Error::New("protocol: mux reserved byte must be zero");
    const std::uint32_t length = getBE32(h + 12);
    if (length > kMaxMuxPayload) return payloadTooLarge();
    if (data.size() != kMuxHeaderSize + length) return base::Error::New("protocol: mux payload length mismatch");
    return {};
}

}  // namespace

base::Error validateMuxFrame(const MuxFrame& f) {
    if (f.Kind != StreamTerminal && f.Kind != StreamUnused && f.Kind != StreamScreen) {
        return base::Errorf("protocol: unknown mux stream kind %d", static_cast<std::uint8_t>(f.Kind));
    }
    if (f.Seq == 0) return base::Error::New("protocol: mux sequence must be nonzero");
    if (f.Payload.size() > kMaxMuxPayload) return payloadTooLarge();
    if (f.Kind == StreamTerminal && std::ranges::any_of(f.Request, [](std::uint8_t b) { return b != 0; })) {
        return base::Error::New("protocol: terminal mux frame cannot carry a request ID");
    }
    return {};
}

base::Result<std::string> EncodeMuxFrame(const MuxFrame& f) {
    if (base::Error err = validateMuxFrame(f)) return base::fail(std::move(err));
    std::string out;
    base::appendRaw(out, kMuxHeaderSize + f.Payload.size(), [&](char* at) {
        writeHeader(reinterpret_cast<unsigned char*>(at), f);
        std::memcpy(at + kMuxHeaderSize, f.Payload.data(), f.Payload.size());
    });
    return out;
}

base::Result<MuxFrame> DecodeMuxFrame(std::string_view data) {
    if (base::Error err = checkHeader(data)) return base::fail(std::move(err));
    const auto* h = reinterpret_cast<const unsigned char*>(data.data());
    MuxFrame f;
    f.Kind = static_cast<StreamKind>(h[5]);
    f.Flags = h[6];
    f.Seq = getBE32(h + 8);
    std::memcpy(f.Request.data(), h + 16, f.Request.size());
    f.Payload.assign(data.substr(kMuxHeaderSize));
    if (base::Error err = validateMuxFrame(f)) return base::fail(std::move(err));
    return f;
}

}  // namespace vantral::protocol
