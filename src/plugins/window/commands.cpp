#include "plugins/window/commands.hpp"

#include <atomic>

#include "platform/shell/app.hpp"
#include "plugins/window/activity.hpp"
#include "plugins/window/attach_window.hpp"
#include "plugins/window/dropped_files.hpp"
#include "plugins/window/foreground.hpp"
#include "plugins/window/panels.hpp"
#include "plugins/window/set_focus.hpp"
#include "types/modifier_state.hpp"
#include "util/log.hpp"

namespace bc::plugins::window::commands {

namespace {

// The keyboard a person holds: the display's when there is one. A display
// that no longer answers gives the server's flags, with one warning a run.
std::uint64_t held_modifier_flags(platform::windowing::WindowServer& server) {
    auto display = server.display();
    if (!display) return server.modifier_flags();
    auto held = display->held_modifiers();
    if (held) return *held;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        log::warn("brindlecourt_lib::plugins::window::commands", "modifier keys read from the window server: {}",
                  held.error().to_string());
    }
    return server.modifier_flags();
}

// The key's reader error is the shell's argument error, whatever the row's
// error form.
dispatch::Reply window_get_modifier_state(dispatch::CommandCall& call) {
    using namespace types::modifier_state;
    auto key = call.invoke().arg<ModifierKey>("key");
    if (!key) return dispatch::Reply::argument_error(key.error());
    auto& server = call.app().window_server();
    return dispatch::Reply::value(json::write(key_state(held_modifier_flags(server), *key)));
}

dispatch::Reply window_set_current_window_focus(dispatch::CommandCall& call) {
    auto window = call.window();
    if (!window) {
        (void)std::move(call.invoke().resolver).reject_message("window not found");  // caller gone
        return dispatch::Reply::answered();
    }
    set_focus::set_current_window_focus(call.app(), std::move(*window));
    return dispatch::Reply::null();
}

}  // namespace

// Window transitions need no switching off on this platform.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    using dispatch::CommandId;
    using dispatch::Reply;
    switch (call.id()) {
        case CommandId::disable_window_transitions: return Reply::null();
        case CommandId::get_modifier_state: return window_get_modifier_state(call);
        case CommandId::get_active_window_label: {
            auto label = activity::active_window_label(call.app());
            return label ? Reply::value(*label) : Reply::null();
        }
        case CommandId::set_window_focus:
            set_focus::set_window_focus(call.app(), call.required<std::string>("label"));
            return Reply::null();
        case CommandId::set_current_window_focus: return window_set_current_window_focus(call);
        case CommandId::set_current_webview_focus:
            set_focus::set_current_webview_focus(call.webview());
            return Reply::null();
        case CommandId::reveal_main_window: foreground::reveal_main_window(call.app()); return Reply::null();
        case CommandId::get_panel_address: {
            auto address = panels::panel_address(call.app(), call.webview(), call.required<std::string>("label"));
            return address ? Reply::value(std::move(*address)) : Reply::message(address.error().to_string());
        }
        case CommandId::get_dropped_file_paths: {
            auto paths = dropped_files::dropped_file_paths(call.webview(), call.required<std::string>("key"));
            return paths ? Reply::value(Json(std::move(*paths))) : Reply::message(paths.error().to_string());
        }
        default: return Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<attach_window::AttachedWindowBounds>(),
        json::named_entry<activity::WindowActivityData>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::window::commands
