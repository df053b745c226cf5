/*
 * Adds context to a Failure, renders it, and ends the process for a failed BC_MUST. Callers add
 * context from the inside out and each text goes to the front, so to_string can print the list in
 * order and finish with the message. must_failed and the fmt formatter both use to_string, so they
 * show the same text.
 */
#include "util/failure.hpp"

#include <exception>
#include <stdexcept>

namespace bc {

Failure& Failure::context(std::string text) & {
    m_contexts.insert(m_contexts.begin(), std::move(text));
    return *this;
}

// Returns a reference to this same object, not a new one, so a temporary must be consumed within
// its full expression.
Failure&& Failure::context(std::string text) && {
    m_contexts.insert(m_contexts.begin(), std::move(text));
    return std::move(*this);
}

std::string Failure::to_string() const {
    std::string out;
    for (const auto& c : m_contexts) {
        out += c;
        out += ": ";
    }
    out += m_message;
    return out;
}

}  // namespace bc

namespace bc::detail {

void must_failed(std::string_view expression, const Failure& failure, std::source_location location) noexcept {
    const std::string text = fmt::format("BC_MUST failed at {}:{}: {}: {}", location.file_name(), location.line(),
                                         expression, failure.to_string());
    // Terminating inside the handler keeps the exception current, so the
    // terminate handler reports our text; nothing leaves this function.
    try {
        throw std::logic_error(text);
    } catch (...) {
        std::terminate();
    }
}

}  // namespace bc::detail

fmt::format_context::iterator fmt::formatter<bc::Failure>::format(const bc::Failure& f,
                                                                  fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(f.to_string(), ctx);
}
