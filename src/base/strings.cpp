#include "base/strings.h"

namespace vantral::base {

bool isSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimSpace(std::string_view s) {
    // ASCII white space, plus U+0085 (C2 85), U+00A0 (C2 A0) and U+3000 (E3 80 80).
    auto leadingSpace = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        if (isSpaceByte(static_cast<unsigned char>(t[0]))) return 1;
        if (t.size() >= 2 && t[0] == '\xc2' && (t[1] == '\x85' || t[1] == '\xa0')) return 2;
        if (t.size() >= 3 && t.substr(0, 3) == "\xe3\x80\x80") return 3;
        return 0;
    };
    auto trailingSpace = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        if (isSpaceByte(static_cast<unsigned char>(t.back()))) return 1;
        if (t.size() >= 2 && t[t.size() - 2] == '\xc2' && (t.back() == '\x85' || t.back() == '\xa0')) return 2;
        if (t.size() >= 3 && t.substr(t.size() - 3) == "\xe3\x80\x80") return 3;
        return 0;
    };
    while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
}

std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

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

}  // namespace vantral::base
