#pragma once

// What analytics hears of the sign-in: every session change reports its
// status here, and a change between signed in (authenticated or offline)
// and signed out is captured as "app_signed_in" or "app_signed_out".

#include <string>
#include <vector>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::analytics {

// `signed_in`: the session's status is authenticated or offline (sign-in
// sits above analytics, so the caller reads its own status). Does nothing
// without AnalyticsState; never fails. Any thread.
void report_auth_status(const platform::shell::AppHandle& app, bool signed_in);

namespace testing {
// The events report_auth_status raised so far, in order (whether or not a
// client sent them).
std::vector<std::string> captured_events();
// Forgets the events so far and records from now on.
void clear_captured_events();
}  // namespace testing

}  // namespace bc::analytics
