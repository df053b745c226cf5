#pragma once

// The application's own shell plugin "app-bootstrap" and the global
// application handle it publishes.

#include <memory>
#include <optional>
#include <string>

#include "bindings/builder.hpp"
#include "platform/shell/app_handle.hpp"
#include "util/log.hpp"

namespace bc::lib {

// The global application handle, set once by the bootstrap plugin. Platform
// callbacks that fire before it is set log and do nothing.
std::optional<platform::shell::AppHandle> app_handle();

// `window.__BRINDLECOURT_LOG_LEVEL__ = "info";`
std::string log_level_script(log::Level level);

// Installs the process logger, the crash keys, the typed events of the
// typed-bindings builder, the global handle and the states that need the
// handle. Fails when the log output
// cannot be built or a process logger is installed already.
Result<void> bootstrap_setup(const platform::shell::AppHandle& app, const bindings::TypedBindings& bindings,
                             log::Level level);

// The plugin owns the typed-bindings builder from here on.
std::unique_ptr<platform::shell::Plugin> app_bootstrap_plugin(bindings::TypedBindings bindings, log::Level level);

}  // namespace bc::lib
