/*
 * Keeps one value behind one mutex for the whole process and hands out copies, so no caller holds
 * a reference into the cell.
 */
#include "plugins/active_context_value/value.hpp"

#include <mutex>

#include "util/text.hpp"

namespace bc::plugins::db::active_context {
namespace {

struct ActiveContextCell {
    std::mutex mutex;
    ActiveContext value = Unknown{};
};

// ACTIVE_CONTEXT.
ActiveContextCell& active_context_cell() {
    // Built on the first call, which the language makes thread-safe.
    static ActiveContextCell cell;
    return cell;
}

}  // namespace

std::string debug_text(const ActiveContext& value) {
    if (std::holds_alternative<Unknown>(value)) return "Unknown";
    if (std::holds_alternative<None>(value)) return "None";
    return "Context(" + util::text::debug_quoted(std::get<Context>(value).id) + ")";
}

ActiveContext current() {
    auto& cell = active_context_cell();
    std::lock_guard lock(cell.mutex);
    return cell.value;
}

bool replace(ActiveContext next) {
    auto& cell = active_context_cell();
    std::lock_guard lock(cell.mutex);
    // Compare and store share one lock, so no other write can slip in between them and make the
    // result wrong.
    if (cell.value == next) return false;
    cell.value = std::move(next);
    return true;
}

namespace testing {
void reset() { (void)replace(Unknown{}); }
}  // namespace testing

}  // namespace bc::plugins::db::active_context
