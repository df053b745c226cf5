#include "plugins/browser/profile_binary.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/cef/engine.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/paths/paths.hpp"
#include "plugins/browser/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::profile_binary {
namespace {

namespace cef = platform::cef;

constexpr std::string_view k_profile_binary_log = "brindlecourt_lib::plugins::browser::profile_binary";

}  // namespace

void after_extensions_changed(std::string_view profile_id) {
    const auto folder = paths::profile_path(profile_id);
    if (!folder) {
        log::error(k_profile_binary_log, "after_extensions_changed: no folder for profile '{}': {}",
                   util::text::log_excerpt(profile_id), folder.error().detail());
        return;
    }
    const std::string path = folder->string();
    auto profiles = cef::cef_profile_manager_get_global();
    if (!profiles || profiles->runs_on_wanted_binary(path)) {
        if (auto extensions = cef::cef_extension_manager_get_global()) (void)extensions->load_installed(path);
        return;
    }
    log::info(k_profile_binary_log, "restarting the browser of profile '{}' on the other binary", profile_id);
    (void)events::emit_profile_browser_restart(profile_id, platform::cef::profile_extensions::has_installed(*folder));
    // The tabs come back as after a suspension: at their URL, at their
    // scroll point, the shown ones at once and the others when shown.
    auto shown = store::suspend_profile_tabs(profile_id);
    profiles->restart_on_wanted_binary(
        path, [path, profile = std::string(profile_id), shown = std::move(shown)](bool restarted) {
            if (!restarted) {
                log::warn(k_profile_binary_log,
                          "the browser of profile '{}' kept running on its binary: its tabs did not all close",
                          profile);
            }
            // The extensions the restart was for are listed now, not once
            // some tab of the profile comes back and starts its browser.
            if (auto extensions = cef::cef_extension_manager_get_global()) (void)extensions->load_installed(path);
            for (const auto& id : shown) store::show_tab(id);
        });
}

}  // namespace bc::plugins::browser::profile_binary
