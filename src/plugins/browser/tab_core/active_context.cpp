#include "plugins/browser/tab_core/active_context.hpp"

#include <mutex>

namespace bc::plugins::browser::active_context {
namespace {

struct ActiveContextSlot {
    std::mutex mutex;
    std::optional<std::string> id;
};

ActiveContextSlot& ACTIVE_CONTEXT() {
    static auto* slot = new ActiveContextSlot();  // lives for the run
    return *slot;
}

}  // namespace

void sync_active_context(ActiveContextTransition transition) {
    std::optional<std::string> old;
    auto& slot = ACTIVE_CONTEXT();
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.id, std::move(transition.next_context_id));
}

std::optional<std::string> get_active_context() {
    auto& slot = ACTIVE_CONTEXT();
    std::lock_guard lock(slot.mutex);
    return slot.id;
}

namespace testing {
void reset() {
    auto& slot = ACTIVE_CONTEXT();
    std::lock_guard lock(slot.mutex);
    slot.id.reset();
}
}  // namespace testing

}  // namespace bc::plugins::browser::active_context
