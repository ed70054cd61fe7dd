// Owners of operating-system handles: each closes its handle exactly once,
// when it goes away or is reset, unless the handle was released first.
//
//   UniqueResource<T, Deleter, Empty>  the generic owner: move-only, a custom
//                                      deleter, a configurable "no handle"
//   UniqueFd                           a POSIX file descriptor (-1 empty)
//   UniqueHandle                       a Win32 HANDLE (nullptr and
//                                      INVALID_HANDLE_VALUE both empty)
//
// The usual shape of a function that opens several handles: hold each in an
// owner while the work may still fail (every way out closes them), and
// release() only once everything has succeeded and ownership moves on.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vantral::base {

// The "no handle" policy of a UniqueResource whose empty state is one value.
template <auto V>
struct EmptyValue {
    using type = decltype(V);
    static constexpr type value() noexcept { return V; }
    static constexpr bool isEmpty(type v) noexcept { return v == V; }
};

// Owns one handle of type T and passes it to Deleter (a callable taking T)
// exactly once. Empty supplies the value of the empty state (value()) and
// says which values hold nothing (isEmpty(v)); an empty value is never passed
// to the deleter and is stored as Empty::value().
template <class T, class Deleter, class Empty = EmptyValue<T{}>>
    requires std::is_trivially_copyable_v<T> && std::invocable<Deleter&, T>
class UniqueResource {
public:
    UniqueResource() noexcept(std::is_nothrow_default_constructible_v<Deleter>) = default;
    explicit UniqueResource(T value, Deleter deleter = Deleter()) noexcept(
        std::is_nothrow_move_constructible_v<Deleter>)
        : value_(Empty::isEmpty(value) ? Empty::value() : value), deleter_(std::move(deleter)) {}

    UniqueResource(UniqueResource&& other) noexcept(std::is_nothrow_move_constructible_v<Deleter>)
        : value_(other.release()), deleter_(std::move(other.deleter_)) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept(std::is_nothrow_move_assignable_v<Deleter>) {
        if (this != &other) {
            reset(other.release());
            deleter_ = std::move(other.deleter_);
        }
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    ~UniqueResource() { reset(); }

    // The handle, still owned (Empty::value() when empty).
    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return !Empty::isEmpty(value_); }

    // Gives the handle up without closing it; the owner is empty afterwards.
    [[nodiscard]] T release() noexcept { return std::exchange(value_, Empty::value()); }

    // Closes the handle held (if any) and takes `value` instead. Resetting to
    // the handle already held keeps it open.
    void reset(T value = Empty::value()) noexcept {
        if (Empty::isEmpty(value)) value = Empty::value();
        const T old = std::exchange(value_, value);
        if (!Empty::isEmpty(old) && !(old == value)) deleter_(old);
    }

    Deleter& deleter() noexcept { return deleter_; }
    const Deleter& deleter() const noexcept { return deleter_; }

private:
    T value_ = Empty::value();
    [[no_unique_address]] Deleter deleter_{};
};

#ifndef _WIN32
namespace detail {
struct fdEmpty {
    static constexpr int value() noexcept { return -1; }
    static constexpr bool isEmpty(int fd) noexcept { return fd < 0; }
};
struct fdCloser {
    // Not retried on EINTR: Linux has released the descriptor by then.
    void operator()(int fd) const noexcept { (void)::close(fd); }
};
}  // namespace detail

// An owned POSIX file descriptor; any negative value is the empty state -1.
using UniqueFd = UniqueResource<int, detail::fdCloser, detail::fdEmpty>;
#endif

#ifdef _WIN32
namespace detail {
struct handleEmpty {
    static HANDLE value() noexcept { return nullptr; }
    static bool isEmpty(HANDLE h) noexcept { return h == nullptr || h == INVALID_HANDLE_VALUE; }
};
struct handleCloser {
    void operator()(HANDLE h) const noexcept { (void)::CloseHandle(h); }
};
}  // namespace detail

// An owned Win32 handle closed with CloseHandle. Functions report failure
// with nullptr (CreateEvent, CreateJobObject ...) or INVALID_HANDLE_VALUE
// (CreateFile ...): either one is the empty state (given to the constructor
// or reset, it is stored as nullptr). Pseudo-handles (GetCurrentProcess) are
// not to be owned.
using UniqueHandle = UniqueResource<HANDLE, detail::handleCloser, detail::handleEmpty>;
#endif

}  // namespace vantral::base
