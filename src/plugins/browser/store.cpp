#include "plugins/browser/store.hpp"

#include "util/call_record.hpp"

#include <mutex>

#include <fmt/format.h>

namespace bc::plugins::browser::store {
namespace {

CallRecord<std::string>& store_calls() {
    static CallRecord<std::string> record;
    return record;
}

void store_record(std::string call) { store_calls().add(std::move(call)); }

}  // namespace

void switch_context_profile(std::string_view context_id, std::string_view profile_id) {
    store_record(fmt::format("switch_context_profile {} {}", context_id, profile_id));
}

void close_context_tabs(std::string_view context_id) {
    store_record(fmt::format("close_context_tabs {}", context_id));
}

namespace testing {
std::vector<std::string> calls() { return store_calls().calls(); }
void clear_calls() { store_calls().clear(); }
}  // namespace testing

}  // namespace bc::plugins::browser::store
