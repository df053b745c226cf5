/*
 * Answers that no download or hidden browser exists, and notes the three yes-or-no questions in a
 * record that the testing functions read and clear. Cancelling, re-keying, counting and closing
 * leave no trace in that record.
 */
#include "plugins/browser/downloads.hpp"

#include "util/call_record.hpp"

#include <mutex>

#include <fmt/format.h>

namespace bc::plugins::browser::downloads {
namespace {

// A function-local static is made on first use, and the language makes that safe between threads;
// recording, reading and clearing all reach the same object through here.
CallRecord<std::string>& downloads_calls() {
    static CallRecord<std::string> record;
    return record;
}

void downloads_record(std::string call) { downloads_calls().add(std::move(call)); }

}  // namespace

bool has_active_downloads_for_context(std::string_view context_id) {
    downloads_record(fmt::format("has_active_downloads_for_context {}", context_id));
    return false;
}

bool has_active_downloads_for_profile(std::string_view profile_id) {
    downloads_record(fmt::format("has_active_downloads_for_profile {}", profile_id));
    return false;
}

namespace controller {
bool has_active_downloads() {
    downloads_record("has_active_downloads");
    return false;
}
std::size_t cancel_all_downloads() { return 0; }
void reassign_tab(std::string_view old_id, std::string_view new_id) { (void)old_id, (void)new_id; }
}  // namespace controller

namespace background {
std::size_t size() { return 0; }
void close_all_for_exit() {}
}  // namespace background

namespace testing {
std::vector<std::string> calls() { return downloads_calls().calls(); }
void clear_calls() { downloads_calls().clear(); }
}  // namespace testing

}  // namespace bc::plugins::browser::downloads
