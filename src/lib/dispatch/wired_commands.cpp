/*
 * Turns a command's id into a call on a plugin and the plugin's result into a Reply.
 * handle_command covers the shell's own commands; handle_browser_command deals with two ids itself
 * and passes the others to the browser's commands. Most cases reply as soon as the plugin call
 * returns. Presenting and concealing an attached window instead give the invoke's resolver to a
 * callback, and the case returns Reply::answered() because the call no longer holds the means to
 * answer.
 */
#include "lib/dispatch/wired_commands.hpp"

#include "lib/config/performance_overlay.hpp"
#include "plugins/browser/commands.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "lib/app_exit/exit.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/locale/locale.hpp"
#include "plugins/notifications/activation.hpp"
#include "plugins/window/attach_window.hpp"
#include "plugins/window/raise_level.hpp"
#include "plugins/window/show_without_focus.hpp"
#include "types/locale.hpp"
#include "util/json_record.hpp"

namespace bc::dispatch::wired {

namespace {

// present and conceal answer from their main-thread step.
plugins::window::attach_window::AttachDone attach_answer(CommandCall& call) {
    // The resolver is moved out of the call, so once this has run the call itself must not be used
    // to answer. Holding it through a shared pointer keeps the lambda copyable even if the
    // resolver can only be moved.
    auto resolver = std::make_shared<platform::shell::InvokeResolver>(std::move(call.invoke().resolver));
    return [resolver](std::expected<void, std::string> outcome) {
        // Either branch consumes the resolver, so the callback is good for one run: success
        // resolves with null, failure rejects with the error text.
        if (outcome) {
            (void)std::move(*resolver).resolve(nullptr);
        } else {
            (void)std::move(*resolver).reject_message(std::move(outcome).error());
        }
    };
}

}  // namespace

// An id without a case here ends at the default. For example, switch_context_cef_profile gets
// not_available from this function, because handle_browser_command is the one that handles it.
Reply handle_command(CommandCall& call) {
    switch (call.id()) {
        case CommandId::is_performance_overlay_enabled: return Reply::value(config::performance_overlay_enabled());
        case CommandId::get_app_locale: return Reply::value(json::write(plugins::locale::app_locale()));
        case CommandId::take_launch_notification_route: {
            auto route = plugins::notifications::activation::take_launch_notification_route(call.app());
            // Having no route is an ordinary result and is answered with null, not with an error.
            return route ? Reply::value(json::write(*route)) : Reply::null();
        }
        case CommandId::frontend_ready:
            // The label tells the event queue which web view is reporting, along with whether its
            // start-up succeeded.
            plugins::event_queue::event_queue::frontend_ready(call.app(), call.webview().label(),
                                                              call.required<bool>("startupSucceeded"));
            return Reply::null();
        case CommandId::attach_window_to_parent:
            plugins::window::attach_window::attach_window_to_parent(call.app(), call.required<std::string>("label"),
                                                                    call.required<std::string>("parentLabel"),
                                                                    call.required<std::int32_t>("layer"));
            // Null is sent once the call returns and carries no outcome. The present and conceal
            // commands differ: their reply waits for the plugin's callback.
            return Reply::null();
        case CommandId::detach_window_from_parent:
            plugins::window::attach_window::detach_window_from_parent(call.app(), call.required<std::string>("label"));
            return Reply::null();
        case CommandId::present_attached_window: {
            // The bounds are checked before attach_answer takes the resolver. The error reply
            // below depends on that order, since it is sent through the normal Reply path.
            auto bounds = plugins::window::attach_window::read_bounds(call.required<Json>("bounds"));
            if (!bounds) {
                return Reply::message(
                    platform::shell::invalid_args("bounds", call.name(), bounds.error().to_string()).to_string());
            }
            plugins::window::attach_window::present_attached_window(call.app(), call.required<std::string>("label"),
                                                                    call.required<std::string>("parentLabel"),
                                                                    call.required<std::int32_t>("layer"), *bounds,
                                                                    attach_answer(call));
            // Tells the dispatcher that the callback owns the answer. Returning a value or null
            // here would be a second answer to the same invoke.
            return Reply::answered();
        }
        case CommandId::conceal_attached_window:
            plugins::window::attach_window::conceal_attached_window(call.app(), call.required<std::string>("label"),
                                                                    attach_answer(call));
            return Reply::answered();
        case CommandId::raise_window_level:
            plugins::window::raise_level::raise_window_level(call.app(), call.required<std::string>("label"));
            return Reply::null();
        case CommandId::show_window_without_focus:
            plugins::window::show_without_focus::show_window_without_focus(call.app(),
                                                                           call.required<std::string>("label"));
            return Reply::null();
        // Covers the ids that have no case above.
        default: return Reply::not_available();
    }
}

bool answers_from_main(CommandId id) {
    // The first two ids are answered through attach_answer in handle_command. The third has no
    // case there, and handle_browser_command passes it on to the browser's commands. An id belongs
    // here only if its handler does not block the calling thread.
    return id == CommandId::present_attached_window || id == CommandId::conceal_attached_window ||
           id == CommandId::list_site_permissions;
}

Reply handle_browser_command(CommandCall& call) {
    // Handled before the general hand-over below, so the browser's own handler is not called for
    // this id.
    if (call.id() == CommandId::format_browser_urls) {
        // Checked before the arguments are read or a UI task is queued, so no formatting starts
        // while new work is blocked.
        if (app_exit::exit::blocks_new_work()) return Reply::null();
        // One UI task formats the whole list, in input order.
        auto formatted = plugins::browser::ui_thread::dispatch_cef_ui(
            [urls = call.required<std::vector<std::string>>("urls")] {
                // Starting from an explicit array makes an empty input give an empty list and not
                // null. Each URL adds one element, so the caller can match results to inputs by
                // index.
                Json list = Json::array();
                for (const auto& url : urls) list.push_back(plugins::browser::url_presentation::presentation_json(url));
                return list;
            },
            plugins::browser::store::clock());
        // When the dispatch brings back no result the reply is null, the same as during exit, so
        // the front end cannot tell the two apart.
        return formatted ? Reply::value(std::move(*formatted)) : Reply::null();
    }
    // From here on the id is switch_context_cef_profile.
    if (call.id() != CommandId::switch_context_cef_profile) return plugins::browser::commands::handle_command(call);
    const auto& db = call.state<plugins::db::state::DbState>();
    const auto& context_id = call.required<std::string>("contextId");
    const auto& profile_id = call.required<std::string>("cefProfileId");
    // A failed store leaves the old binding, and its tabs stay open.
    if (auto stored = db.set_context_cef_profile(context_id, profile_id); !stored) {
        return Reply::message(stored.error().to_string());
    }
    // Reached only after the binding is stored, so the tab store does not switch to a profile that
    // the database failed to record. The reply is whatever the switch returns, written as JSON.
    return Reply::value(json::write(plugins::browser::store::switch_context_profile(context_id, profile_id)));
}

}  // namespace bc::dispatch::wired
