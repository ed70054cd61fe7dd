// Runs a callable when the scope is left, on every way out, unless dismissed:
//
//   posix_spawnattr_init(&attr);
//   base::ScopeExit destroyAttr([&] { posix_spawnattr_destroy(&attr); });
//
// The callable must not throw (it runs in a destructor). For handles prefer
// the owners of base/handle.h; ScopeExit is for clean-up that is not the
// closing of one value.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

namespace vantral::base {

template <class F>
    requires std::invocable<F&>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
    // The moved-from guard no longer runs the callable.
    ScopeExit(ScopeExit&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : f_(std::move(other.f_)), active_(std::exchange(other.active_, false)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ScopeExit& operator=(ScopeExit&&) = delete;

    ~ScopeExit() {
        if (active_) f_();
    }

    // The callable will not run.
    void dismiss() noexcept { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace vantral::base
