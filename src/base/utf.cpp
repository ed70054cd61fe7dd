/*
 * UTF-8 decoding, encoding and conversion to and from UTF-16. decodeUtf8Rune is the one decoder
 * the other functions build on. It reports width 1 for any bad byte so callers always advance, and
 * bad input turns into kInvalidRune rather than an error.
 */
#include "base/utf.h"

namespace vantral::base {

char32_t decodeUtf8Rune(std::string_view s, std::size_t* width) {
    if (s.empty()) {
        *width = 0;
        return kInvalidRune;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        *width = 1;
        return b0;
    }
    std::size_t need;
    char32_t r;
    char32_t min;
    // Leads C0 and C1 would only start overlong two-byte forms, and F5 and above only code points
    // past U+10FFFF, so they are refused.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 2;
        r = b0 & 0x1f;
        min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 3;
        r = b0 & 0x0f;
        min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 4;
        r = b0 & 0x07;
        min = 0x10000;
    } else {
        *width = 1;
        return kInvalidRune;
    }
    if (s.size() < need) {
        *width = 1;
        return kInvalidRune;
    }
    for (std::size_t i = 1; i < need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) {
            *width = 1;
            return kInvalidRune;
        }
        r = (r << 6) | (b & 0x3f);
    }
    // min rejects overlong three- and four-byte forms, such as E0 80 80 for zero; surrogate halves
    // are refused too.
    if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
        *width = 1;
        return kInvalidRune;
    }
    *width = need;
    return r;
}

void appendUtf8(std::string& out, char32_t r) {
    // Values that cannot be encoded are replaced by kInvalidRune first; U+00E9, for example,
    // becomes C3 A9.
    if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kInvalidRune;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    }
}

std::size_t utf8RuneCount(std::string_view s) {
    std::size_t n = 0;
    // Each invalid byte counts as one character.
    for (std::size_t i = 0, w = 0; i < s.size(); i += w, ++n) decodeUtf8Rune(s.substr(i), &w);
    return n;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0, w = 0; i < s.size(); i += w) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            w = 1;
            continue;
        }
        // A correctly encoded kInvalidRune has a width above one, so only real decoding failures
        // return false.
        if (decodeUtf8Rune(s.substr(i), &w) == kInvalidRune && w == 1) return false;
    }
    return true;
}

std::u16string utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0, w = 0; i < s.size(); i += w) {
        char32_t r = decodeUtf8Rune(s.substr(i), &w);
        // Past the basic plane a surrogate pair is written: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D and 0xDE00.
        if (r >= 0x10000) {
            r -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (r >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (r & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(r));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t r = s[i];
        if (r >= 0xd800 && r <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
            r = 0x10000 + ((r - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            ++i;
        } else if (r >= 0xd800 && r <= 0xdfff) {
            r = kInvalidRune;
        }
        appendUtf8(out, r);
    }
    return out;
}

std::size_t completeUtf8Prefix(std::string_view s) {
    // Look back at most three bytes for the start of an unfinished sequence.
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(s[n - back]);
        if ((b & 0xc0) == 0x80) continue;  // continuation byte: keep looking
        std::size_t need = 1;
        if (b >= 0xc0 && b <= 0xdf) need = 2;
        else if (b >= 0xe0 && b <= 0xef) need = 3;
        else if (b >= 0xf0 && b <= 0xf7) need = 4;
        // For "a" E2 82, back 1 is a continuation byte and back 2 finds E2 needing 3, so the
        // result is 1 and the two bytes wait for more.
        return need > back ? n - back : n;
    }
    // An empty string, or three trailing continuation bytes with no lead in reach, counts as
    // complete.
    return n;
}

#ifdef _WIN32
std::wstring widen(std::string_view s) {
    const std::u16string u = utf8ToUtf16(s);
    // Copies unit by unit, relying on wchar_t being 16 bits as on Windows.
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view s) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}
#endif

}  // namespace vantral::base
