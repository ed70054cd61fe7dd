/*
 * Unicode-aware trimming built on the UTF-8 decoder, plus ASCII-only case and space helpers that
 * work byte by byte.
 */
#include "base/strings.h"

#include "base/utf.h"

namespace vantral::base {

// The range \t to \r covers tab, newline, vertical tab, form feed and carriage return.
bool isSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isSpaceRune(char32_t r) {
    if (r < 0x80) return isSpaceByte(static_cast<unsigned char>(r));
    return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 ||
           r == 0x202f || r == 0x205f || r == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        std::size_t w = 0;
        const char32_t r = decodeUtf8Rune(s, &w);
        // An invalid byte decodes with width 1 and stops the trim, so malformed leading bytes are
        // kept.
        if (!isSpaceRune(r) || (r == kInvalidRune && w == 1)) break;
        s.remove_prefix(w);
    }
    while (!s.empty()) {
        // Step back to the start of the last character.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        std::size_t w = 0;
        const char32_t r = decodeUtf8Rune(s.substr(start), &w);
        // A decode that does not end exactly at the end, such as a cut or malformed tail, stops
        // trimming. For "a" plus U+3000 (E3 80 80), the step back lands on E3, width 3 reaches the
        // end, and the space is removed.
        if (start + w != s.size() || !isSpaceRune(r)) break;
        s.remove_suffix(w);
    }
    return s;
}

std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Only A to Z are folded; other bytes, including UTF-8, must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace vantral::base
