/*
 * Escapes a byte string as a JSON literal in one pass, copying each run of bytes that needs no
 * escape with a single append and escaping only the rest in place.
 */
#include "protocol/json_text.h"

#include <array>
#include <cstddef>

#include "base/utf.h"

namespace vantral::protocol {
namespace {

// Bytes copied as they are: printable ASCII other than " \ < > &.
constexpr std::array<bool, 256> kVerbatim = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    for (unsigned char c : std::string_view("\"\\<>&")) t[c] = false;
    return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedASCII(std::string& out, unsigned char c) {
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
    }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t copied = 0;  // s[copied, i) is still to be copied verbatim
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (kVerbatim[c]) {
            ++i;
            continue;
        }
        std::size_t width = 1;
        if (c >= 0x80) {
            const char32_t r = base::decodeUtf8Rune(s.substr(i), &width);
            if (width > 1 && r != 0x2028 && r != 0x2029) {
                i += width;
                continue;
            }
            out.append(s.substr(copied, i - copied));
            out += width == 1 ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(copied, i - copied));
            appendEscapedASCII(out, c);
        }
        i += width;
        // Moving copied past the escaped bytes makes the next verbatim run start after them.
        copied = i;
    }
    out.append(s.substr(copied));
    out.push_back('"');
}

}  // namespace vantral::protocol
