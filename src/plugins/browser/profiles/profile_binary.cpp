#include "plugins/browser/profiles/profile_binary.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/engine.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::profile_binary {
namespace {

namespace cef = platform::cef;

constexpr std::string_view k_profile_binary_log = "brindlecourt_lib::plugins::browser::profile_binary";

// The profiles whose restart is under way.
struct Restarting {
    std::mutex mutex;
    std::set<std::string, std::less<>> profiles;
};
Restarting& restarting() {
    static auto* list = new Restarting;
    return *list;
}
bool is_restarting(std::string_view profile) {
    auto& r = restarting();
    std::lock_guard lock(r.mutex);
    return r.profiles.contains(profile);
}
// Held by the restart's answer: the profile leaves the list when that is
// answered, or dropped unanswered by an engine that stops.
struct RestartMark {
    explicit RestartMark(std::string id) : profile(std::move(id)) {
        auto& r = restarting();
        std::lock_guard lock(r.mutex);
        r.profiles.insert(profile);
    }
    ~RestartMark() {
        auto& r = restarting();
        std::lock_guard lock(r.mutex);
        r.profiles.erase(profile);
    }
    RestartMark(const RestartMark&) = delete;
    RestartMark& operator=(const RestartMark&) = delete;
    std::string profile;
};

std::string direction(bool extensions) { return extensions ? "to load extensions" : "without extensions"; }

}  // namespace

void after_extensions_changed(std::string_view profile_id) {
    const auto folder = paths::profile_path(profile_id);
    if (!folder) {
        log::error(k_profile_binary_log, "after_extensions_changed: no folder for profile '{}': {}",
                   util::text::log_excerpt(profile_id), folder.error().detail());
        return;
    }
    // Its next process loads every extension installed by then, on the
    // binary they then ask for.
    if (is_restarting(profile_id)) {
        log::info(k_profile_binary_log, "profile '{}' is restarting already: its new browser loads the change",
                  profile_id);
        return;
    }
    const std::string path = folder->string();
    auto profiles = cef::cef_profile_manager_get_global();
    if (!profiles || profiles->runs_on_wanted_binary(path)) {
        if (auto extensions = cef::cef_extension_manager_get_global()) (void)extensions->load_installed(path);
        return;
    }
    const bool extensions = platform::cef::profile_extensions::has_installed(*folder);
    // The restart is told to the application of the tabs it suspends.
    auto tabs = services::installed()->tabs;
    // Caught before any tab closes: the profile goes on where it runs.
    if (const auto problem = profiles->wanted_binary_problem(path); !problem.empty()) {
        log::error(k_profile_binary_log, "the browser of profile '{}' cannot restart {}: {}", profile_id,
                   direction(extensions), problem);
        (void)events::emit_profile_browser_restart(tabs->application()->get(), profile_id, extensions,
                                                   fmt::format("This profile's browser cannot restart {}: {}",
                                                               direction(extensions), problem));
        return;
    }
    log::info(k_profile_binary_log, "restarting the browser of profile '{}' on the other binary", profile_id);
    (void)events::emit_profile_browser_restart(tabs->application()->get(), profile_id, extensions);
    // The tabs come back as after a suspension: at their URL, at their
    // scroll point, the shown ones at once and the others when shown.
    auto shown = store::suspend_profile_tabs(*tabs, profile_id);
    auto mark = std::make_shared<RestartMark>(std::string(profile_id));
    profiles->restart_on_wanted_binary(path, [path, extensions, mark, profile = std::string(profile_id),
                                              tabs = std::move(tabs),
                                              shown = std::move(shown)](bool restarted) mutable {
        mark.reset();
        if (restarted) {
            // The extensions the restart was for are listed now, not once
            // some tab of the profile comes back and starts its browser.
            if (auto manager = cef::cef_extension_manager_get_global()) (void)manager->load_installed(path);
        } else {
            log::warn(k_profile_binary_log,
                      "the browser of profile '{}' kept running on its binary: its tabs did not all close", profile);
            (void)events::emit_profile_browser_restart(
                tabs->application()->get(), profile, extensions,
                fmt::format("This profile's browser could not restart {}: some of its tabs did not close in time",
                            direction(extensions)));
        }
        for (const auto& id : shown) store::show_tab(*tabs, id);
    });
}

}  // namespace bc::plugins::browser::profile_binary
