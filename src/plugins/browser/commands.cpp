/*
 * Turns browser commands into calls on the services of the browser: tabs, streams, downloads,
 * extensions, permissions and passwords. `handle_command` switches on the command's id and answers
 * directly or through a helper; the page and the extension commands have a second switch of their
 * own. Structured arguments are parsed before the call that acts on them, so an argument error
 * leaves the state as it was. Two commands, the password import and the list of site permissions,
 * move the resolver out of the call, answer later from a callback and return `Reply::answered()`.
 * `describe_type` looks up the JSON description of the types used here and of the events.
 */
#include "plugins/browser/commands.hpp"

#include <variant>

#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/extension_files/extension_files.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/extensions/events.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/dialogs/dialogs.hpp"
#include "plugins/browser/tab_core/geometry.hpp"
#include "plugins/browser/password_manager/offers.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "plugins/browser/scripts/catalog.hpp"
#include "plugins/browser/scripts/telegram/probe.hpp"
#include "plugins/browser/script_requests.hpp"
#include "plugins/browser/permissions/permission_prompts.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "plugins/browser/page_menu.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/popups/surface.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/notifications/passwords_import.hpp"
#include "runtime/runtime.hpp"
#include "types/rect.hpp"
#include "util/log.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::commands {

using dispatch::CommandCall;
using dispatch::CommandId;
using dispatch::Reply;
namespace {

using types::browser_tab_close::CloseBrowserTabResult;

// Parses the four structured arguments first and returns at the first one that fails, so a bad
// argument never leaves a half-made tab behind. Only then are the plain values gathered into one
// `CreateTabArgs`.
Reply create_browser_tab(CommandCall& call) {
    auto rect = call.read<types::rect::Rect>("rect");
    if (!rect) return Reply::argument_error(rect.error());
    auto scroll = call.read<types::browser_tab_close::ScrollPoint>("scrollPos");
    if (!scroll) return Reply::argument_error(scroll.error());
    auto scripts = call.read<std::vector<scripts::catalog::TabScript>>("scripts");
    if (!scripts) return Reply::argument_error(scripts.error());
    // `read` answers in two layers: the outer one tells whether parsing worked, the inner one
    // whether a value was given. The anchor's inner layer is handed on as it is, so the tab store
    // also learns when no anchor was sent.
    auto anchor = call.read<geometry::BrowserPositionAnchor>("positionAnchor");
    if (!anchor) return Reply::argument_error(anchor.error());
    // `get` answers a pointer that is null when the argument was not given. The three pointers
    // become optionals below, so an absent context, user agent or attach target stays distinct
    // from an empty text.
    const auto* context_id = call.get<std::string>("contextId");
    const auto* user_agent = call.get<std::string>("userAgent");
    const auto* attach_to = call.get<std::string>("attachTo");
    store::CreateTabArgs args;
    args.id = call.required<std::string>("id");
    args.url = call.required<std::string>("url");
    // A tab belongs to a profile in every case and to a context only when one was named.
    args.owner = {call.required<std::string>("profileId"),
                  context_id ? std::optional<std::string>(*context_id) : std::nullopt};
    args.position_anchor = std::move(*anchor);
    args.rect = **rect;
    args.scroll = **scroll;
    args.user_agent = user_agent ? std::optional<std::string>(*user_agent) : std::nullopt;
    args.attach_to = attach_to ? std::optional<std::string>(*attach_to) : std::nullopt;
    // Without scripts the field keeps its default instead of being overwritten.
    if (*scripts) args.scripts = std::move(**scripts);
    return Reply::value(store::create_tab(*services::installed()->tabs, std::move(args)));
}

// The position comes as four separate numbers, not as one rectangle as in `create_browser_tab`.
// The anchor is parsed before the store is called, so an anchor that cannot be read leaves the old
// position in place. The answer is null and says nothing about whether the tab was found.
Reply set_browser_rect(CommandCall& call) {
    auto anchor = call.read<geometry::BrowserPositionAnchor>("positionAnchor");
    if (!anchor) return Reply::argument_error(anchor.error());
    store::set_tab_rect(*services::installed()->tabs, call.required<std::string>("id"), std::move(*anchor),
                        {call.required<std::int32_t>("x"), call.required<std::int32_t>("y"),
                         call.required<std::int32_t>("width"), call.required<std::int32_t>("height")});
    return Reply::null();
}

Json results_json(const std::vector<CloseBrowserTabResult>& results) { return json::write(results); }

// Collects the four separate numbers for the two extension calls that take a place on screen,
// `show_popup` and `click_action`.
platform::cef::Rect anchor_rect(const CommandCall& call) {
    return {call.required<std::int32_t>("x"), call.required<std::int32_t>("y"), call.required<std::int32_t>("width"),
            call.required<std::int32_t>("height")};
}

// The caller passes `call.id()` as `id`. A command has to be listed both here and in the group of
// cases in `handle_command`: if it is only here, the outer switch turns it away, and if it is only
// there, it ends in the default below. Both ways the answer is "not available".
Reply extension_command(CommandId id, CommandCall& call) {
    namespace manager = extensions::manager;
    namespace ext = extensions::types;
    // The record's registry hands the extension subsystem its tab lookups
    // when it is put in.
    (void)services::installed();
    switch (id) {
        case CommandId::list_extensions:
            return Reply::value(ext::write_json(manager::list_all(*services::installed()->extension_cache)));
        // An extension that is not found is answered as null, not as an error.
        case CommandId::get_extension: {
            auto found = manager::get_one(call.required<std::string>("id"));
            return found ? Reply::value(ext::write_json(*found)) : Reply::null();
        }
        case CommandId::set_extension_enabled:
            return Reply::value(ext::write_json(
                manager::set_enabled(call.required<std::string>("id"), call.required<bool>("enabled"))));
        case CommandId::uninstall_extension: {
            // Looked up first: the folder may go with the uninstall.
            const auto& id = call.required<std::string>("id");
            const auto found = extension_files::find_installed(id);
            const auto status = manager::uninstall(id);
            // The follow-up needs both a successful uninstall and an extension found before it.
            // After a failed uninstall the extension's files are left alone here, and the caller
            // gets the status in either case.
            if (status == ext::ExtensionOpStatus::success && found) extension_files::after_uninstall(*found);
            return Reply::value(ext::write_json(status));
        }
        case CommandId::show_extension_popup:
            return Reply::value(Json(manager::show_popup(call.required<std::string>("browserId"),
                                                         call.required<std::string>("extId"), anchor_rect(call))));
        case CommandId::click_extension_action:
            return Reply::value(ext::write_json(manager::click_action(
                call.required<std::string>("browserId"), call.required<std::string>("extId"), anchor_rect(call))));
        // No icon is answered as null; the badge below follows the same rule. The caller can
        // therefore tell "nothing to show" from a failed command.
        case CommandId::get_extension_action_icon: {
            auto icon =
                manager::get_action_icon(call.required<std::string>("browserId"), call.required<std::string>("extId"));
            return icon ? Reply::value(Json(std::move(*icon))) : Reply::null();
        }
        case CommandId::get_extension_action_badge: {
            auto badge =
                manager::get_action_badge(call.required<std::string>("browserId"), call.required<std::string>("extId"));
            return badge ? Reply::value(ext::write_json(*badge)) : Reply::null();
        }
        case CommandId::get_extension_action_context_menu:
            return Reply::value(ext::write_json(manager::get_action_context_menu(
                call.required<std::string>("browserId"), call.required<std::string>("extId"))));
        case CommandId::execute_extension_action_context_menu:
            return Reply::value(Json(manager::execute_action_context_menu(call.required<std::string>("browserId"),
                                                                          call.required<std::string>("extId"),
                                                                          call.required<std::string>("itemId"))));
        case CommandId::close_extension_popup:
            manager::close_popup(call.required<std::string>("browserId"), call.required<std::string>("extId"));
            return Reply::null();
        case CommandId::close_all_extension_popups:
            manager::close_all_popups(call.required<std::string>("browserId"));
            return Reply::null();
        // Reached only by an id that has no case in this switch.
        default: return Reply::not_available();
    }
}

// Names the caller by its webview label together with its message connection. The stream and menu
// commands all pass this pair, so start, stop, input and menu calls from one caller carry the same
// identity.
stream::Requester requester(const CommandCall& call) {
    return {call.webview().label(), call.invoke().message.connection};
}

// Turns an answer of the stream service or the page menu into a reply. An error is moved out as an
// error reply, a value becomes JSON, and success without a value becomes null. The branch is
// chosen at compile time because a `void` answer has nothing to dereference, and the other branch
// would not compile for it.
template <class T>
Reply stream_reply(stream::Answer<T> answer) {
    if (!answer) return Reply::error(std::move(answer.error()));
    if constexpr (std::is_void_v<T>) {
        return Reply::null();
    } else {
        return Reply::value(Json(std::move(*answer)));
    }
}

// The result goes out as a value in every case, also when the operation did not succeed. A caller
// has to look into the result and cannot rely on an error reply.
Reply password_reply(const events::PasswordOperationResult& result) { return Reply::value(json::write(result)); }

namespace passwords_import = plugins::notifications::kinds::passwords_import;

// Picks the file, reads it on the blocking pool and starts the import; the
// invoke is answered when the import completes, so a user's slow decision on
// conflicts holds no thread.
Reply pick_and_import_passwords_csv(CommandCall& call) {
    // A missing window and a dialog closed without a choice both end in null and publish no
    // notification, since no import has begun.
    const auto window = call.window();
    if (!window) return Reply::null();
    auto path = dialogs::pick_csv_file(call.app(), *window, "passwords-csv");
    if (!path) return Reply::null();
    // The path is copied into the task, so the task does not depend on this function's variables.
    auto loaded = runtime::spawn_blocking([path = *path] { return password_manager::import::load_csv_file(path); });
    // This wait does hold the current thread, but only while the file is read; the long part, the
    // import with its conflicts, runs after this function has returned. The outcome has two
    // layers: the outer one is empty when the task did not run, the inner one holds either the
    // file's text or the loader's error.
    auto text = loaded.wait();
    const auto app = call.app();
    // Used for failures before the import starts, when the call can still be answered by
    // returning. It publishes the failure and builds the error reply in one step, so neither is
    // forgotten. It holds `app` by reference and must not outlive this function.
    auto fail = [&app](types::error::Error error) {
        passwords_import::publish(app, passwords_import::ImportFailed{});
        return Reply::error(std::move(error));
    };
    // The task left no error of its own, so the general `CsvReadFailed` stands in for it. In the
    // next check the loader's own error is passed on instead.
    if (!text) {
        log::warn(password_manager::import::log_target, "import_passwords_csv_file: read task failed: {}",
                  "the task did not run");
        return fail(
            types::error::PasswordManagerError(types::error::PasswordManagerError::Kind::CsvReadFailed).to_error());
    }
    if (!*text) return fail(std::move(text->error()));
    // From here on the call is answered through this object and no longer by the returned reply,
    // so no later step may return a value or an error. The shared pointer lets the callback keep
    // the resolver after this function is gone.
    auto resolver = std::make_shared<platform::shell::InvokeResolver>(std::move(call.invoke().resolver));
    // The callback owns its `resolver` and `app`, because it may run long after this function has
    // returned. It must settle the invoke on each path, or the caller would wait without end.
    services::installed()->passwords->import_csv(
        app, std::move(**text), [resolver, app](password_manager::import::ImportAnswer answer) {
            // A failed import is told twice: as a notification for the user and as a rejection,
            // with code and message, for the caller.
            if (!answer) {
                passwords_import::publish(app, passwords_import::ImportFailed{});
                // false: the caller is gone
                (void)std::move(*resolver).reject(
                    Json{{"code", answer.error().code}, {"message", answer.error().message}});
                return;
            }
            // Counts as cancelled only when nothing was imported and at least one failure gives
            // that reason. With 3 imported and 2 cancelled, the counts are still published; with 0
            // imported and 4 failures for other reasons, they are published as well.
            const bool cancelled =
                answer->imported == 0 &&
                std::ranges::any_of(answer->failures, [](const events::PasswordImportFailureData& f) {
                    return f.reason == events::PasswordImportFailureReasonData::Cancelled;
                });
            // A cancelled import publishes no counts, as the user already knows. The caller still
            // gets the full answer below.
            if (!cancelled) {
                passwords_import::publish(app, passwords_import::ImportCounts{answer->imported, answer->failed});
            }
            (void)std::move(*resolver).resolve(json::write(*answer));
        });
    // Tells the dispatcher that the reply comes from the resolver, which was moved out above.
    return Reply::answered();
}

Reply pick_and_add_extension(CommandCall& call) {
    const auto& source = call.required<std::string>("source");
    // Checked before the window and the dialog, so a wrong word is reported without a dialog
    // appearing. The choice further down relies on this check: whatever is not "folder" is taken
    // as "package".
    if (source != "folder" && source != "package") {
        return Reply::argument_error(
            platform::shell::invalid_args("source", "pick_and_add_extension", "expected one of `folder`, `package`"));
    }
    const auto window = call.window();
    if (!window) return Reply::null();
    auto added = extension_files::pick_and_add(call.app(), *window, call.required<std::string>("profileId"),
                                               source == "folder" ? dialogs::ExtensionSource::folder
                                                                  : dialogs::ExtensionSource::package);
    // There are three outcomes: a failure becomes a message, an empty result becomes null, and an
    // added extension is answered as a value. The outer test has to come first, since the inner
    // optional exists only on success.
    if (!added) return Reply::message(std::move(added.error()));
    return *added ? Reply::value(Json(std::move(**added))) : Reply::null();
}

// One UI task formats the whole list, in input order; null while the exit
// refuses new work.
Reply format_browser_urls(CommandCall& call, const Wiring& wiring) {
    if (wiring.blocks_new_work()) return Reply::null();
    // The list is copied into the task because the task runs on the UI thread. The caller gets the
    // complete list or, when the task could not be run, null; it never gets a part of it. An empty
    // input still gives an empty array, which differs from null.
    auto formatted = ui_thread::dispatch_cef_ui(
        [urls = call.required<std::vector<std::string>>("urls")] {
            Json list = Json::array();
            for (const auto& url : urls) list.push_back(url_presentation::presentation_json(url));
            return list;
        },
        services::installed()->tabs->clock());
    return formatted ? Reply::value(std::move(*formatted)) : Reply::null();
}

// The binding is stored first: a failed store leaves the old one, and its
// tabs stay open.
Reply switch_context_cef_profile(CommandCall& call, const Wiring& wiring) {
    const auto& context_id = call.required<std::string>("contextId");
    const auto& profile_id = call.required<std::string>("cefProfileId");
    // Returning here skips the call below that acts on the context's tabs.
    if (auto stored = wiring.store_context_profile(call, context_id, profile_id); !stored) {
        return Reply::message(stored.error().to_string());
    }
    // Answers with the results for the tabs that the switch affected, in the same form as the
    // commands that close several tabs.
    return Reply::value(
        results_json(store::switch_context_profile(*services::installed()->tabs, context_id, profile_id)));
}

// The commands that show, hide, steer and close tabs and the tab listings,
// in the registry of the services record.
Reply page_command(CommandCall& call, store::TabRegistry& tabs) {
    // Works on the registry it is given. As with the extension commands, a case added here also
    // needs its id in the matching group of `handle_command`.
    switch (call.id()) {
        case CommandId::get_tabs_in_memory: return Reply::value(Json(tabs.tabs_in_memory()));
        // A tab without a known address is answered as null.
        case CommandId::get_browser_link: {
            auto url = tabs.tab_url(call.required<std::string>("id"));
            return url ? Reply::value(Json(std::move(*url))) : Reply::null();
        }
        // Showing, hiding, reloading, stopping and moving through the history all answer null. The
        // caller learns from the reply only that the command was taken, not what became of the
        // tab.
        case CommandId::open_browser_tab: store::show_tab(tabs, call.required<std::string>("id")); return Reply::null();
        case CommandId::hide_browser_tab: store::hide_tab(tabs, call.required<std::string>("id")); return Reply::null();
        // Hides the tabs one after another and keeps one result for each id, in the order of the
        // input: three ids give three results, and an id named twice is handled twice. Unlike the
        // single form above, this one records the scroll position and answers it.
        case CommandId::hide_browser_tabs: {
            std::vector<CloseBrowserTabResult> results;
            for (const auto& id : call.required<std::vector<std::string>>("ids")) {
                results.push_back(store::hide_tab_capture_scroll(tabs, id));
            }
            return Reply::value(results_json(results));
        }
        case CommandId::close_browser_tab: {
            // A pop-up's surface id closes that pop-up alone.
            if (popups::lifecycle::close_popup(call.required<std::string>("id"))) {
                return Reply::value(json::write(types::browser_tab_close::ScrollPoint{}));
            }
            const auto result = store::close_tab(tabs, call.required<std::string>("id"));
            // A tab whose scroll position could not be had answers the default point. The caller
            // always receives a point and cannot tell this case from a page that really stood
            // there.
            return Reply::value(json::write(result.scroll_point.value_or(types::browser_tab_close::ScrollPoint{})));
        }
        // Each id goes straight to the tab store; the test for pop-ups belongs to the single form
        // above. One result is kept for each id, in input order, and an empty list gives an empty
        // array.
        case CommandId::close_browser_tabs: {
            std::vector<CloseBrowserTabResult> results;
            for (const auto& id : call.required<std::vector<std::string>>("ids")) {
                results.push_back(store::close_tab(tabs, id));
            }
            return Reply::value(results_json(results));
        }
        case CommandId::reload_page: store::reload_tab(tabs, call.required<std::string>("id")); return Reply::null();
        case CommandId::go_back_page: store::go_back_tab(tabs, call.required<std::string>("id")); return Reply::null();
        case CommandId::go_forward_page:
            store::go_forward_tab(tabs, call.required<std::string>("id"));
            return Reply::null();
        case CommandId::stop_load_page:
            store::stop_load_tab(tabs, call.required<std::string>("id"));
            return Reply::null();
        // Editing the address of a tab means navigating it to the new one.
        case CommandId::edit_browser_link:
            store::navigate_tab(tabs, call.required<std::string>("id"), call.required<std::string>("newUrl"));
            return Reply::null();
        case CommandId::set_mute_browser:
            // Without a browser there is nothing to mute; the command then does nothing and still
            // answers null.
            if (auto browser = tabs.tab_browser(call.required<std::string>("id"))) {
                store::set_tab_muted(browser, call.required<bool>("mute"));
            }
            return Reply::null();
        // Here a state that cannot be read is an error and not `false`, because `false` would
        // claim that the tab is audible.
        case CommandId::is_mute: {
            const auto muted = store::tab_is_muted(tabs, call.required<std::string>("id"));
            if (!muted) return Reply::error({500, "Failed to read tab mute state"});
            return Reply::value(*muted);
        }
        default: return Reply::not_available();
    }
}

}  // namespace

// The entry point for the browser commands. Only the URL formatting and the context switch that
// stores its binding need `wiring`; the other commands get by with the call and the services
// record.
dispatch::Reply handle_command(dispatch::CommandCall& call, const Wiring& wiring) {
    switch (call.id()) {
        case CommandId::format_browser_urls: return format_browser_urls(call, wiring);
        case CommandId::switch_context_cef_profile: return switch_context_cef_profile(call, wiring);
        case CommandId::create_browser_tab: return create_browser_tab(call);
        case CommandId::set_browser_rect: return set_browser_rect(call);
        // These ids share one helper, which switches on the id again. The group must list the same
        // ids as the cases of `page_command`.
        case CommandId::get_tabs_in_memory:
        case CommandId::get_browser_link:
        case CommandId::open_browser_tab:
        case CommandId::hide_browser_tab:
        case CommandId::hide_browser_tabs:
        case CommandId::close_browser_tab:
        case CommandId::close_browser_tabs:
        case CommandId::reload_page:
        case CommandId::go_back_page:
        case CommandId::go_forward_page:
        case CommandId::stop_load_page:
        case CommandId::edit_browser_link:
        case CommandId::set_mute_browser:
        case CommandId::is_mute: return page_command(call, *services::installed()->tabs);
        case CommandId::close_context_tabs:
            return Reply::value(results_json(
                store::close_context_tabs(*services::installed()->tabs, call.required<std::string>("contextId"))));
        // Changes the tabs only. `switch_context_cef_profile` makes the same store call but saves
        // the binding of context and profile before it.
        case CommandId::switch_context_profile:
            return Reply::value(results_json(store::switch_context_profile(*services::installed()->tabs,
                                                                           call.required<std::string>("contextId"),
                                                                           call.required<std::string>("profileId"))));
        // A transition that does not parse is refused before the active context is touched.
        case CommandId::sync_active_context: {
            auto transition = call.read<active_context::ActiveContextTransition>("transition");
            if (!transition) return Reply::argument_error(transition.error());
            active_context::sync_active_context(std::move(**transition));
            return Reply::null();
        }
        case CommandId::start_browser_tab_stream: {
            // Only an explicit `true` asks to take the stream over; an absent argument and `false`
            // mean the same. A caller that does not know the argument therefore cannot take a
            // stream from another one by accident.
            const bool* take_over = call.get<bool>("takeOver");
            // The pixel ratio is handed on as raw JSON, or as a null pointer when it was not
            // given, so checking it is left to the stream service.
            return stream_reply(services::installed()->streams->start(
                call.required<std::string>("id"), requester(call), call.get<Json>("devicePixelRatio"),
                take_over && *take_over ? stream::TakeOver::Yes : stream::TakeOver::No));
        }
        case CommandId::stop_browser_tab_stream:
            return stream_reply(
                services::installed()->streams->stop(call.required<std::string>("id"), requester(call)));
        // The event is passed on as raw JSON; its form is judged by the stream service, not here.
        case CommandId::send_browser_tab_input:
            return stream_reply(services::installed()->streams->input(call.required<std::string>("id"), requester(call),
                                                                      call.required<Json>("event")));
        // context menu
        case CommandId::open_browser_tab_menu: {
            // The record is taken once and held for the whole call, so the tabs, the streams and
            // the menu budgets all come from the same one.
            const auto record = services::installed();
            return stream_reply(page_menu::open(record->tabs, *record->streams, call.required<std::string>("id"),
                                                requester(call), call.required<std::int32_t>("x"),
                                                call.required<std::int32_t>("y"), *record->menu_budgets));
        }
        case CommandId::choose_browser_tab_menu: {
            // An absent id becomes an empty optional and not 0, so "no entry chosen" stays apart
            // from an entry with the id 0.
            const auto* command = call.get<std::int32_t>("commandId");
            const auto record = services::installed();
            return stream_reply(page_menu::choose(record->tabs, *record->streams, call.required<std::string>("id"),
                                                  requester(call),
                                                  command ? std::optional<std::int32_t>(*command) : std::nullopt,
                                                  call.app().try_state<clipboard::ClipboardState>()));
        }
        // messenger requests
        case CommandId::execute_browser_script: {
            auto input = call.read<scripts::ScriptInputs>("input");
            if (!input) return Reply::argument_error(input.error());
            // Parsing can succeed without giving a value. That case is refused with the wording
            // used for a JSON null of the wrong type, so a missing input reads like any other bad
            // argument and the dereference below always has a value.
            if (!*input) {
                return Reply::argument_error(platform::shell::invalid_args(
                    "input", "execute_browser_script",
                    json::invalid_type(Json(), "adjacently tagged enum ScriptInputs").to_string()));
            }
            auto done = scripts::execute_browser_script(std::move(**input));
            return done ? Reply::null() : Reply::error(std::move(done.error()));
        }
        case CommandId::new_download: {
            // Held in a variable because the call needs both the downloads and the request
            // contexts of one record.
            const auto record = services::installed();
            downloads::controller::new_download(*record->downloads, call.required<std::string>("url"),
                                                call.required<std::string>("contextId"),
                                                call.required<std::string>("profileId"), record->request_contexts);
            return Reply::null();
        }
        // Stopping, pausing and resuming answer null whatever came of them. The two commands after
        // them, cancelling all and asking for active downloads, answer with what the controller
        // returns.
        case CommandId::stop_download:
            downloads::controller::stop_download(*services::installed()->downloads, call.required<std::string>("id"));
            return Reply::null();
        case CommandId::pause_download:
            downloads::controller::pause_download(*services::installed()->downloads, call.required<std::string>("id"));
            return Reply::null();
        case CommandId::resume_download:
            downloads::controller::resume_download(*services::installed()->downloads, call.required<std::string>("id"));
            return Reply::null();
        case CommandId::cancel_all_downloads:
            return Reply::value(Json(downloads::controller::cancel_all_downloads(*services::installed()->downloads)));
        case CommandId::has_active_downloads:
            return Reply::value(Json(downloads::controller::has_active_downloads(*services::installed()->downloads)));
        // extensions
        case CommandId::list_extensions:
        // The ids listed here must match the cases of `extension_command`.
        case CommandId::get_extension:
        case CommandId::set_extension_enabled:
        case CommandId::uninstall_extension:
        case CommandId::show_extension_popup:
        case CommandId::click_extension_action:
        case CommandId::get_extension_action_icon:
        case CommandId::get_extension_action_badge:
        case CommandId::get_extension_action_context_menu:
        case CommandId::execute_extension_action_context_menu:
        case CommandId::close_extension_popup:
        case CommandId::close_all_extension_popups: return extension_command(call.id(), call);
        // site permissions
        case CommandId::list_site_permissions: {
            // Answered from the UI thread's step: no runtime thread waits for it.
            const bool as_text = call.invoke().resolver.takes_text();
            // As in the password import, the callback keeps the resolver alive, and the call can
            // no longer be answered by returning a value.
            auto resolver = std::make_shared<platform::shell::InvokeResolver>(std::move(call.invoke().resolver));
            // The reply arrives either as finished JSON text or as a JSON value. Each form needs
            // its own way of resolving: text goes out as it stands, a value is still to be
            // written. `as_text` tells the service whether this caller can take the text form.
            services::installed()->site_permissions->list_reply(
                call.required<std::string>("id"), as_text, [resolver](site_permissions::ListReply reply) {
                    // false: the caller is gone
                    if (auto* text = std::get_if<JsonText>(&reply)) {
                        (void)std::move(*resolver).resolve_text(std::move(*text));
                    } else {
                        (void)std::move(*resolver).resolve(std::move(std::get<Json>(reply)));
                    }
                });
            return Reply::answered();
        }
        case CommandId::set_site_permission: {
            // The value is read by the permissions' own reader, and its error is reported as a bad
            // argument. Nothing is set unless the reading worked.
            auto value = site_permissions::read_value(call.required<Json>("value"));
            if (!value) {
                return Reply::argument_error(
                    platform::shell::invalid_args("value", "set_site_permission", value.error().to_string()));
            }
            return Reply::value(services::installed()->site_permissions->set(
                call.required<std::string>("id"), call.required<std::string>("key"), *value));
        }
        case CommandId::reset_site_permissions:
            return Reply::value(services::installed()->site_permissions->reset(call.required<std::string>("id")));
        case CommandId::answer_permission_prompt: {
            // An unknown word is refused before the prompt is touched, so the prompt is still
            // there for a proper answer.
            const auto answer = permission_prompts::read_answer(call.required<std::string>("answer"));
            if (!answer) {
                return Reply::argument_error(platform::shell::invalid_args(
                    "answer", "answer_permission_prompt", "expected one of `allow`, `block`, `dismiss`"));
            }
            return Reply::value(services::installed()->permission_prompts->answer(
                call.required<std::string>("id"), call.required<std::string>("promptId"), *answer));
        }
        case CommandId::answer_password_offer: {
            // Follows the same pattern as the permission prompt: the word is read first, and an
            // unknown one leaves the offer open.
            const auto answer = password_manager::offers::read_answer(call.required<std::string>("answer"));
            if (!answer) {
                return Reply::argument_error(platform::shell::invalid_args(
                    "answer", "answer_password_offer", "expected one of `save`, `never`, `notNow`"));
            }
            return Reply::value(services::installed()->password_offers->answer(
                call.required<std::string>("id"), call.required<std::string>("offerId"), *answer));
        }
        // The caller names the form and the username only. The password is not an argument of this
        // command and does not pass through it.
        case CommandId::fill_saved_password:
            return Reply::value(services::installed()->password_offers->fill(call.required<std::string>("id"),
                                                                             call.required<std::string>("formId"),
                                                                             call.required<std::string>("username")));
        // saved passwords
        case CommandId::get_all_passwords: {
            // A failed listing is an error reply. The three commands after it differ: they put
            // their outcome into the result and answer it as a value.
            auto list = services::installed()->passwords->visit_all();
            if (!list) return Reply::error(std::move(list.error()));
            return Reply::value(json::write(*list));
        }
        case CommandId::add_password_entry:
            return password_reply(services::installed()->passwords->add(call.required<std::string>("url"),
                                                                        call.required<std::string>("username"),
                                                                        call.required<std::string>("password"),
                                                                        call.required<std::string>("note")));
        // Takes the same four arguments as adding. Removing needs only the address and the
        // username, which together name the entry.
        case CommandId::update_password_entry:
            return password_reply(services::installed()->passwords->update(call.required<std::string>("url"),
                                                                           call.required<std::string>("username"),
                                                                           call.required<std::string>("password"),
                                                                           call.required<std::string>("note")));
        case CommandId::remove_password_entry:
            return password_reply(services::installed()->passwords->remove(call.required<std::string>("url"),
                                                                           call.required<std::string>("username")));
        case CommandId::pick_and_import_passwords_csv: return pick_and_import_passwords_csv(call);
        case CommandId::pick_and_add_extension: return pick_and_add_extension(call);
        case CommandId::resolve_password_import_conflicts: {
            // Belongs to the password import, whose own invoke stays open while the user decides
            // on conflicts. An action that does not parse is refused first, so the pending import
            // is not affected by it.
            auto action = call.read<platform::cef::ImportConflictAction>("action");
            if (!action) return Reply::argument_error(action.error());
            // Absent indices become an empty list, so the password service does not see a
            // difference between "not given" and "none".
            const auto* indices = call.get<std::vector<std::int32_t>>("indices");
            return Reply::value(services::installed()->passwords->resolve_import_conflicts(
                **action, indices ? *indices : std::vector<std::int32_t>{}));
        }
        // Ids that no case lists are turned away here, including commands that were given a helper
        // above but no case in this switch.
        default: return Reply::not_available();
    }
}

// Finds the description of one type by its name. A type that is not in the table cannot be
// described through this function, so a new argument, answer or event type needs an entry here.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    namespace ev = events;
    namespace ext = extensions::types;
    // Built once, on the first call, and shared by all later calls. The first part lists what the
    // commands take and answer, the rest what the events carry.
    static const json::NamedEntry entries[] = {
        json::named_entry<active_context::ActiveContextTransition>(),
        json::named_entry<geometry::BrowserPositionAnchor>(),
        json::named_entry<url_presentation::BrowserUrlPresentation>(),
        json::named_entry<scripts::catalog::TabScript>(),
        json::named_entry<scripts::ScriptInputs>(),
        json::named_entry<site_permissions::SitePermission>(),
        json::named_entry<site_permissions::SitePermissionValue>(),
        json::named_entry<platform::cef::ImportConflictAction>(),
        json::named_entry<ev::PasswordEntryData>(),
        json::named_entry<ev::PasswordOperationResult>(),
        json::named_entry<ev::EventPasswordImportComplete>(),
        json::named_entry<ext::ExtensionInfo>(),
        json::named_entry<ext::ExtensionActionBadge>(),
        json::named_entry<ext::ExtensionActionResult>(),
        json::named_entry<ext::ExtensionMenuItem>(),
        json::named_entry<ext::ExtensionOpStatus>(),
        json::named_entry<ext::ExtensionLoadFailure>(),
        // What the browser's events carry.
        json::named_entry<ev::EventBrowserLoadingData>(),
        json::named_entry<ev::EventBrowserTitleData>(),
        json::named_entry<ev::EventOpenTabBrowserData>(),
        json::named_entry<ev::EventOpenNewTabData>(),
        json::named_entry<ev::EventDownloadOnlyTabData>(),
        json::named_entry<ev::EventCloseTabData>(),
        json::named_entry<ev::EventContextCefTabsClosedData>(),
        json::named_entry<ev::EventActivateTabData>(),
        json::named_entry<ev::EventNavStateData>(),
        json::named_entry<ev::EventAddressChangeData>(),
        json::named_entry<ev::EventFaviconData>(),
        json::named_entry<ev::EventErrorLoadingData>(),
        json::named_entry<ev::EventEndLoadData>(),
        json::named_entry<ev::EventDownloadStatus>(),
        json::named_entry<ev::EventBrowserAudioState>(),
        json::named_entry<ev::EventSuspendTabData>(),
        json::named_entry<ev::EventProfileBrowserRestartData>(),
        json::named_entry<ev::EventTabInMemoryData>(),
        json::named_entry<ev::EventFramePresentedData>(),
        json::named_entry<ev::EventTextSelectionActionData>(),
        json::named_entry<ev::NativeAppWindowEventData>(),
        json::named_entry<ev::NativeOperationFailed>(),
        json::named_entry<ev::NativeAppStateChanged>(),
        json::named_entry<ev::EventPopupHeaderData>(),
        json::named_entry<ev::BrowserFileDialogEvent>(),
        json::named_entry<extensions::events::EventExtensionInstalledData>(),
        json::named_entry<extensions::events::EventExtensionUninstalledData>(),
        json::named_entry<extensions::events::EventExtensionEnabledData>(),
        json::named_entry<extensions::events::EventExtensionDisabledData>(),
        json::named_entry<extensions::events::EventExtensionPopupClosedData>(),
        json::named_entry<extensions::events::EventExtensionActionUpdatedData>(),
        json::named_entry<stream::TabStreamStateEvent>(),
        json::named_entry<stream::TabCursorEvent>(),
        json::named_entry<permission_prompts::BrowserPermissionPromptEvent>(),
        json::named_entry<password_manager::offers::BrowserPasswordOfferEvent>(),
        json::named_entry<password_manager::offers::BrowserPasswordPickerEvent>(),
        json::named_entry<password_manager::offers::LoginFieldRect>(),
        json::named_entry<popups::surface::TabPopupEvent>(),
    };
    // The search and the filling of `types` are done by this helper; the function itself adds only
    // the table.
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::browser::commands
