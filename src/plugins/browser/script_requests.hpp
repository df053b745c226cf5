#pragma once

// The typed requests into the messenger tab "telegram": the front end's
// (command execute_browser_script) and the agent's read requests. Each is
// one call of the page's guardedRequest, run only in a main-frame document
// of the tab's pinned origin; nothing is awaited. A missing tab, browser or
// frame, or a document of another origin, is a warning and still success.
// Any thread.

#include <expected>

#include "plugins/browser/scripts/telegram/probe.hpp"
#include "types/error.hpp"

namespace bc::plugins::browser::scripts {

// The fixed id of the messenger tab.
inline constexpr std::string_view messenger_tab_id = "telegram";

std::expected<void, types::error::Error> execute_browser_script(ScriptInputs input);
std::expected<void, types::error::Error> execute_telegram_agent_request(telegram::AgentTelegramProbeRequest request);

}  // namespace bc::plugins::browser::scripts
