// A pull reader over one JSON document, for decoders that walk a known shape
// and skip what they do not know.
//
// The first syntax error stops the reader: every later call fails and error()
// tells what was wrong, in the wording of Go's encoding/json ("invalid
// character 'x' looking for beginning of value", "unexpected end of JSON
// input"). Nothing recurses, so hostile nesting cannot exhaust the stack;
// documents nested deeper than kMaxJSONDepth are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::protocol {

inline constexpr int kMaxJSONDepth = 10000;

class JSONReader {
public:
    // What the next value is, judged by its first character.
    enum class Kind : std::uint8_t { object, array, string, number, boolean, null, invalid };

    explicit JSONReader(std::string_view text);

    // Skips white space and tells the kind of the next value (invalid at the
    // end of the input, on a stray character and after an error).
    Kind peek();

    // Reads a string value. Escapes are resolved and each byte that is not
    // part of valid UTF-8 becomes U+FFFD. `out` stays valid until the next
    // call on this reader.
    bool readString(std::string_view& out);
    // Reads a number value; `literal` is its text as written.
    bool readNumber(std::string_view& literal);
    bool readNull();
    // Reads and discards one value of any kind, checking its syntax.
    bool skipValue();

    // Object members: enterObject() consumes "{", then each nextMember()
    // yields a key (valid until the next call) whose value the caller must
    // read or skip before asking again; false at "}" or on an error.
    bool enterObject();
    bool nextMember(std::string_view& key);
    // Array elements, the same way.
    bool enterArray();
    bool nextElement();

    // Checks that only white space follows the value read.
    bool finish();

    bool failed() const { return static_cast<bool>(error_); }
    const base::Error& error() const { return error_; }

private:
    void skipSpace();
    bool readKey(std::string_view& key);
    bool readEscapedString(const char* start, std::string_view& out);
    bool readEscape();
    bool readHex4(char32_t& r);
    bool readDigits(std::string_view context);
    bool readLiteral(std::string_view word);
    bool expect(char c, std::string_view context);
    bool enter(char open);
    bool failEnd();
    bool failAt(std::string_view context);

    const char* p_;
    const char* end_;
    int depth_ = 0;
    // Set by enterObject/enterArray: the next member or element is the first.
    bool first_ = false;
    std::string scratch_;
    base::Error error_;
};

}  // namespace vantral::protocol
