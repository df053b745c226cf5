#pragma once

// The front end's panels: the agent and the messenger overlay run in web
// views of their own, so that what the core grants by label (the agent's
// attachments, the messenger road's events) reaches them. Each panel is an
// undecorated, hidden window whose parent is "main"; the main page shows the
// panel's page inside itself (same origin, the panel's own token), so the
// panel keeps its own bridge session and label.

#include <array>
#include <string>
#include <string_view>

#include "platform/shell/app_handle.hpp"
#include "util/failure.hpp"

namespace bc::plugins::window::panels {

inline constexpr std::string_view agent_label = "agent";
inline constexpr std::string_view messenger_overlay_label = "messenger-overlay";
inline constexpr std::array<std::string_view, 2> panel_labels{agent_label, messenger_overlay_label};

bool is_panel_label(std::string_view label);

// The path of a panel's page on the bridge, "/w/<token>/index.html", below
// the main page's own origin. The panel's window is made on first use and
// kept. Only the main window's web view may ask ("get_panel_address is only
// available from the main window"); any other label is refused ("`{}` is not
// a panel: expected agent or messenger-overlay"). Blocks on the main thread's
// turn: call it off the main thread.
Result<std::string> panel_address(const platform::shell::AppHandle& app, const platform::shell::Webview& caller,
                                  std::string_view label);

}  // namespace bc::plugins::window::panels
