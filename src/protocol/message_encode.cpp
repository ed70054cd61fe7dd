// The JSON writer of Message: keys in field order, no white space, empty
// fields left out.
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "protocol/json_text.h"
#include "protocol/message.h"
#include "protocol/message_fields.h"

namespace vantral::protocol {
namespace {

class MessageWriter {
public:
    explicit MessageWriter(std::string& out) : out_(out) {}

    template <Record R>
    void object(const R& record) {
        // The first member written puts '{' and each later one ','; when every field is omitted,
        // the brace is pushed after the loop, so such a record still yields {}.
        char separator = '{';
        forEachField(record, [&](std::string_view key, const auto& field) {
            // Omission is decided by the overload matching the field's type: an empty string, list
            // or Base64 bytes, a zero integer or an absent optional; Always fields are never
            // omitted.
            if (omitted(field)) return;
            out_.push_back(separator);
            separator = ',';
            out_.push_back('"');
            // Keys come from the field table and are appended without escaping.
            out_.append(key);
            out_.append("\":");
            value(field);
        });
        if (separator == '{') out_.push_back('{');
        out_.push_back('}');
    }

private:
    static bool omitted(const std::string& s) { return s.empty(); }
    static bool omitted(std::integral auto n) { return n == 0; }
    template <class T>
    static bool omitted(const std::vector<T>& list) {
        return list.empty();
    }
    template <class T>
    static bool omitted(const std::optional<T>& v) {
        return !v.has_value();
    }
    template <class T>
    static bool omitted(Always<T>) {
        return false;
    }
    // The field table on a const record deduces Base64Bytes<const std::string>, so these
    // parameters keep the const to match it.
    static bool omitted(Base64Bytes<const std::string> bytes) { return bytes.value.empty(); }

    void value(const std::string& s) { appendJSONString(out_, s); }
    void value(std::integral auto n) {
        // 24 bytes hold any 64-bit integer: 20 digits for the largest uint64, or a sign and 19
        // digits for the smallest int64.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out_.append(digits, end);
    }
    template <class T>
    void value(const std::vector<T>& list) {
        char separator = '[';
        for (const T& item : list) {
            out_.push_back(separator);
            separator = ',';
            value(item);
        }
        // An empty list is written only under Always (as "urls"), and it still yields [].
        if (separator == '[') out_.push_back('[');
        out_.push_back(']');
    }
    template <class T>
    void value(const std::optional<T>& v) {
        // Only reached for a set optional, since omitted() drops absent ones before a value is
        // written.
        value(*v);
    }
    template <class T>
    void value(Always<T> field) {
        value(field.value);
    }
    void value(Base64Bytes<const std::string> bytes) {
        out_.push_back('"');
        base::appendBase64(out_, bytes.value);
        out_.push_back('"');
    }
    template <Record R>
    void value(const R& record) {
        object(record);
    }

    std::string& out_;
};

}  // namespace

std::string encodeMessage(const Message& m) {
    std::string out;
    // Reserves room for the Base64 of Data at 4 characters per 3 bytes (300 bytes give 400) plus
    // 256 for the other fields.
    out.reserve(256 + m.Data.size() / 3 * 4);
    MessageWriter(out).object(m);
    return out;
}

}  // namespace vantral::protocol
