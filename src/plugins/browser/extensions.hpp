#pragma once

// The extension manager's part in closing a tab. UI thread.

#include <string_view>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::extensions::manager {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::extensions::manager";

// Closes the extension action pop-ups of the browser; without a global
// extension manager (always so on the Chromium engine) a warning.
void close_all_popups_for_tab(const platform::cef::RefPtr<platform::cef::Browser>& browser);

}  // namespace bc::plugins::browser::extensions::manager
