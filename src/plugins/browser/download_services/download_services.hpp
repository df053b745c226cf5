#pragma once

// Gives one record's downloads (a library below the tab core) the tab core's
// answers: tab owners, agent-read tabs, the tab's download list, the active
// context and the exit's browser-gone signal. Any thread; the latest call
// wins.

#include <functional>
#include <memory>
#include <string>

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::downloads::state {
class Registries;
}  // namespace bc::plugins::browser::downloads::state

namespace bc::plugins::browser::download_services {

struct Settings {
    // True while the exit or an update install refuses new work (empty: the
    // exit phase alone).
    std::function<bool()> blocks_new_work;
    // The extension store's package host (empty: no package is hidden).
    std::string store_package_host;
};

// `downloads` ask `tabs` about the tabs they serve.
void install(downloads::state::Registries& downloads, std::shared_ptr<store::TabRegistry> tabs, Settings settings = {});

}  // namespace bc::plugins::browser::download_services
