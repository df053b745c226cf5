/*
 * Gives a plugin's optional hooks their do-nothing defaults and wraps a PluginParts as a plugin
 * that forwards each call to the matching part.
 */
#include "platform/shell/plugin.hpp"

#include "platform/shell/app_handle.hpp"

namespace bc::platform::shell {

Result<void> Plugin::setup(const AppHandle&) { return {}; }

std::string Plugin::init_script() const { return {}; }

bool Plugin::invoke(Invoke) { return false; }

void Plugin::window_created(const AppHandle&, const Window&) {}

namespace {

class PartsPlugin final : public Plugin {
public:
    explicit PartsPlugin(PluginParts parts) : m_parts(std::move(parts)) {}

    // A view into m_parts, valid while the plugin lives.
    std::string_view name() const override { return m_parts.name; }

    // An empty std::function throws when called, so a missing part succeeds like the base class.
    Result<void> setup(const AppHandle& app) override { return m_parts.setup ? m_parts.setup(app) : Result<void>{}; }

    std::string init_script() const override { return m_parts.init_script; }

    bool invoke(Invoke call) override { return m_parts.invoke ? m_parts.invoke(std::move(call)) : false; }

private:
    PluginParts m_parts;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(PluginParts parts) { return std::make_unique<PartsPlugin>(std::move(parts)); }

}  // namespace bc::platform::shell
