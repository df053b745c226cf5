#pragma once

// The update-available notification: addressed to everyone, once per version
// and run, texts from the front end's templates (nothing is published until
// they were sent).

#include <cstddef>
#include <string_view>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::kinds::update {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::kinds::update";

// Publishes "update:available:<version>"; without templates only the warning
// "[update_templates] localized templates are not set yet".
void publish_available(const platform::shell::AppHandle& app, std::string_view version);
// Dismisses that id; the centre's count.
std::size_t dismiss_available(const platform::shell::AppHandle& app, std::string_view version);

}  // namespace bc::plugins::notifications::kinds::update
