#pragma once

#include <expected>

#include "platform/shell/app_handle.hpp"
#include "types/error.hpp"

namespace bc::plugins::folding::common {

// The shell's window "main", or {500, "Os Error"} (logged
// "[get_main_window] fail get main window").
std::expected<platform::shell::Window, types::error::Error> get_main_window(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::folding::common
