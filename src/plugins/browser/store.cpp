#include "plugins/browser/store.hpp"

#include <mutex>

#include <fmt/format.h>

namespace bc::plugins::browser::store {
namespace {

struct StoreCalls {
    std::mutex mutex;
    std::vector<std::string> calls;
};

StoreCalls& store_calls() {
    static StoreCalls record;
    return record;
}

void store_record(std::string call) {
    auto& record = store_calls();
    std::lock_guard lock(record.mutex);
    record.calls.push_back(std::move(call));
}

}  // namespace

void switch_context_profile(std::string_view context_id, std::string_view profile_id) {
    store_record(fmt::format("switch_context_profile {} {}", context_id, profile_id));
}

void close_context_tabs(std::string_view context_id) {
    store_record(fmt::format("close_context_tabs {}", context_id));
}

namespace testing {
std::vector<std::string> calls() {
    auto& record = store_calls();
    std::lock_guard lock(record.mutex);
    return record.calls;
}
void clear_calls() {
    auto& record = store_calls();
    std::lock_guard lock(record.mutex);
    record.calls.clear();
}
}  // namespace testing

}  // namespace bc::plugins::browser::store
