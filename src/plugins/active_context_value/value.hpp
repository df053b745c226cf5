#pragma once

// The process-wide active context (ACTIVE_CONTEXT) and its lock. The database
// worker writes it (active_context::switch_to); anyone may read a copy. It
// sits below both the worker and the notifications so that neither has to
// link the other to share it.
//
// Threads: any; the lock is held only for a compare, a copy or a store.

#include <string>
#include <variant>

namespace bc::plugins::db::active_context {

// Not read yet: from process start until the first successful opening.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
// The database has no active context.
struct None {
    friend bool operator==(const None&, const None&) = default;
};
struct Context {
    std::string id;
    friend bool operator==(const Context&, const Context&) = default;
};

using ActiveContext = std::variant<Unknown, None, Context>;

// "Unknown", "None" or "Context(\"<id>\")".
std::string debug_text(const ActiveContext& value);

// A copy of ACTIVE_CONTEXT, taken under its lock. Never blocks beyond it.
ActiveContext current();

// Stores `next`; false when it equals the value held (nothing changes).
bool replace(ActiveContext next);

namespace testing {
// Back to Unknown, for tests that need a fresh process state.
void reset();
}  // namespace testing

}  // namespace bc::plugins::db::active_context
