#include "plugins/browser/profile_binary.hpp"

#include "platform/cef/engine.hpp"
#include "plugins/browser/paths/paths.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::profile_binary {

namespace {
constexpr std::string_view k_log = "brindlecourt_lib::plugins::browser::profile_binary";
}  // namespace

// Loads what the profile's folder gained into its running browser; moving
// the profile between binaries is not done here.
void after_extensions_changed(std::string_view profile_id) {
    const auto folder = paths::profile_path(profile_id);
    if (!folder) {
        log::warn(k_log, "after_extensions_changed: {}", folder.error().to_error().message);
        return;
    }
    auto manager = platform::cef::cef_extension_manager_get_global();
    if (!manager) return;
    const int started = manager->load_installed(folder->string());
    log::debug(k_log, "after_extensions_changed: profile '{}': {} load(s) started", profile_id, started);
}

}  // namespace bc::plugins::browser::profile_binary
