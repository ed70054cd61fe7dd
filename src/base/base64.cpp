/*
 * Encodes and decodes standard padded Base64 through lookup tables. Encoding sizes the output up
 * front and writes it in place through appendRaw, turning each 3 bytes into 4 characters and
 * padding a last group of 1 or 2 bytes with '='. Decoding checks the length, counts the trailing
 * '=' and sizes the output from them. It then decodes whole groups behind a fast table check, and
 * falls back to a per-character scan only to find the first bad character, whose offset becomes
 * the error.
 */
#include "base/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/append_raw.h"
#include "base/format.h"

namespace vantral::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xff;

// Value of each character, kInvalid outside the alphabet.
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> t{};
    // Valid values are below 64, so kInvalid's high bit still marks a bad character after four
    // lookups are ORed together.
    t.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}();

void encodeInto(char* out, std::string_view in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t whole = in.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, out += 4) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
    }
    const std::size_t rest = in.size() - whole;
    if (rest == 0) return;
    // Tail example: "Ma" gives v = 0x4D6100 and the text "TWE="; "M" alone gives "TQ==", zero low
    // bits filling the last used character.
    const std::uint32_t v = std::uint32_t{p[whole]} << 16 | (rest == 2 ? std::uint32_t{p[whole + 1]} << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
}

Error illegalAt(std::size_t offset) {
    return Errorf("illegal base64 data at input byte %d", offset);
}

// Number of '=' closing `text` (0, 1 or 2).
std::size_t paddingOf(std::string_view text) {
    if (text.ends_with("==")) return 2;
    return text.ends_with('=') ? 1 : 0;
}

// Decodes `count` characters of `in` (2 to 4) into count - 1 bytes at `out`;
// returns the index of the first character outside the alphabet, or count.
std::size_t decodeGroup(const unsigned char* in, std::size_t count, char* out) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t d = kValues[in[i]];
        // Nothing is written for a group with a bad character, since output happens only after all
        // of its characters pass.
        if (d == kInvalid) return i;
        v |= std::uint32_t{d} << (18 - 6 * i);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) out[i] = static_cast<char>(v >> (16 - 8 * i));
    return count;
}

// Decodes `text` (a multiple of four characters ending in `padding` '=')
// into `out`; returns the offset of the first bad character, or text.size().
std::size_t decodeInto(std::string_view text, std::size_t padding, char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t body = padding == 0 ? text.size() : text.size() - 4;
    for (std::size_t i = 0; i < body; i += 4, out += 3) {
        const std::uint32_t a = kValues[p[i]], b = kValues[p[i + 1]], c = kValues[p[i + 2]],
                            d = kValues[p[i + 3]];
        // '=' is outside the table too, so padding inside the body is rejected here; decodeGroup
        // rescans the group only to find which of the four characters failed.
        if (((a | b | c | d) & 0x80) != 0) return i + decodeGroup(p + i, 4, out);
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
    }
    if (padding == 0) return text.size();
    // Two or three characters remain before the padding and yield one or two bytes.
    const std::size_t count = 4 - padding;
    const std::size_t got = decodeGroup(p + body, count, out);
    return got == count ? text.size() : body + got;
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
    // Each started group of three bytes becomes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
    appendRaw(out, (bytes.size() + 2) / 3 * 4, [&](char* at) { encodeInto(at, bytes); });
}

Result<std::string> decodeBase64(std::string_view text) {
    // E.g. six characters fail at offset 4, the start of the incomplete group.
    if (text.size() % 4 != 0) return fail(illegalAt(text.size() - text.size() % 4));
    const std::size_t padding = paddingOf(text);
    std::size_t stop = 0;
    std::string out;
    // Output size example: "TWE=" gives 4 / 4 * 3 - 1 = 2 bytes; empty text gives an empty result.
    appendRaw(out, text.size() / 4 * 3 - padding, [&](char* at) { stop = decodeInto(text, padding, at); });
    if (stop != text.size()) return fail(illegalAt(stop));
    return out;
}

}  // namespace vantral::base
