// Printf-style formatting with the verbs of the system's texts:
//   %v  default form (text unchanged, numbers in decimal, an error's message,
//       a duration as duration text, true/false)
//   %s  text, %d decimal, %q double-quoted with escapes, %x %X hexadecimal
//       (%#x adds "0x"), %w an error's message, %% a percent sign.
// Width, '-' and '0' flags are honoured for %s %d %x %v (for example %02d).
// Errorf keeps the first %w argument as the cause of the error it makes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace vantral::base {

class FmtArg {
public:
    enum class Kind : std::uint8_t { sint, uint, boolean, floating, text, error, duration };

    template <std::signed_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FmtArg(T v) : kind_(Kind::sint), i_(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    FmtArg(T v) : kind_(Kind::uint), u_(static_cast<std::uint64_t>(v)) {}
    FmtArg(bool v) : kind_(Kind::boolean), b_(v) {}
    FmtArg(double v) : kind_(Kind::floating), d_(v) {}
    FmtArg(std::string_view v) : kind_(Kind::text), s_(v) {}
    FmtArg(const std::string& v) : kind_(Kind::text), s_(v) {}
    FmtArg(const char* v) : kind_(Kind::text), s_(v ? std::string_view(v) : std::string_view()) {}
    FmtArg(const Error& e) : kind_(Kind::error), e_(&e) {}
    template <class Rep, class Period>
    FmtArg(std::chrono::duration<Rep, Period> d)
        : kind_(Kind::duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

    Kind kind() const { return kind_; }
    std::int64_t sint() const { return i_; }
    std::uint64_t uint() const { return u_; }
    bool boolean() const { return b_; }
    double floating() const { return d_; }
    std::string_view text() const { return s_; }
    const Error& error() const { return *e_; }

private:
    Kind kind_ = Kind::sint;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    bool b_ = false;
    double d_ = 0;
    std::string_view s_;
    const Error* e_ = nullptr;
};

std::string vformat(std::string_view fmt, std::span<const FmtArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
    return vformat(fmt, std::span<const FmtArg>(list, sizeof...(Args)));
}

Error verrorf(std::string_view fmt, std::span<const FmtArg> args);

// An error with the formatted text; the first %w argument becomes its cause.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
    const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
    return verrorf(fmt, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Go-style quoting of a text: double quotes, \" \\ \n \r \t \a \b \f \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable characters; printable characters stay as they are.
std::string quote(std::string_view s);

}  // namespace vantral::base
