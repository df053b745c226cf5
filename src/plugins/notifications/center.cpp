#include "plugins/notifications/center.hpp"

#include <atomic>

namespace bc::plugins::notifications::center {
namespace {
std::atomic<std::size_t> center_delivery_calls{0};
}  // namespace

void deliver_deferred(const platform::shell::AppHandle&) {
    center_delivery_calls.fetch_add(1, std::memory_order_relaxed);
}

namespace testing {
std::size_t delivery_count() { return center_delivery_calls.load(std::memory_order_relaxed); }
void clear_deliveries() { center_delivery_calls.store(0, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace bc::plugins::notifications::center
