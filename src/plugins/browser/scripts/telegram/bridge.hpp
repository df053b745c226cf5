#pragma once

// The native end of the messenger page's "telegram" channel: each message
// is read as a TelegramEvent and goes to the window "messenger-overlay", to
// the messenger notification queue or to the agent bridge. Log lines begin
// "telegram::handle_page_event: ".
//
// Runs on the engine's UI thread (the channel's); holds no lock of its own,
// and every call it makes hands its data over without waiting.

#include <optional>
#include <string_view>

#include "platform/shell/app_handle.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::scripts::telegram {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::scripts::telegram";
inline constexpr std::string_view overlay_label = "messenger-overlay";

// `payload` is the envelope's "payload", parsed with repeated keys kept;
// `app` is the application of the tab's registry (none: the event is
// dropped with a bounded warning).
void handle_page_event(const std::optional<platform::shell::AppHandle>& app, std::string_view tab_id, Json payload);

}  // namespace bc::plugins::browser::scripts::telegram
