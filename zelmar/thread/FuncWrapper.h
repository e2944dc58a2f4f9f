#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zel {

/// A move-only, type-erased task of the global work-stealing pool. The pool
/// queues these by value; an empty wrapper is the stop marker that tells the
/// worker taking it to leave its loop.
class FuncWrapper {
public:
    /// The empty wrapper: a stop marker.
    FuncWrapper() = default;

    /// Takes the callable by move (the helpers pass std::packaged_task<R()>).
    /// Never chosen for another FuncWrapper, so a non-const lvalue wrapper still
    /// goes to the (deleted) copy constructor instead of being wrapped again.
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FuncWrapper>)
    FuncWrapper(F&& f) : m_impl(new impl_type<std::remove_cvref_t<F>>(std::forward<F>(f))) {}

    FuncWrapper(FuncWrapper&& other) noexcept = default;
    FuncWrapper& operator=(FuncWrapper&& other) noexcept = default;
    FuncWrapper(const FuncWrapper&) = delete;
    FuncWrapper& operator=(const FuncWrapper&) = delete;

    /// Runs the task. Never call it on a stop marker.
    void operator()() { m_impl->call(); }

    /// True for the empty wrapper, i.e. a stop marker.
    bool isNullTask() const noexcept { return !m_impl; }

private:
    struct impl_base {
        // Slot order is part of the host's layout: call first, then the destructor.
        virtual void call() = 0;
        virtual ~impl_base();
    };

    template <typename F>
    struct impl_type : impl_base {
        explicit impl_type(F&& f) : m_f(std::move(f)) {}
        explicit impl_type(const F& f) : m_f(f) {}
        void call() override { m_f(); }
        F m_f;
    };

    std::unique_ptr<impl_base> m_impl;
};

}  // namespace zel
