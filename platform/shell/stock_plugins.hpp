#pragma once

// The shell's stock plugins, each the least that start-up needs now. Start-up
// registers them in this order: os, app, http (plugins/http/http_plugin.hpp),
// fs (plugins/fs/fs_plugin.hpp), opener (plugins/opener/opener.hpp),
// notification, drag, dialog, window-state (window_state.hpp), log, updater,
// single-instance (single_instance.hpp), the application's bootstrap plugin,
// global-shortcut (global_shortcut.hpp), resources.

#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/plugin.hpp"

namespace bc::platform::shell {

// "os": commands "locale" (the first preferred language, or null),
// "platform" ("linux"), "family" ("unix"), "os_type" ("linux"), "arch" (the
// machine, e.g. "x86_64"), "version" (the kernel release).
std::unique_ptr<Plugin> os_plugin();

// "app": commands "version" and "name", the application's own as given
// here, and "identifier".
struct AppIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};
std::unique_ptr<Plugin> app_plugin(AppIdentity identity);

// "resources": command "close" with {"rid": <id>}, the one way a page ends
// a resource it holds (an open file, a watch, a request); answers null.
std::unique_ptr<Plugin> resources_plugin();

// Named plugins without commands yet; their commands arrive with the
// subsystems that use them.
std::unique_ptr<Plugin> notification_plugin();  // "notification"
std::unique_ptr<Plugin> drag_plugin();          // "drag"
std::unique_ptr<Plugin> dialog_plugin();        // "dialog"
std::unique_ptr<Plugin> updater_plugin();       // "updater"

// "log": the slot where the logging configuration plugs in the front end's
// log command ("plugin:log|<command>") and its page script.
struct LogPluginSettings {
    // Answers the plugin's commands; null leaves every command unknown.
    InvokeHandler command_handler;
    std::string init_script;
};

std::unique_ptr<Plugin> log_plugin(LogPluginSettings settings = {});

}  // namespace bc::platform::shell
