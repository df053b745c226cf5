/*
 * Routes each window command by its id to the module that does the work and turns the outcome into
 * a reply. Most branches reply on the spot with a value, null or an error message. Where the
 * answer goes through the call's resolver instead, the branch returns answered(), so that the
 * dispatcher does not reply a second time. Presenting and concealing hand that resolver to a
 * callback made by attach_answer, which may run after handle_command has returned.
 */
#include "plugins/window/commands.hpp"

#include <atomic>

#include "platform/shell/app_handle.hpp"
#include "plugins/window/activity.hpp"
#include "plugins/window/attach_window.hpp"
#include "plugins/window/dropped_files.hpp"
#include "plugins/window/foreground.hpp"
#include "plugins/window/panels.hpp"
#include "plugins/window/raise_level.hpp"
#include "plugins/window/show_without_focus.hpp"
#include "plugins/window/set_focus.hpp"
#include "types/modifier_state.hpp"
#include "util/log.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::commands {

namespace {

// The keyboard a person holds: the display's when there is one. A display
// that no longer answers gives the server's flags, with one warning a run.
std::uint64_t held_modifier_flags(platform::windowing::WindowServer& server) {
    // The window server's flags serve in two cases: no display is attached, which is normal and
    // silent, or the display fails to report its keys, which is logged.
    auto display = server.display();
    if (!display) return server.modifier_flags();
    auto held = display->held_modifiers();
    if (held) return *held;
    static std::atomic<bool> warned{false};
    // exchange returns the earlier value, so when several threads fail at the same moment only the
    // first one logs.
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
    // The flags are read afresh for each call, so the answer is the key's state at this moment and
    // nothing is cached between calls.
    return dispatch::Reply::value(json::write(key_state(held_modifier_flags(server), *key)));
}

// present and conceal answer from their main-thread step.
attach_window::AttachDone attach_answer(dispatch::CommandCall& call) {
    // Takes the resolver out of the call, so after this the caller can no longer answer through it
    // and has to return answered(). The shared pointer lets copies of the callback share the one
    // resolver. Answering uses the resolver up, so the callback is meant to be called once.
    auto resolver = std::make_shared<platform::shell::InvokeResolver>(std::move(call.invoke().resolver));
    return [resolver](std::expected<void, std::string> outcome) {
        if (outcome) {
            (void)std::move(*resolver).resolve(nullptr);
        } else {
            (void)std::move(*resolver).reject_message(std::move(outcome).error());
        }
    };
}

dispatch::Reply window_present_attached(dispatch::CommandCall& call) {
    // Bounds are checked before attach_answer takes the resolver, so a bad value can still be
    // reported as an ordinary reply. The error names the parameter and the command.
    auto bounds = attach_window::read_bounds(call.required<Json>("bounds"));
    if (!bounds) {
        return dispatch::Reply::message(
            platform::shell::invalid_args("bounds", call.name(), bounds.error().to_string()).to_string());
    }
    attach_window::present_attached_window(call.app(), call.required<std::string>("label"),
                                           call.required<std::string>("parentLabel"),
                                           call.required<std::int32_t>("layer"), *bounds, attach_answer(call));
    // The callback delivers the real outcome: null on success, or a rejection with the error text.
    return dispatch::Reply::answered();
}

dispatch::Reply window_set_current_window_focus(dispatch::CommandCall& call) {
    auto window = call.window();
    // The rejection is sent through the resolver here, hence answered() and not a message reply.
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
            // Having no active window is not an error; the page receives null.
            return label ? Reply::value(*label) : Reply::null();
        }
        case CommandId::set_window_focus:
            // The reply is null whatever happens to the focus request, because no result is looked
            // at here. The other branches that make a call and then return null work the same way.
            set_focus::set_window_focus(call.app(), call.required<std::string>("label"));
            return Reply::null();
        case CommandId::set_current_window_focus: return window_set_current_window_focus(call);
        case CommandId::set_current_webview_focus:
            set_focus::set_current_webview_focus(call.webview());
            return Reply::null();
        case CommandId::reveal_main_window: foreground::reveal_main_window(call.app()); return Reply::null();
        case CommandId::get_panel_address: {
            auto address = panels::panel_address(call.app(), call.webview(), call.required<std::string>("label"));
            // A failure becomes a message reply carrying the error's text, so the page can tell it
            // from a found address.
            return address ? Reply::value(std::move(*address)) : Reply::message(address.error().to_string());
        }
        case CommandId::get_dropped_file_paths: {
            auto paths = dropped_files::dropped_file_paths(call.webview(), call.required<std::string>("key"));
            return paths ? Reply::value(Json(std::move(*paths))) : Reply::message(paths.error().to_string());
        }
        // Unlike present_attached_window, this replies null straight away and passes no callback,
        // so the page does not learn from the reply whether attaching worked.
        case CommandId::attach_window_to_parent:
            attach_window::attach_window_to_parent(call.app(), call.required<std::string>("label"),
                                                   call.required<std::string>("parentLabel"),
                                                   call.required<std::int32_t>("layer"));
            return Reply::null();
        case CommandId::detach_window_from_parent:
            attach_window::detach_window_from_parent(call.app(), call.required<std::string>("label"));
            return Reply::null();
        case CommandId::present_attached_window: return window_present_attached(call);
        case CommandId::conceal_attached_window:
            attach_window::conceal_attached_window(call.app(), call.required<std::string>("label"),
                                                   attach_answer(call));
            // attach_answer has already taken the resolver, so returning null here would be a
            // second answer to the same call.
            return Reply::answered();
        case CommandId::raise_window_level:
            raise_level::raise_window_level(call.app(), call.required<std::string>("label"));
            return Reply::null();
        case CommandId::show_window_without_focus:
            show_without_focus::show_window_without_focus(call.app(), call.required<std::string>("label"));
            return Reply::null();
        default: return Reply::not_available();
    }
}

// Looks the name up in a table built on first use. A further public type has to be added to the
// entries before it can be described.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<attach_window::AttachedWindowBounds>(),
        json::named_entry<activity::WindowActivityData>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::window::commands
