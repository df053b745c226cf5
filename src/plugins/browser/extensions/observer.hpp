#pragma once

// The extension manager's observer: each report becomes a snapshot, an info
// line, a cache update and an event. UI thread (the engine calls it).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/extensions/cache.hpp"

namespace bc::plugins::browser::extensions::observer {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::extensions::observer";

class ManagerObserver final : public platform::cef::ExtensionObserver {
public:
    using ExtensionRef = platform::cef::RefPtr<platform::cef::Extension>;
    // Both held weakly: the cache keeps this observer's registration, and
    // the events go to `app` while it lives.
    ManagerObserver(std::weak_ptr<const cache::ExtensionCache> cache, platform::shell::WeakAppHandle app)
        : m_cache(std::move(cache)), m_app(std::move(app)) {}
    void on_extension_installed(const ExtensionRef& extension, bool is_update) override;
    void on_extension_uninstalled(const ExtensionRef& extension) override;
    void on_extension_enabled(const ExtensionRef& extension) override;
    void on_extension_disabled(const ExtensionRef& extension) override;
    void on_extension_load_error(const std::optional<std::string>& path, const std::optional<std::string>& error,
                                 int code) override;

private:
    // The reported record goes into the cache, while there is one.
    void keep(const types::ExtensionInfo& info) const;
    void drop(std::string_view id) const;
    template <class E>
    void send(const E& event) const;

    std::weak_ptr<const cache::ExtensionCache> m_cache;
    platform::shell::WeakAppHandle m_app;
};

}  // namespace bc::plugins::browser::extensions::observer
