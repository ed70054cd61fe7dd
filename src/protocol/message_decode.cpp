// The JSON reader of Message, in one pass over the frame.
//
// Keys are matched to fields without regard to ASCII letter case (a repeated
// key: the last one wins) and unknown keys are skipped. null leaves a field
// as it is, except that it empties a list and unsets an optional field. A
// value that does not fit its field is remembered and the frame still read to
// its end, so that a syntax error anywhere takes precedence; either rejects
// the frame.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/base64.h"
#include "protocol/json_reader.h"
#include "protocol/message.h"
#include "protocol/message_fields.h"

namespace vantral::protocol {
namespace {

using Kind = JSONReader::Kind;

// Where a value sits, for error texts ("Message.candidate.sdpMLineIndex").
struct FieldPath {
    const FieldPath* parent;
    std::string_view name;
};

std::string pathText(const FieldPath& path) {
    if (path.parent == nullptr) return std::string(path.name);
    return pathText(*path.parent) + "." + std::string(path.name);
}

// The field types as they are named in error texts.
template <class T>
constexpr std::string_view typeName() {
    if constexpr (std::same_as<T, std::string>) return "string";
    else if constexpr (std::same_as<T, std::uint16_t>) return "uint16";
    else if constexpr (std::same_as<T, std::uint32_t>) return "uint32";
    else if constexpr (std::same_as<T, std::uint64_t>) return "uint64";
    else if constexpr (std::same_as<T, std::int64_t>) return "int64";
    else if constexpr (std::same_as<T, std::vector<std::string>>) return "[]string";
    else if constexpr (std::same_as<T, std::vector<ICEServer>>) return "[]protocol.ICEServer";
    else if constexpr (std::same_as<T, ICEServer>) return "protocol.ICEServer";
    else if constexpr (std::same_as<T, Candidate>) return "protocol.Candidate";
    else if constexpr (std::same_as<T, Rect>) return "protocol.Rect";
    else if constexpr (std::same_as<T, Message>) return "protocol.Message";
    else static_assert(sizeof(T) == 0, "a field type without a name");
}

std::string_view kindName(Kind kind) {
    switch (kind) {
    case Kind::object:
        return "object";
    case Kind::array:
        return "array";
    case Kind::string:
        return "string";
    case Kind::number:
        return "number";
    case Kind::boolean:
        return "bool";
    default:
        return "value";
    }
}


// The integer written as `literal`, if it is one and fits T.
template <std::integral T>
std::optional<T> parseInteger(std::string_view literal) {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    Wide v;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
    if (!std::in_range<T>(v)) return std::nullopt;
    return static_cast<T>(v);
}

class MessageReader {
public:
    explicit MessageReader(std::string_view frame) : json_(frame) {}

    base::Result<Message> read() {
        Message m;
        const FieldPath top{nullptr, "Message"};
        switch (json_.peek()) {
        case Kind::object:
            object(m, top);
            break;
        case Kind::null:
            json_.readNull();
            break;
        default:
            mismatch(top, typeName<Message>());
        }
        json_.finish();
        if (json_.failed()) return base::fail(json_.error());
        if (fieldError_) return base::fail(fieldError_);
        return m;
    }

private:
    template <Record R>
    void object(R& record, const FieldPath& path) {
        if (!json_.enterObject()) return;
        std::string_view key;
        while (json_.nextMember(key)) {
            bool known = false;
            forEachField(record, [&](std::string_view name, auto&& field) {
                if (known || !base::equalFoldASCII(name, key)) return;
                known = true;
                value(field, FieldPath{&path, name});
            });
            if (!known) json_.skipValue();
        }
    }

    void value(std::string& s, const FieldPath& path) {
        const Kind kind = json_.peek();
        if (kind == Kind::null) {
            json_.readNull();
        } else if (kind != Kind::string) {
            mismatch(path, typeName<std::string>());
        } else if (std::string_view text; json_.readString(text)) {
            s.assign(text);
        }
    }

    template <std::integral T>
    void value(T& n, const FieldPath& path) {
        const Kind kind = json_.peek();
        std::string_view literal;
        if (kind == Kind::null) {
            json_.readNull();
        } else if (kind != Kind::number) {
            mismatch(path, typeName<T>());
        } else if (json_.readNumber(literal)) {
            const std::optional<T> parsed = parseInteger<T>(literal);
            if (parsed) {
                n = *parsed;
            } else {
                unfit(base::format("number %s", literal), path, typeName<T>());
            }
        }
    }

    template <class T>
    void value(std::vector<T>& list, const FieldPath& path) {
        const Kind kind = json_.peek();
        if (kind == Kind::null) {
            json_.readNull();
            list.clear();
        } else if (kind != Kind::array) {
            mismatch(path, typeName<std::vector<T>>());
        } else if (json_.enterArray()) {
            list.clear();
            while (json_.nextElement()) value(list.emplace_back(), path);
        }
    }

    // An optional field is set by any value but null, which unsets it. A
    // record given twice is merged, the later members winning.
    template <class T>
    void value(std::optional<T>& v, const FieldPath& path) {
        if (json_.peek() == Kind::null) {
            json_.readNull();
            v.reset();
            return;
        }
        if (!v) v.emplace();
        value(*v, path);
    }

    template <Record R>
    void value(R& record, const FieldPath& path) {
        const Kind kind = json_.peek();
        if (kind == Kind::null) {
            json_.readNull();
        } else if (kind != Kind::object) {
            mismatch(path, typeName<R>());
        } else {
            object(record, path);
        }
    }

    template <class T>
    void value(Always<T> field, const FieldPath& path) {
        value(field.value, path);
    }

    void value(Base64Bytes<std::string> field, const FieldPath& path) {
        const Kind kind = json_.peek();
        std::string_view text;
        if (kind == Kind::null) {
            json_.readNull();
            field.value.clear();
        } else if (kind != Kind::string) {
            mismatch(path, "[]uint8");
        } else if (json_.readString(text)) {
            base::Result<std::string> bytes = base::decodeBase64(text);
            if (bytes) {
                field.value = std::move(*bytes);
            } else {
                remember(bytes.error());
            }
        }
    }

    // The next value is of the wrong JSON kind for its field: note it and
    // skip the value.
    void mismatch(const FieldPath& path, std::string_view type) {
        const Kind kind = json_.peek();
        if (kind != Kind::invalid) unfit(kindName(kind), path, type);
        json_.skipValue();
    }

    void unfit(std::string_view what, const FieldPath& path, std::string_view type) {
        if (path.parent == nullptr) {
            remember(base::Errorf("json: cannot unmarshal %s into Go value of type %s", what, type));
        } else {
            remember(base::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", what,
                                  pathText(path), type));
        }
    }

    void remember(base::Error err) {
        if (!fieldError_) fieldError_ = std::move(err);
    }

    JSONReader json_;
    base::Error fieldError_;
};

}  // namespace

base::Result<Message> decodeMessage(std::string_view frame) { return MessageReader(frame).read(); }

}  // namespace vantral::protocol
