#include "plugins/browser/profiles.hpp"

#include "util/call_record.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "plugins/browser/paths/paths.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/oneshot.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::profiles {
namespace {

using types::error::Error;
using types::error::ProfileManagerError;
using Kind = ProfileManagerError::Kind;

CallRecord<std::string>& profiles_calls() {
    static CallRecord<std::string> record;
    return record;
}

void profiles_record(std::string call) { profiles_calls().add(std::move(call)); }

// What the UI thread answers: the manager's verdict, or why there was none.
using ProfilesUiAnswer = std::expected<void, Kind>;

}  // namespace

std::expected<void, Error> delete_cef_profile(std::string_view profile_id) {
    profiles_record(fmt::format("delete_cef_profile {}", profile_id));
    // No tab is ever registered in this build, so there is nothing to close,
    // wait for or report before the folder goes.
    if (auto folder = paths::profile_path(profile_id); !folder) return std::unexpected(folder.error().to_error());

    auto [answer_sender, answer] = runtime::oneshot<ProfilesUiAnswer>();
    auto sender = std::make_shared<runtime::OneShotSender<ProfilesUiAnswer>>(std::move(answer_sender));
    const bool posted = ui_thread::run_on_cef_ui([sender] {
        // Without the engine there is no global profile manager.
        log::warn(log_target, "delete_cef_profile: global ProfileManager is not available");
        (void)std::move(*sender).send(std::unexpected(Kind::Unavailable));  // caller may be gone
    });
    sender.reset();
    if (!posted) {
        // The refused step is kept for ever with its sender: no answer can come.
        log::warn(log_target, "delete_cef_profile: run_on_cef_ui rejected the task (CEF shutting down?)");
        return std::unexpected(ProfileManagerError(Kind::Unavailable).to_error());
    }
    auto received = answer.wait();
    if (!received) {
        log::warn(log_target, "delete_cef_profile: result channel dropped for profile '{}'", profile_id);
        return std::unexpected(ProfileManagerError(Kind::UiThreadReplyLost).to_error());
    }
    if (!*received) {
        if (received->error() == Kind::DeleteFailed) {
            log::error(log_target, "delete_cef_profile: CEF reported failure for profile '{}'", profile_id);
        }
        return std::unexpected(ProfileManagerError(received->error()).to_error());
    }
    log::info(log_target, "delete_cef_profile: profile '{}' scheduled for deletion", profile_id);
    return {};
}

namespace testing {
std::vector<std::string> calls() { return profiles_calls().calls(); }
void clear_calls() { profiles_calls().clear(); }
}  // namespace testing

}  // namespace bc::plugins::browser::profiles
