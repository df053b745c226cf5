#pragma once

#include <concepts>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bc {

// A failure value: the root message plus the context texts that callers added
// on the way out, outermost first. Rendered as "context: cause: root".
class Failure {
public:
    Failure() = default;
    explicit Failure(std::string message) : m_message(std::move(message)) {}

    // The innermost message, without any context.
    const std::string& message() const { return m_message; }
    // Context texts, outermost first.
    const std::vector<std::string>& contexts() const { return m_contexts; }
    // What kind of failure this is, for callers that act on it (a SQLSTATE
    // from the database server, an HTTP status, a named condition); empty
    // when nobody needs to tell it apart. Context texts leave it alone, so
    // callers never match the text.
    const std::string& code() const { return m_code; }
    Failure& with_code(std::string code) & {
        m_code = std::move(code);
        return *this;
    }
    Failure&& with_code(std::string code) && {
        m_code = std::move(code);
        return std::move(*this);
    }

    // Out of line: inlined into its callers, the insert of the moved text
    // makes GCC 12 report overflows of std::string that cannot happen
    // (-Warray-bounds, -Wstringop-overread), and a failure path gains
    // nothing from inlining.
    Failure& context(std::string text) &;
    Failure&& context(std::string text) &&;

    // Out of line: nearly every unit shows a failure, and each emitted its
    // own copy.
    std::string to_string() const;

    friend bool operator==(const Failure&, const Failure&) = default;

private:
    std::string m_message;
    std::vector<std::string> m_contexts;
    std::string m_code;
};

// std::expected with a Failure, plus `.context(...)` to wrap the failure on the
// way out of a module. Nodiscard: a dropped failure is a compile error; where
// one may be ignored, `(void)` it with a word on why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
    using Base = std::expected<T, Failure>;

public:
    using Base::Base;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}

    Result context(std::string text) && {
        if (!this->has_value()) {
            this->error().context(std::move(text));
        }
        return std::move(*this);
    }
};

inline std::unexpected<Failure> fail(std::string message) {
    return std::unexpected<Failure>(Failure(std::move(message)));
}

template <class... Args>
std::unexpected<Failure> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Failure>(Failure(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Failure> fail(Failure failure) { return std::unexpected<Failure>(std::move(failure)); }

namespace detail {

// Ends the process for a failed BC_MUST: the text goes through std::terminate's
// handler (the panic hook once installed, otherwise the runtime's default).
[[noreturn]] void must_failed(std::string_view expression, const Failure& failure,
                              std::source_location location) noexcept;

// What BC_TRY returns: an error on its way out, which becomes the enclosing
// function's return type (deduced by the conversion), so one macro serves
// every std::expected of the project whatever its error type.
template <class E>
struct [[nodiscard]] PropagatedError {
    E error;

    template <class R>
    requires requires {
        typename R::error_type;
    } && std::constructible_from<R, std::unexpected<typename R::error_type>> &&
        std::constructible_from<typename R::error_type, E&&>
    operator R() && {
        using Target = typename R::error_type;
        if constexpr (std::same_as<Target, E>) {
            return R(std::unexpected<Target>(std::move(error)));
        } else {
            return R(std::unexpected<Target>(Target(std::move(error))));
        }
    }
};

template <class E>
PropagatedError(E) -> PropagatedError<E>;

}  // namespace detail

}  // namespace bc

// Evaluates a std::expected expression (a Result or any other error type);
// on failure returns its error from the enclosing function, otherwise yields
// the value. The enclosing function may return any std::expected whose error
// can be made from this one (the same type, or a wider one such as AuthError
// from a Failure).
#define BC_TRY(expr)                                                                 \
    __extension__({                                                                  \
        auto&& bc_try_result_ = (expr);                                              \
        if (!bc_try_result_.has_value()) {                                           \
            return ::bc::detail::PropagatedError{std::move(bc_try_result_).error()}; \
        }                                                                            \
        std::move(bc_try_result_).value();                                           \
    })

// Evaluates a Result expression that cannot fail unless we have a bug (never
// use it on input); yields the value, or aborts with the failure text.
#define BC_MUST(expr)                                                                                     \
    __extension__({                                                                                       \
        auto&& bc_must_result_ = (expr);                                                                  \
        if (!bc_must_result_.has_value()) {                                                               \
            ::bc::detail::must_failed(#expr, bc_must_result_.error(), ::std::source_location::current()); \
        }                                                                                                 \
        std::move(bc_must_result_).value();                                                               \
    })

// format is out of line: an inline body would make every unit that includes
// this header instantiate fmt's string writer for it.
template <>
struct fmt::formatter<bc::Failure> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const bc::Failure& f, fmt::format_context& ctx) const;
};
