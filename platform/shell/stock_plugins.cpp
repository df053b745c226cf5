/*
 * Implements the shell's small built-in plugins and the factories that hand them out as owned
 * Plugin pointers. The os, app and resources plugins compare the command's name, answer through
 * the call's resolver and return true; for an unknown name they return false with the resolver
 * unused. A rejected call returns true as well, since it has been answered. The log plugin leaves
 * both the answer and the return value to its configured handler.
 */
#include "platform/shell/stock_plugins.hpp"

#include <sys/utsname.h>

#include "platform/shell/app.hpp"
#include "platform/shell/os_info.hpp"

namespace bc::platform::shell {

namespace {

// Claims a name and overrides nothing else, so all other behaviour comes from the Plugin base.
class StockNamedPlugin final : public Plugin {
public:
    explicit StockNamedPlugin(std::string_view name) : m_name(name) {}
    std::string_view name() const override { return m_name; }

private:
    // A view, not a copy: the text must outlive the plugin, as the string literals passed by the
    // factories below do.
    std::string_view m_name;
};

class StockOsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "os"; }

    bool invoke(Invoke call) override {
        const std::string& command = call.command();
        if (command == "locale") {
            const auto language = os_info::preferred_language();
            // Both arms are made Json so that the conditional has one type; having no preferred
            // language is an answer, not a rejection.
            std::move(call.resolver).resolve(language ? Json(*language) : Json(nullptr));
        } else if (command == "platform" || command == "os_type") {
            std::move(call.resolver).resolve("linux");
        } else if (command == "family") {
            std::move(call.resolver).resolve("unix");
        } else if (command == "exe_extension") {
            // Programs here carry no extension.
            std::move(call.resolver).resolve("");
        } else if (command == "arch" || command == "version") {
            // One uname call fills both fields, so the two commands share it and differ just in
            // the field they read.
            utsname names{};
            if (uname(&names) != 0) {
                std::move(call.resolver).reject_message("uname failed");
            } else {
                std::move(call.resolver).resolve(command == "arch" ? names.machine : names.release);
            }
        } else {
            return false;
        }
        return true;
    }
};

class StockAppPlugin final : public Plugin {
public:
    explicit StockAppPlugin(AppIdentity identity) : m_identity(std::move(identity)) {}
    std::string_view name() const override { return "app"; }

    bool invoke(Invoke call) override {
        const std::string& command = call.command();
        if (command == "version") {
            std::move(call.resolver).resolve(m_identity.version);
        } else if (command == "name") {
            std::move(call.resolver).resolve(m_identity.name);
        } else if (command == "identifier") {
            std::move(call.resolver).resolve(m_identity.identifier);
        } else {
            return false;
        }
        return true;
    }

private:
    AppIdentity m_identity;
};

class StockLogPlugin final : public Plugin {
public:
    explicit StockLogPlugin(LogPluginSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "log"; }
    std::string init_script() const override { return m_settings.init_script; }
    bool invoke(Invoke call) override {
        // The handler takes over the whole call, so its return value must follow the same rule:
        // true once the command is its own to answer.
        return m_settings.command_handler ? m_settings.command_handler(std::move(call)) : false;
    }

private:
    LogPluginSettings m_settings;
};

// "resources": "close" {"rid": <id>} releases one resource of the caller.
class StockResourcesPlugin final : public Plugin {
public:
    std::string_view name() const override { return "resources"; }

    bool invoke(Invoke call) override {
        if (call.command() != "close") {
            return false;
        }
        auto rid = call.arg<ResourceId>("rid");
        if (!rid) {
            // The command itself was recognised, so an unreadable rid is answered here and must
            // not be reported as unknown.
            std::move(call.resolver).reject_message(rid.error().to_string());
            return true;
        }
        auto closed = call.app().resources().close(call.webview(), *rid);
        // Naming Result<Json> gives the conditional a type that std::unexpected can convert to.
        std::move(call.resolver).respond(closed ? Result<Json>(Json(nullptr)) : std::unexpected(closed.error()));
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> resources_plugin() { return std::make_unique<StockResourcesPlugin>(); }
std::unique_ptr<Plugin> os_plugin() { return std::make_unique<StockOsPlugin>(); }
std::unique_ptr<Plugin> app_plugin(AppIdentity identity) {
    return std::make_unique<StockAppPlugin>(std::move(identity));
}
std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<StockNamedPlugin>("notification"); }
std::unique_ptr<Plugin> drag_plugin() { return std::make_unique<StockNamedPlugin>("drag"); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<StockNamedPlugin>("dialog"); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<StockNamedPlugin>("updater"); }

std::unique_ptr<Plugin> log_plugin(LogPluginSettings settings) {
    return std::make_unique<StockLogPlugin>(std::move(settings));
}

}  // namespace bc::platform::shell
