#pragma once

// The release check: asks the release endpoint for a build newer than the
// running one and records the answer in the update state. Blocks on the
// network without holding the state's lock; run it on a runtime task.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updater/updater.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::updater::common {

// BRINDLECOURT_UPDATER_ENDPOINT trimmed, when set, valid Unicode and not blank.
std::optional<std::string> endpoint_override(const UpdaterServices& services);

// The endpoint with its placeholders filled, the percent-encoded forms first.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version);

// Self-update needs a non-empty key and an endpoint in the configuration
// entry (or the override).
bool self_update_configured(const UpdaterServices& services);

// `notify_user` publishes a newly found release as a notification.
std::expected<void, UpdateError> check(Updater& updater, const platform::shell::AppHandle& app, bool notify_user);

// Dismisses the previous version's notification unless it is still current,
// then publishes the current one when asked to.
void announce(const UpdaterServices& services, const platform::shell::AppHandle& app, bool notify_user,
              const std::optional<std::string>& previous, const std::optional<std::string>& current);

}  // namespace bc::updater::common
