/*
 * Pulls JSON tokens one at a time from text the caller keeps alive, without building a tree. The
 * caller drives it: peek tells the kind of the next value, enterObject or enterArray open a
 * container, nextMember or nextElement step to each entry and spot the closing bracket, and the
 * read functions consume scalars. skipValue uses the same calls to pass over a whole value.
 * Strings with no escapes and valid UTF-8 come back as views into the input, and others as views
 * into scratch_, which the next such string overwrites. The first error is kept and moves p_ to
 * the end, so later calls stop at once.
 */
#include "protocol/json_reader.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf.h"

namespace vantral::protocol {
namespace {

// String bytes that need no attention: printable ASCII other than " and \.
constexpr std::array<bool, 256> kPlain = [] {
    // Control bytes and bytes 0x80 and above are false, so the scanners stop on them for the
    // control-character check and UTF-8 validation.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();


int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits at `p` (which has at least four characters).
bool parseHex4(const char* p, char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hexValue(p[i]);
        if (v < 0) return false;
        r = r << 4 | static_cast<char32_t>(v);
    }
    return true;
}

bool isHighSurrogate(char32_t r) { return r >= 0xd800 && r <= 0xdbff; }
bool isLowSurrogate(char32_t r) { return r >= 0xdc00 && r <= 0xdfff; }

// A byte as it is shown in syntax errors: 'x', '\n', '"', '\''.
std::string quoteChar(unsigned char c) {
    // The two quote characters get fixed spellings rather than going through base::quote.
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    std::string s;
    // The byte value is encoded as a code point, then quoted, and the surrounding double quotes
    // are replaced by single ones.
    base::appendUtf8(s, c);
    std::string q = base::quote(s);
    q.front() = '\'';
    q.back() = '\'';
    return q;
}

}  // namespace

JSONReader::JSONReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

void JSONReader::skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

JSONReader::Kind JSONReader::peek() {
    if (failed()) return Kind::invalid;
    skipSpace();
    if (p_ == end_) return Kind::invalid;
    // Only the first character is looked at. 't' or 'f' is assumed boolean, and readLiteral checks
    // the rest of the word.
    switch (*p_) {
    case '{':
        return Kind::object;
    case '[':
        return Kind::array;
    case '"':
        return Kind::string;
    case 't':
    case 'f':
        return Kind::boolean;
    case 'n':
        return Kind::null;
    default:
        return *p_ == '-' || base::isDigitASCII(*p_) ? Kind::number : Kind::invalid;
    }
}

bool JSONReader::readString(std::string_view& out) {
    // On the fast path the result is a view into the input itself, with no copy.
    if (!expect('"', "looking for beginning of value")) return false;
    const char* start = p_;
    for (;;) {
        while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
        if (p_ == end_) return failEnd();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out = std::string_view(start, p_);
            ++p_;
            return true;
        }
        if (c < 0x20) return failAt("in string literal");
        if (c == '\\') break;
        std::size_t width;
        base::decodeUtf8Rune(std::string_view(p_, end_), &width);
        if (width == 1) break;  // not valid UTF-8: the copy gets U+FFFD
        p_ += width;
    }
    // Everything from start to p_ was plain or valid UTF-8 and is copied unchanged before decoding
    // resumes.
    return readEscapedString(start, out);
}

// The rest of a string that needs a decoded copy, from p_ on.
bool JSONReader::readEscapedString(const char* start, std::string_view& out) {
    scratch_.assign(start, p_);
    for (;;) {
        const char* run = p_;
        while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
        scratch_.append(run, p_);
        if (p_ == end_) return failEnd();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            // The result views scratch_, so it stays valid only until the next string that needs a
            // copy.
            out = scratch_;
            return true;
        }
        if (c == '\\') {
            if (!readEscape()) return false;
            continue;
        }
        if (c < 0x20) return failAt("in string literal");
        std::size_t width;
        base::decodeUtf8Rune(std::string_view(p_, end_), &width);
        if (width == 1) {
            base::appendUtf8(scratch_, base::kInvalidRune);
        } else {
            scratch_.append(p_, width);
        }
        // Each invalid byte becomes one U+FFFD, since its width is 1.
        p_ += width;
    }
}

bool JSONReader::readEscape() {
    if (++p_ == end_) return failEnd();
    const char c = *p_++;
    switch (c) {
    case '"':
    case '\\':
    case '/':
        scratch_.push_back(c);
        return true;
    case 'b':
        scratch_.push_back('\b');
        return true;
    case 'f':
        scratch_.push_back('\f');
        return true;
    case 'n':
        scratch_.push_back('\n');
        return true;
    case 'r':
        scratch_.push_back('\r');
        return true;
    case 't':
        scratch_.push_back('\t');
        return true;
    case 'u':
        break;
    default:
        // Steps back so the error quotes the bad escape letter: "\x" reports 'x'.
        --p_;
        return failAt("in string escape code");
    }
    char32_t r;
    if (!readHex4(r)) return false;
    // A high surrogate joins a following \u escape of a low one; any other
    // surrogate becomes U+FFFD (appendUtf8 replaces it).
    char32_t low;
    if (isHighSurrogate(r) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && parseHex4(p_ + 2, low) &&
        isLowSurrogate(low)) {
        r = 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00);
        p_ += 6;
    }
    base::appendUtf8(scratch_, r);
    return true;
}

bool JSONReader::readHex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
        if (p_ == end_) return failEnd();
        const int v = hexValue(*p_);
        if (v < 0) return failAt("in \\u hexadecimal character escape");
        r = r << 4 | static_cast<char32_t>(v);
    }
    return true;
}

bool JSONReader::readNumber(std::string_view& literal) {
    if (failed()) return false;
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return failEnd();
    // After a leading zero no more digits are taken: "-012" reads "-0" and leaves the '1' for the
    // caller's next check to reject.
    if (*p_ == '0') {
        ++p_;
    } else if (!readDigits("in numeric literal")) {
        return false;
    }
    // A fraction or exponent needs at least one digit, so "1." and "1e" fail.
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (!readDigits("after decimal point in numeric literal")) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (!readDigits("in exponent of numeric literal")) return false;
    }
    // The literal is returned as text and not converted, so its range is the caller's concern.
    literal = std::string_view(start, p_);
    return true;
}

bool JSONReader::readDigits(std::string_view context) {
    if (p_ == end_) return failEnd();
    if (!base::isDigitASCII(*p_)) return failAt(context);
    while (p_ != end_ && base::isDigitASCII(*p_)) ++p_;
    return true;
}

bool JSONReader::readNull() { return readLiteral("null"); }

bool JSONReader::readLiteral(std::string_view word) {
    if (failed()) return false;
    for (const char c : word) {
        if (p_ == end_) return failEnd();
        if (*p_ != c) return failAt(base::format("in literal %s (expecting %s)", word, quoteChar(c)));
        ++p_;
    }
    return true;
}

bool JSONReader::skipValue() {
    // One character per open container, '{' or '[', innermost last.
    std::string open;  // containers entered here, innermost last
    for (;;) {
        std::string_view text;
        switch (peek()) {
        case Kind::object:
            if (!enterObject()) return false;
            open.push_back('{');
            break;
        case Kind::array:
            if (!enterArray()) return false;
            open.push_back('[');
            break;
        case Kind::string:
            if (!readString(text)) return false;
            break;
        case Kind::number:
            if (!readNumber(text)) return false;
            break;
        case Kind::boolean:
            // peek returned boolean only after finding a character, so *p_ is readable here.
            if (!readLiteral(*p_ == 't' ? "true" : "false")) return false;
            break;
        case Kind::null:
            if (!readNull()) return false;
            break;
        case Kind::invalid:
            if (failed()) return false;
            return p_ == end_ ? failEnd() : failAt("looking for beginning of value");
        }
        // Close finished containers until one has another value to read.
        for (;;) {
            if (open.empty()) return true;
            // nextMember puts the key into text, which is then dropped. Trace of "[1,2]": enter
            // pushes '[', nextElement returns true with no comma, 1 is read, nextElement eats ',',
            // 2 is read, nextElement sees ']' and returns false, the stack empties and true is
            // returned.
            const bool more = open.back() == '{' ? nextMember(text) : nextElement();
            if (failed()) return false;
            if (more) break;
            open.pop_back();
        }
    }
}

bool JSONReader::enterObject() { return enter('{'); }
bool JSONReader::enterArray() { return enter('['); }

bool JSONReader::enter(char open) {
    if (failed()) return false;
    skipSpace();
    if (!expect(open, "looking for beginning of value")) return false;
    // --p_ makes the error quote the bracket that would exceed kMaxJSONDepth.
    if (depth_ == kMaxJSONDepth) {
        --p_;
        return failAt("exceeded max depth");
    }
    ++depth_;
    // first_ is one flag for all levels. The caller must call nextMember or nextElement right
    // after entering, before the first value, so the flag is cleared before a nested enter sets it
    // again.
    first_ = true;
    return true;
}

bool JSONReader::nextMember(std::string_view& key) {
    if (failed()) return false;
    skipSpace();
    if (p_ == end_) return failEnd();
    const bool first = std::exchange(first_, false);
    if (*p_ == '}') {
        ++p_;
        // depth_ falls only when a closing bracket is consumed, here and in nextElement.
        --depth_;
        return false;
    }
    if (!first) {
        if (!expect(',', "after object key:value pair")) return false;
        skipSpace();
    }
    return readKey(key);
}

bool JSONReader::readKey(std::string_view& key) {
    if (p_ == end_) return failEnd();
    if (*p_ != '"') return failAt("looking for beginning of object key string");
    if (!readString(key)) return false;
    // Leaves p_ just after the ':'. Space before the value is skipped by the next peek.
    skipSpace();
    return expect(':', "after object key");
}

bool JSONReader::nextElement() {
    if (failed()) return false;
    skipSpace();
    if (p_ == end_) return failEnd();
    const bool first = std::exchange(first_, false);
    if (*p_ == ']') {
        ++p_;
        --depth_;
        return false;
    }
    // The first element needs no comma. "[,1]" passes here and fails at the ',' in peek.
    return first || expect(',', "after array element");
}

bool JSONReader::finish() {
    if (failed()) return false;
    skipSpace();
    // Only whitespace may follow the top-level value.
    return p_ == end_ || failAt("after top-level value");
}

bool JSONReader::expect(char c, std::string_view context) {
    if (p_ == end_) return failEnd();
    if (*p_ != c) return failAt(context);
    ++p_;
    return true;
}

bool JSONReader::failEnd() {
    if (!error_) error_ = base::Error::New("unexpected end of JSON input");
    p_ = end_;
    return false;
}

bool JSONReader::failAt(std::string_view context) {
    if (!error_) {
        // Reads *p_, so p_ must not be at the end. Every caller checks that first.
        const std::string c = quoteChar(static_cast<unsigned char>(*p_));
        error_ = base::Error::New(base::format("invalid character %s %s", c, context));
    }
    // Jumping to the end stops all further scanning after the first error.
    p_ = end_;
    return false;
}

}  // namespace vantral::protocol
