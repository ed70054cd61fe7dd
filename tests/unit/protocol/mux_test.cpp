#include "protocol/mux.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace vantral::protocol {
namespace {

// The fields of a wire header, written out byte by byte.
struct Header {
    std::string magic = std::string("VT2\0", 4);
    std::uint8_t version = 1;
    std::uint8_t kind = 1;
    std::uint8_t flags = 0;
    std::uint8_t reserved = 0;
    std::uint32_t seq = 1;
    std::uint32_t length = 0;
    std::array<std::uint8_t, 16> request{};
};

void appendBE32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string wire(const Header& h, std::size_t payloadSize) {
    std::string out = h.magic;
    out.push_back(static_cast<char>(h.version));
    out.push_back(static_cast<char>(h.kind));
    out.push_back(static_cast<char>(h.flags));
    out.push_back(static_cast<char>(h.reserved));
    appendBE32(out, h.seq);
    appendBE32(out, h.length);
    out.append(h.request.begin(), h.request.end());
    for (std::size_t i = 0; i < payloadSize; ++i) out.push_back(static_cast<char>('a' + i % 26));
    return out;
}

std::array<std::uint8_t, 16> requestWith(std::size_t index, std::uint8_t value) {
    std::array<std::uint8_t, 16> r{};
    r[index] = value;
    return r;
}

TEST(DecodeMuxFrame, ChecksInOrder) {
    const auto withKind = [](std::uint8_t kind, std::array<std::uint8_t, 16> request = {}) {
        return Header{.kind = kind, .request = request};
    };
    const struct {
        const char* name;
        std::string data;
        std::string error;  // empty: decodes
    } cases[] = {
        {"header only, empty payload", wire({}, 0), ""},
        {"short", wire({}, 0).substr(0, 31), "protocol: mux frame is shorter than its header"},
        {"magic", wire({.magic = std::string("VT1\0", 4)}, 0), "protocol: invalid mux magic"},
        {"magic before version", wire({.magic = std::string("VT1\0", 4), .version = 2}, 0), "protocol: invalid mux magic"},
        {"version", wire({.version = 2}, 0), "protocol: unsupported mux version 2"},
        {"reserved", wire({.reserved = 1}, 0), "protocol: mux reserved byte must be zero"},
        {"largest payload", wire({.length = 16384}, 16384), ""},
        {"payload too large", wire({.length = 16385}, 16385), "protocol: mux payload exceeds 16384 bytes"},
        {"one byte short", wire({.length = 5}, 4), "protocol: mux payload length mismatch"},
        {"one byte over", wire({.length = 5}, 6), "protocol: mux payload length mismatch"},
        {"kind 0", wire(withKind(0), 0), "protocol: unknown mux stream kind 0"},
        {"kind 2", wire(withKind(2, requestWith(3, 9)), 0), ""},
        {"kind 3, zero request", wire(withKind(3), 0), ""},
        {"kind 4", wire(withKind(4), 0), "protocol: unknown mux stream kind 4"},
        {"kind before sequence", wire({.kind = 4, .seq = 0}, 0), "protocol: unknown mux stream kind 4"},
        {"sequence 0", wire({.seq = 0}, 0), "protocol: mux sequence must be nonzero"},
        {"terminal with request", wire(withKind(1, requestWith(15, 1)), 0),
         "protocol: terminal mux frame cannot carry a request ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = DecodeMuxFrame(c.data);
        if (c.error.empty()) {
            ASSERT_TRUE(f.has_value()) << f.error().message();
            EXPECT_EQ(f->Payload, c.data.substr(kMuxHeaderSize));
        } else {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().message(), c.error);
        }
    }
}

TEST(DecodeMuxFrame, ReadsEveryField) {
    const Header h{.kind = 3, .flags = 255, .seq = 0x01020304, .length = 3, .request = requestWith(0, 0xab)};
    const auto f = DecodeMuxFrame(wire(h, 3));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(*f, (MuxFrame{StreamScreen, 255, 0x01020304, requestWith(0, 0xab), "abc"}));
}

TEST(EncodeMuxFrame, WritesTheWireLayout) {
    const struct {
        MuxFrame frame;
        Header header;
    } cases[] = {
        {{StreamTerminal, 0, 1, {}, ""}, {}},
        {{StreamScreen, 255, 0xfffffffe, requestWith(7, 0x5a), std::string(16384, 'x')},
         {.kind = 3, .flags = 255, .seq = 0xfffffffe, .length = 16384, .request = requestWith(7, 0x5a)}},
    };
    for (const auto& c : cases) {
        const auto bytes = EncodeMuxFrame(c.frame);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        EXPECT_EQ(*bytes, wire(c.header, 0) + c.frame.Payload);
        const auto back = DecodeMuxFrame(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, c.frame);
    }
}

TEST(EncodeMuxFrame, RefusesInvalidFramesInCheckOrder) {
    const struct {
        const char* name;
        MuxFrame frame;
        std::string error;
    } cases[] = {
        {"kind", {StreamKind{0}, 0, 0, {}, ""}, "protocol: unknown mux stream kind 0"},
        {"sequence", {StreamTerminal, 0, 0, {}, std::string(16385, 'x')}, "protocol: mux sequence must be nonzero"},
        {"payload", {StreamTerminal, 0, 1, requestWith(0, 1), std::string(16385, 'x')},
         "protocol: mux payload exceeds 16384 bytes"},
        {"terminal request", {StreamTerminal, 0, 1, requestWith(0, 1), ""},
         "protocol: terminal mux frame cannot carry a request ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = EncodeMuxFrame(c.frame);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().message(), c.error);
        EXPECT_EQ(validateMuxFrame(c.frame).message(), c.error);
    }
}

}  // namespace
}  // namespace vantral::protocol
