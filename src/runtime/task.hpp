#pragma once

#include <string_view>

#include <cassert>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace bc::runtime {

template <class Signature>
class UniqueFunction;

// A move-only std::function: it can hold callables that capture move-only
// values (one-shot senders, unique_ptr). Calling an empty one is a bug.
template <class R, class... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}

    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, UniqueFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...> && std::is_constructible_v<std::decay_t<F>, F&&>)
        UniqueFunction(F&& f)
        : m_impl(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;
    ~UniqueFunction() = default;

    R operator()(Args... args) {
        assert(m_impl && "called an empty UniqueFunction");
        return m_impl->call(std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept { return m_impl != nullptr; }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual R call(Args&&... args) = 0;
    };

    template <class F>
    struct Model final : Concept {
        template <class G>
        explicit Model(G&& g) : m_fn(std::forward<G>(g)) {}
        R call(Args&&... args) override { return std::invoke(m_fn, std::forward<Args>(args)...); }
        F m_fn;
    };

    std::unique_ptr<Concept> m_impl;
};

// A unit of work for the runtime's threads.
using Task = UniqueFunction<void()>;

// Runs `task`, catching any exception so that no runtime thread dies of one.
// A throwing task is a bug: it is reported on stderr with the thread's name.
// Returns false when the task threw.
bool run_task_guarded(Task& task) noexcept;

// Where an exception that escaped a task is reported (the process's panic
// hook installs itself here); without one it is printed to standard error.
// Set once at start-up, before tasks run.
using TaskPanicHook = void (*)(std::string_view what) noexcept;
void set_task_panic_hook(TaskPanicHook hook) noexcept;

}  // namespace bc::runtime
