#include "analytics/auth_status.hpp"

#include "analytics/state.hpp"
#include "platform/shell/app_handle.hpp"
#include "util/call_record.hpp"

namespace bc::analytics {
namespace {

CallRecord<std::string>& captured_record() {
    static CallRecord<std::string> record;
    return record;
}

}  // namespace

void report_auth_status(const platform::shell::AppHandle& app, bool signed_in) {
    auto* state = app.try_state<AnalyticsState>();
    if (state == nullptr) return;
    if (auto event = state->record_signed_in(signed_in)) {
        captured_record().add(std::string(*event));
        if (signed_in) {
            state->capture(events::AppSignedIn{});
        } else {
            state->capture(events::AppSignedOut{});
        }
    }
}

namespace testing {
std::vector<std::string> captured_events() { return captured_record().calls(); }
void clear_captured_events() { captured_record().clear(); }
}  // namespace testing

}  // namespace bc::analytics
