// Error values with a cause chain.
//
// An Error is either empty (no error) or a shared, immutable node holding the
// message text, the wrapped cause, an optional operating-system code and an
// optional tag. Sentinel errors are compared by identity anywhere in a chain;
// tags mark wrappers (for example "failed before registration") and may carry
// a number (for example a WebSocket close status).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vantral::base {

// Which family an operating-system error code belongs to.
enum class SysDomain : std::uint8_t { none, posix, win32 };

// Identity of a kind of wrapper. Declare one static ErrorTag per kind.
struct ErrorTag {
    const char* name;
};

class [[nodiscard]] Error {
public:
    Error() noexcept = default;

    // A new error with the given text and no cause.
    static Error New(std::string message);
    // An error whose text is `message` and whose cause is `cause`.
    static Error Wrap(std::string message, Error cause);
    // An operating-system error: `message` is its full text.
    static Error Sys(SysDomain domain, std::int64_t code, std::string message);
    // A wrapper that keeps the cause's text and adds a tag (and a value).
    static Error Tagged(const ErrorTag& tag, Error cause, std::int64_t value = 0);
    // A tagged error with its own text.
    static Error TaggedNew(const ErrorTag& tag, std::string message, std::int64_t value = 0);

    explicit operator bool() const noexcept { return node_ != nullptr; }

    // The full text ("" for no error).
    const std::string& message() const noexcept;
    // The wrapped cause (empty when none).
    Error cause() const;

    // True when `target` (a sentinel) is this error or any error in its chain.
    bool is(const Error& target) const noexcept;
    // The first error in the chain carrying `tag`, or an empty error.
    Error findTag(const ErrorTag& tag) const;
    bool hasTag(const ErrorTag& tag) const { return static_cast<bool>(findTag(tag)); }

    // This node's own data.
    const ErrorTag* tag() const noexcept;
    std::int64_t value() const noexcept;
    SysDomain sysDomain() const noexcept;
    std::int64_t sysCode() const noexcept;

    // The first operating-system error in the chain (empty when none).
    Error findSys() const;

    friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// True when the chain holds an operating-system error meaning "does not exist".
bool isNotExist(const Error& err) noexcept;
// True when the chain holds an operating-system error meaning "already exists".
bool isExist(const Error& err) noexcept;

}  // namespace vantral::base
