#pragma once

// Shell plugins: named parts of the shell that set themselves up while the
// application is built (in registration order, on the main thread), may give
// every page a script to run before its own, and answer the front end's calls
// "plugin:<name>|<command>".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/invoke.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell {

class AppHandle;
class Window;

class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;
    // Once, while the application is built; a failure fails the build.
    virtual Result<void> setup(const AppHandle& app);
    // Run in every page of every web view before the page's own scripts;
    // empty for none.
    virtual std::string init_script() const;
    // A call of one of the plugin's commands (message.command is the part
    // after "|"). Same contract as InvokeHandler: false for an unknown
    // command, which the shell then rejects with "Command {} not found".
    virtual bool invoke(Invoke call);
    // After any window was created (the context's windows when the loop
    // starts, then every create_window), on the creating thread.
    virtual void window_created(const AppHandle& app, const Window& window);
};

// A plugin made of parts, for plugins that need no class of their own (the
// application's bootstrap plugin).
struct PluginParts {
    std::string name;
    std::string init_script;
    std::function<Result<void>(const AppHandle&)> setup;
    InvokeHandler invoke;
};

std::unique_ptr<Plugin> make_plugin(PluginParts parts);

}  // namespace bc::platform::shell
