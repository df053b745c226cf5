#include "lib/dispatch/type_descriptions.hpp"

#include <array>
#include <cstddef>

#include "analytics/commands.hpp"
#include "lib/app_exit/command_handlers.hpp"
#include "plugins/agent/runtime/commands.hpp"
#include "plugins/auth/commands.hpp"
#include "plugins/browser/commands.hpp"
#include "plugins/canvas_clipboard/commands.hpp"
#include "plugins/clipboard/commands.hpp"
#include "plugins/crash_dumps/commands.hpp"
#include "plugins/db/commands/commands.hpp"
#include "plugins/files/commands.hpp"
#include "plugins/files/copy_job/command_handlers.hpp"
#include "plugins/notifications/commands.hpp"
#include "plugins/set_do_not_disturb/commands.hpp"
#include "plugins/sync/commands/commands.hpp"
#include "plugins/window/commands.hpp"
#include "updater/commands.hpp"

namespace bc::dispatch {

namespace {

using TypeDescriber = std::optional<json::TypeDesc> (*)(std::string_view, json::TypeCollection&);

// Each group's owner of public types; the groups whose commands carry only
// shared types have none.
#define BC_DESCRIBER_agent &::bc::plugins::agent::commands::describe_type
#define BC_DESCRIBER_analytics &::bc::analytics::commands::describe_type
#define BC_DESCRIBER_auth &::bc::plugins::auth::commands::describe_type
#define BC_DESCRIBER_browser &::bc::plugins::browser::commands::describe_type
#define BC_DESCRIBER_canvas_clipboard &::bc::plugins::canvas_clipboard::commands::describe_type
#define BC_DESCRIBER_clipboard &::bc::plugins::clipboard::commands::describe_type
#define BC_DESCRIBER_copy_job &::bc::plugins::files::copy_job::command_handlers::describe_type
#define BC_DESCRIBER_db &::bc::plugins::db::commands::describe_type
#define BC_DESCRIBER_files &::bc::plugins::files::commands::describe_type
#define BC_DESCRIBER_notifications &::bc::plugins::notifications::commands::describe_type
#define BC_DESCRIBER_set_do_not_disturb &::bc::plugins::set_do_not_disturb::commands::describe_type
#define BC_DESCRIBER_sync &::bc::plugins::db::sync::commands::describe_type
#define BC_DESCRIBER_updater &::bc::updater::commands::describe_type
#define BC_DESCRIBER_window &::bc::plugins::window::commands::describe_type
#define BC_DESCRIBER_config nullptr
#define BC_DESCRIBER_event_queue nullptr
#define BC_DESCRIBER_locale nullptr
#define BC_DESCRIBER_exit &::bc::app_exit::command_handlers::describe_type
#define BC_DESCRIBER_audio nullptr
#define BC_DESCRIBER_crash_dumps &::bc::plugins::crash_dumps::commands::describe_type
#define BC_DESCRIBER_disk nullptr
#define BC_DESCRIBER_energy_source nullptr
#define BC_DESCRIBER_folding nullptr
#define BC_DESCRIBER_keyboard_layout nullptr
#define BC_DESCRIBER_keychain nullptr
#define BC_DESCRIBER_native_apps nullptr
#define BC_DESCRIBER_power nullptr
#define BC_DESCRIBER_privacy_permissions nullptr
#define BC_DESCRIBER_rclone nullptr
#define BC_DESCRIBER_screenshot nullptr
#define BC_DESCRIBER_tooltip nullptr
#define BC_DESCRIBER_wi_fi nullptr

#define BC_COMMAND(name, mode, form, declaration, group, ...) BC_DESCRIBER_##group,
constexpr TypeDescriber type_owner_rows[] = {
#include "bindings/commands/command_rows.inc"
};
#undef BC_COMMAND
#undef BC_DESCRIBER_agent
#undef BC_DESCRIBER_analytics
#undef BC_DESCRIBER_auth
#undef BC_DESCRIBER_browser
#undef BC_DESCRIBER_canvas_clipboard
#undef BC_DESCRIBER_clipboard
#undef BC_DESCRIBER_copy_job
#undef BC_DESCRIBER_db
#undef BC_DESCRIBER_files
#undef BC_DESCRIBER_notifications
#undef BC_DESCRIBER_set_do_not_disturb
#undef BC_DESCRIBER_sync
#undef BC_DESCRIBER_updater
#undef BC_DESCRIBER_window
#undef BC_DESCRIBER_config
#undef BC_DESCRIBER_event_queue
#undef BC_DESCRIBER_locale
#undef BC_DESCRIBER_exit
#undef BC_DESCRIBER_audio
#undef BC_DESCRIBER_crash_dumps
#undef BC_DESCRIBER_disk
#undef BC_DESCRIBER_energy_source
#undef BC_DESCRIBER_folding
#undef BC_DESCRIBER_keyboard_layout
#undef BC_DESCRIBER_keychain
#undef BC_DESCRIBER_native_apps
#undef BC_DESCRIBER_power
#undef BC_DESCRIBER_privacy_permissions
#undef BC_DESCRIBER_rclone
#undef BC_DESCRIBER_screenshot
#undef BC_DESCRIBER_tooltip
#undef BC_DESCRIBER_wi_fi

// The rows' owners once each, in first-row order.
struct TypeOwners {
    std::array<TypeDescriber, std::size(type_owner_rows)> describers{};
    std::size_t count = 0;
};

constexpr TypeOwners distinct_type_owners() {
    TypeOwners out;
    for (TypeDescriber d : type_owner_rows) {
        if (d == nullptr) continue;
        bool seen = false;
        for (std::size_t i = 0; i < out.count; ++i) seen = seen || out.describers[i] == d;
        if (!seen) out.describers[out.count++] = d;
    }
    return out;
}

// Not constexpr: under -fsanitize=undefined GCC 12 cannot compare function
// addresses at compile time.
const TypeOwners type_owners = distinct_type_owners();

}  // namespace

std::optional<json::TypeDesc> describe_owned_type(std::string_view name, json::TypeCollection& types) {
    for (std::size_t i = 0; i < type_owners.count; ++i) {
        if (auto described = type_owners.describers[i](name, types)) return described;
    }
    return std::nullopt;
}

}  // namespace bc::dispatch
