#include "plugins/browser/request_context/prefs.hpp"

#include <algorithm>
#include <string>

#include "platform/cef/engine.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::browser::prefs {
namespace {

namespace cef = platform::cef;

void set_pref(cef::PreferenceManager& target, std::string_view name, const cef::RefPtr<cef::Value>& value,
              std::string_view shown) {
    std::string error;
    if (target.set_preference(name, value, error)) return;
    // A name this engine does not have is expected (engines differ), not a fault.
    if (!target.has_preference(name)) {
        log::debug(log_target, "set_pref: CEF rejected {}={}: {}", name, shown, error);
    } else {
        log::warn(log_target, "set_pref: CEF rejected {}={}: {}", name, shown, error);
    }
}

}  // namespace

void set_bool_pref(cef::PreferenceManager& target, std::string_view name, bool value) {
    auto made = cef::cef_value_create();
    if (!made) {
        log::error(log_target, "set_bool_pref: value_create failed for '{}'", name);
        return;
    }
    if (!made->set_bool(value)) {
        log::error(log_target, "set_bool_pref: set_bool failed for '{}'", name);
        return;
    }
    set_pref(target, name, made, value ? "true" : "false");
}

void set_int_pref(cef::PreferenceManager& target, std::string_view name, std::int32_t value) {
    auto made = cef::cef_value_create();
    if (!made) {
        log::error(log_target, "set_int_pref: value_create failed for '{}'", name);
        return;
    }
    if (!made->set_int(value)) {
        log::error(log_target, "set_int_pref: set_int failed for '{}'", name);
        return;
    }
    set_pref(target, name, made, std::to_string(value));
}

void apply_global_prefs() {
    startup_journal::record("plugins::browser::prefs::apply_global_prefs");
    auto manager = cef::cef_preference_manager_get_global();
    if (!manager) {
        log::error(log_target, "apply_global_prefs: preference_manager_get_global returned None");
        return;
    }
    set_bool_pref(*manager, "browser.confirm_to_quit", false);
    set_int_pref(*manager, "performance_tuning.battery_saver_mode.state", 0);
}

void apply_profile_prefs(const cef::RefPtr<cef::RequestContext>& context) {
    if (!context) return;
    set_int_pref(*context, "session.restore_on_startup", 5);
    set_bool_pref(*context, "download_bubble.partial_view_enabled", false);
    set_bool_pref(*context, "download.prompt_for_download", true);
}

}  // namespace bc::plugins::browser::prefs
