#pragma once

// Gives the downloads (a library below the tab core) the tab core's answers:
// tab owners, agent-read tabs, the tab's download list, the active context
// and the exit's browser-gone signal. Any thread; the latest call wins.

#include <functional>
#include <memory>
#include <string>

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::download_services {

struct Settings {
    // True while the exit or an update install refuses new work (empty: the
    // exit phase alone).
    std::function<bool()> blocks_new_work;
    // The extension store's package host (empty: no package is hidden).
    std::string store_package_host;
    // The tabs asked (null: the registry installed at each call).
    std::shared_ptr<store::TabRegistry> tabs;
};

void install(Settings settings);
// Installs once with default settings unless install ran before.
void install_defaults_once();

}  // namespace bc::plugins::browser::download_services
