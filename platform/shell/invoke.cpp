/*
 * Carries a command call from a web view to its handler and brings one outcome back.
 * AppHandle::invoke finds the calling web view, applies the permission check, picks a plugin or
 * the application's handler and gives it an Invoke with the payload and a resolver. The resolver
 * and invoke share one ResolverState: the first answer takes the callback, and if none came, the
 * destructor of the state reports Dropped. Permission checks keep a cached window-set mask and a
 * bounded list of refused names on the web view's record.
 */
#include "platform/shell/invoke.hpp"

#include <charconv>

#include "platform/shell/shell_core.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::shell {

namespace detail {

// Runs when the last reference goes, so no other thread can be answering and m_answered is read
// without the lock.
ResolverState::~ResolverState() {
    if (!m_answered && on_outcome) {
        log::warn("brindlecourt_lib::platform::shell", "command {} was dropped without an answer",
                  util::text::log_excerpt(command));
        // A destructor is noexcept by default, so an exception leaving the callback would end the
        // process.
        try {
            on_outcome(InvokeOutcome{InvokeOutcome::Kind::Dropped, nullptr});
        } catch (const std::exception& e) {
            log::error("brindlecourt_lib::platform::shell", "invoke callback threw: {}", e.what());
        }
    }
    on_outcome = {};
    // Counted down when the state dies, not when it is answered: an answered call still counts
    // while invoke or a resolver holds the state. make_resolver passes no counter.
    if (m_live) m_live->fetch_sub(1, std::memory_order_relaxed);
}

// Fits a ready-text reply to what the caller takes. Text that does not parse turns the outcome
// into Rejected, so a Tree caller gets either a value or an error, never broken text.
void ResolverState::settle_text(InvokeOutcome& outcome) const {
#ifndef BC_CHECK_READY_TEXT
    // A Text caller normally gets the text unparsed, which is what saves the cost of a tree. With
    // BC_CHECK_READY_TEXT defined this shortcut is gone and each text is parsed as a check.
    if (form == ReplyForm::Text) return;
#endif
    auto parsed = outcome.text->tree();
    if (!parsed) {
        log::error("brindlecourt_lib::platform::shell", "command {} wrote a reply that is not JSON: {}",
                   util::text::log_excerpt(command), parsed.error());
        outcome = InvokeOutcome{InvokeOutcome::Kind::Rejected,
                                Json(fmt::format("command {} wrote a reply that is not JSON", command))};
        return;
    }
    // For a Text caller in a checking build the parsed tree is discarded and the text goes on
    // unchanged.
    if (form == ReplyForm::Tree) {
        outcome.value = std::move(*parsed);
        outcome.text.reset();
    }
}

// Delivers the first answer and refuses later ones. True means this call came first, even if there
// was no callback or it threw.
bool ResolverState::answer(InvokeOutcome outcome) {
    InvokeCallback callback;
    {
        std::lock_guard lock(m_mutex);
        if (m_answered) {
            return false;
        }
        // Flag and callback change hands under one lock, so of two racing answers just one gets
        // the callback. It is then run outside the lock, which lets it call is_answered on the
        // same state without deadlock.
        m_answered = true;
        callback = std::move(on_outcome);
    }
    if (callback) {
        if (outcome.text) settle_text(outcome);
        try {
            callback(std::move(outcome));
        } catch (const std::exception& e) {
            log::error("brindlecourt_lib::platform::shell", "invoke callback threw: {}", e.what());
        }
    }
    return true;
}

bool ResolverState::is_answered() const {
    std::lock_guard lock(m_mutex);
    return m_answered;
}

}  // namespace detail

// ---- InvokeResolver -------------------------------------------------------------

bool InvokeResolver::resolve(Json value) && {
    // Moving the state out empties the resolver: a second answer through the same object finds
    // null and returns false, and this reference is released on return.
    auto state = std::move(m_state);
    return state && state->answer(InvokeOutcome{InvokeOutcome::Kind::Resolved, std::move(value)});
}

bool InvokeResolver::takes_text() const { return m_state && m_state->form == ReplyForm::Text; }

bool InvokeResolver::resolve_text(JsonText text) && {
    auto state = std::move(m_state);
    return state && state->answer(InvokeOutcome{InvokeOutcome::Kind::Resolved, std::move(text)});
}

bool InvokeResolver::resolve_bytes(std::string bytes) && {
    auto state = std::move(m_state);
    return state && state->answer(InvokeOutcome::of_bytes(std::move(bytes)));
}

bool InvokeResolver::reject(Json error) && {
    auto state = std::move(m_state);
    return state && state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected, std::move(error)});
}

bool InvokeResolver::reject_message(std::string message) && {
    return std::move(*this).reject(Json(std::move(message)));
}

bool InvokeResolver::respond(Result<Json> result) && {
    if (result) {
        return std::move(*this).resolve(std::move(*result));
    }
    return std::move(*this).reject(Json(result.error().to_string()));
}

// An empty resolver, including one used up or moved from, counts as answered.
bool InvokeResolver::is_answered() const { return !m_state || m_state->is_answered(); }

InvokeResolver make_resolver(std::string command, InvokeCallback on_outcome, ReplyForm form) {
    return InvokeResolver(std::make_shared<detail::ResolverState>(std::move(command), std::move(on_outcome), form));
}

// ---- outcomes -------------------------------------------------------------------

Result<Json> InvokeOutcome::tree() const {
    // A bytes reply gives null here and the text `null` from wire_text, because of_bytes leaves
    // `value` null; `bytes` has to be looked at first.
    if (text) return text->tree();
    return value;
}

std::string InvokeOutcome::wire_text() const { return text ? text->str() : json::dump(value); }

// ---- arguments ------------------------------------------------------------------

Failure invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return Failure(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause));
}

// Has three results: a failure for a bytes payload, a null pointer for a missing key, or a pointer
// to the value. The pointer borrows from message.payload, so it must not be used after the message
// is moved or destroyed.
Result<const Json*> Invoke::argument_value(std::string_view key) const {
    const auto* json = std::get_if<Json>(&message.payload);
    if (json == nullptr) {
        return std::unexpected(
            invalid_args(key, message.command,
                         fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     message.command, key)));
    }
    // A payload that is no object, such as null or an array, counts as having no arguments: an
    // optional argument reads as nullopt and a required one fails as missing.
    if (!json->is_object()) {
        return nullptr;
    }
    const auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

Failure Invoke::missing_key(std::string_view key) const {
    return invalid_args(key, message.command, fmt::format("command {} missing required key {}", message.command, key));
}

StateRegistry& Invoke::states() const { return message.webview.app().states(); }

AppHandle Invoke::app() const { return message.webview.app(); }

Result<ChannelSender> Invoke::channel(std::string_view key) const {
    const std::string value = BC_TRY(arg<std::string>(key));
    auto bad_value = [&value] {
        return fail("invalid channel value `{}`, expected a string in the `{}ID` format", value, channel_prefix);
    };
    if (!value.starts_with(channel_prefix)) {
        return bad_value();
    }
    const std::string_view digits = std::string_view(value).substr(channel_prefix.size());
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest must be one number that fits 32 bits. `42` gives 42; `42x` parses but stops
    // before the x, so `end` falls short; `4294967296` sets the out-of-range error; a minus sign
    // is not accepted for an unsigned type.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return bad_value();
    }
    return ChannelSender(message.webview, id);
}

Result<void> ChannelSender::send(Json data) const {
    // Checked before the sink, so a vanished web view is reported as a failure even when no front
    // end is attached.
    if (!m_webview.is_alive()) {
        return fail("webview not found");
    }
    const auto frontend = m_webview.app().m_core->current_sink();
    // Without a channel sink the value is discarded and the send still succeeds, so success does
    // not prove delivery.
    if (!frontend || !frontend->channel) {
        return {};  // no front end attached
    }
    return frontend->channel(m_webview, m_id, data);
}

// ---- the invoke path ------------------------------------------------------------

namespace {

constexpr std::string_view invoke_plugin_prefix = "plugin:";
// Top bit of the cached word, set once the mask has been computed. It tells a web view that is in
// no window set (mask 0) from one not looked up yet, so a mask must not use this bit itself.
constexpr std::uint64_t window_sets_known = std::uint64_t{1} << 63;
// Distinct refused commands remembered per web view, and the length of a
// name as logged: a page cannot grow the record or the log without bound.
constexpr std::size_t max_refusals_logged = 256;
constexpr std::size_t max_logged_name = 200;

std::string_view bounded(std::string_view text) { return text.substr(0, max_logged_name); }

// The permission check of one call: its scopes, or the refusal.
Result<CallScopes> check_call(detail::ShellCore& core, const Webview& caller, std::string_view command) {
    Authority& authority = *core.authority;
    // If the permission table cannot be resolved, the call fails here with that error instead of
    // passing unchecked.
    const AuthorityData* data = BC_TRY(authority.resolved());
    const Caller who{caller.window_label(), caller.label(), core.window_sets_of(caller, *data->table), CallOrigin{}};
    const GrantMatch found = match(*data->table, command, who);
    if (!found.permitted()) {
        // Only the log line is limited to the first refusal; the caller gets the failure each
        // time, with the full command name rather than the shortened one.
        if (core.first_refusal(caller, command)) {
            log::warn("brindlecourt_lib::platform::shell", "Command {} not allowed by ACL (window `{}`, webview `{}`)",
                      util::text::log_excerpt(command, max_logged_name), caller.window_label(), caller.label());
        }
        return fail("Command {} not allowed by ACL", command);
    }
    return authority.scopes(command, found);
}

}  // namespace

namespace detail {

WindowSetMask ShellCore::window_sets_of(const Webview& webview, const CommandPermissionTable& table) const {
    std::atomic<std::uint64_t>& cached = webview.m_record->window_sets;
    std::uint64_t known = cached.load(std::memory_order_acquire);
    if ((known & window_sets_known) == 0) {
        // Racing first calls compute the same value; either store is right.
        known = window_sets_known | window_set_mask(table, webview.window_label());
        cached.store(known, std::memory_order_release);
    }
    // The marker is removed again: a mask of 5 is stored as bit 63 plus 5 and returned as 5. Later
    // calls take this value from the record without consulting the table.
    return static_cast<WindowSetMask>(known & ~window_sets_known);
}

bool ShellCore::first_refusal(const Webview& webview, std::string_view command) const {
    WebviewRecord& record = *webview.m_record;
    std::lock_guard lock(record.refusals_mutex);
    // Names are remembered in their shortened form, so two commands that agree in the first 200
    // bytes count as one refusal.
    const std::string_view name = bounded(command);
    // Once 256 names are recorded, further new ones are neither stored nor reported as first,
    // which ends the logging for that web view.
    if (record.refusals.contains(name) || record.refusals.size() >= max_refusals_logged) {
        return false;
    }
    record.refusals.emplace(name);
    return true;
}

}  // namespace detail

Authority& AppHandle::authority() const { return *m_core->authority; }

void AppHandle::invoke(InvokeRequest request, InvokeCallback on_outcome, ReplyForm form) const {
    // Copied because request.command is moved into the message and then cut down for plugin calls,
    // while the log and error texts below need the whole name.
    const std::string full_name = request.command;
    // From here on the state owns the callback. An early return has to answer with its reason
    // first, or the caller would hear only Dropped.
    auto state = std::make_shared<detail::ResolverState>(full_name, std::move(on_outcome), form, m_core->live_calls);

    std::optional<Webview> caller = webview(request.webview_label);
    if (!caller) {
        state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected, Json("webview not found")});
        return;
    }

    // The gate comes before any lookup, so a refused name tells a page
    // nothing about which plugins exist.
    CallScopes scopes;
    const bool plugin_call = std::string_view(full_name).starts_with(invoke_plugin_prefix);
    // With the gate on, a plugin call is always checked. An application command is checked only
    // when the authority has a producer and app_commands_checked says so; if that question itself
    // fails, the call is rejected.
    if (m_core->command_gate && (plugin_call || m_core->authority->has_producer())) {
        bool checked = plugin_call;
        if (!plugin_call) {
            auto app_commands = m_core->authority->app_commands_checked();
            if (!app_commands) {
                state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected, Json(app_commands.error().to_string())});
                return;
            }
            checked = *app_commands;
        }
        if (checked) {
            auto permitted = check_call(*m_core, *caller, full_name);
            if (!permitted) {
                state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected, Json(permitted.error().to_string())});
                return;
            }
            // A call that skipped the check keeps the empty scopes declared above.
            scopes = *permitted;
        }
    }

    // Holds a reference until this function returns, so the plugin object stays alive while its
    // invoke runs.
    std::shared_ptr<Plugin> plugin;
    InvokeMessage message{std::move(request.command), std::nullopt, std::move(request.payload), *caller,
                          request.connection};
    if (plugin_call) {
        const std::string_view rest = std::string_view(full_name).substr(invoke_plugin_prefix.size());
        // Splits at the first bar: `plugin:store|get` leaves `store|get`, bar is 5, the plugin is
        // `store` and the command `get`. Without a bar the whole rest is the plugin name and the
        // command becomes empty.
        const std::size_t bar = rest.find('|');
        const std::string_view plugin_name = rest.substr(0, bar);
        plugin = m_core->find_plugin(plugin_name);
        if (!plugin) {
            state->answer(
                InvokeOutcome{InvokeOutcome::Kind::Rejected, Json(fmt::format("plugin {} not found", plugin_name))});
            return;
        }
        message.plugin = std::string(plugin_name);
        message.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    } else if (!m_core->invoke_handler) {
        state->answer(
            InvokeOutcome{InvokeOutcome::Kind::Rejected, Json(fmt::format("Command {} not found", full_name))});
        return;
    }

    // The resolver gets its own reference while `state` stays here, so this function can still
    // answer after the call has been moved into the handler.
    Invoke call{std::move(message), InvokeResolver(state), scopes};
    bool known = false;
    try {
        known = plugin ? plugin->invoke(std::move(call)) : m_core->invoke_handler(std::move(call));
    } catch (const std::exception& e) {
        // A handler that throws is a bug; answer so that the caller is not
        // left waiting, unless the handler answered before throwing.
        log::error("brindlecourt_lib::platform::shell", "command {} threw: {}", full_name, e.what());
        state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected,
                                    Json(fmt::format("command {} failed: {}", full_name, e.what()))});
        return;
    }
    // If the handler answered and yet returned false, this rejection has no effect, because the
    // state accepts only the first answer.
    if (!known) {
        state->answer(
            InvokeOutcome{InvokeOutcome::Kind::Rejected, Json(fmt::format("Command {} not found", full_name))});
    }
    // Releasing `state` here reports Dropped when the handler let go of the
    // call without answering.
}

// A momentary figure: the relaxed load says nothing about other memory the calls have written.
std::size_t AppHandle::calls_in_flight() const { return m_core->live_calls->load(std::memory_order_relaxed); }

// Moves the call into a spawned task, so a handler can return true at once and have the task
// answer later. Invoke is move-only because of its resolver, which is why the task takes it by
// value and the lambda is mutable.
void AppHandle::respond_async(Invoke call, runtime::UniqueFunction<void(Invoke)> task) const {
    // A refused spawn destroys the task and with it the call: Dropped.
    (void)runtime::spawn([call = std::move(call), task = std::move(task)]() mutable { task(std::move(call)); });
}

}  // namespace bc::platform::shell
