#include "platform/shell/invoke.hpp"

#include <charconv>

#include "platform/shell/shell_core.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::platform::shell {

namespace detail {

ResolverState::~ResolverState() {
    if (m_answered || !on_outcome) {
        return;
    }
    log::warn("brindlecourt_lib::platform::shell", "command {} was dropped without an answer", command);
    try {
        on_outcome(InvokeOutcome{InvokeOutcome::Kind::Dropped, nullptr});
    } catch (const std::exception& e) {
        log::error("brindlecourt_lib::platform::shell", "invoke callback threw: {}", e.what());
    }
}

bool ResolverState::answer(InvokeOutcome outcome) {
    InvokeCallback callback;
    {
        std::lock_guard lock(m_mutex);
        if (m_answered) {
            return false;
        }
        m_answered = true;
        callback = std::move(on_outcome);
    }
    if (callback) {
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
    auto state = std::move(m_state);
    return state && state->answer(InvokeOutcome{InvokeOutcome::Kind::Resolved, std::move(value)});
}

bool InvokeResolver::reject(Json error) && {
    auto state = std::move(m_state);
    return state && state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected, std::move(error)});
}

bool InvokeResolver::reject_message(std::string message) && { return std::move(*this).reject(Json(std::move(message))); }

bool InvokeResolver::respond(Result<Json> result) && {
    if (result) {
        return std::move(*this).resolve(std::move(*result));
    }
    return std::move(*this).reject(Json(result.error().to_string()));
}

bool InvokeResolver::is_answered() const { return !m_state || m_state->is_answered(); }

InvokeResolver make_resolver(std::string command, InvokeCallback on_outcome) {
    return InvokeResolver(std::make_shared<detail::ResolverState>(std::move(command), std::move(on_outcome)));
}

// ---- arguments ------------------------------------------------------------------

Failure invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return Failure(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause));
}

Result<const Json*> Invoke::argument_value(std::string_view key) const {
    const auto* json = std::get_if<Json>(&message.payload);
    if (json == nullptr) {
        return std::unexpected(invalid_args(
            key, message.command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                        message.command, key)));
    }
    if (!json->is_object()) {
        return nullptr;
    }
    const auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

Failure Invoke::missing_key(std::string_view key) const {
    return invalid_args(key, message.command,
                        fmt::format("command {} missing required key {}", message.command, key));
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
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return bad_value();
    }
    return ChannelSender(message.webview, id);
}

Result<void> ChannelSender::send(Json data) const {
    if (!m_webview.is_alive()) {
        return fail("webview not found");
    }
    const auto frontend = m_webview.app().m_core->current_sink();
    if (!frontend || !frontend->channel) {
        return {};  // no front end attached
    }
    return frontend->channel(m_webview, m_id, data);
}

// ---- the invoke path ------------------------------------------------------------

namespace {

constexpr std::string_view invoke_plugin_prefix = "plugin:";

}  // namespace

void AppHandle::invoke(InvokeRequest request, InvokeCallback on_outcome) const {
    const std::string full_name = request.command;
    auto state = std::make_shared<detail::ResolverState>(full_name, std::move(on_outcome));

    std::optional<Webview> caller = webview(request.webview_label);
    if (!caller) {
        state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected, Json("webview not found")});
        return;
    }

    std::shared_ptr<Plugin> plugin;
    InvokeMessage message{std::move(request.command), std::nullopt, std::move(request.payload), *caller};
    if (std::string_view(full_name).starts_with(invoke_plugin_prefix)) {
        const std::string_view rest = std::string_view(full_name).substr(invoke_plugin_prefix.size());
        const std::size_t bar = rest.find('|');
        const std::string_view plugin_name = rest.substr(0, bar);
        plugin = m_core->find_plugin(plugin_name);
        if (!plugin) {
            state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected,
                                        Json(fmt::format("plugin {} not found", plugin_name))});
            return;
        }
        message.plugin = std::string(plugin_name);
        message.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    } else if (!m_core->invoke_handler) {
        state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected,
                                    Json(fmt::format("Command {} not found", full_name))});
        return;
    }

    Invoke call{std::move(message), InvokeResolver(state), {}};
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
    if (!known) {
        state->answer(InvokeOutcome{InvokeOutcome::Kind::Rejected,
                                    Json(fmt::format("Command {} not found", full_name))});
    }
    // Releasing `state` here reports Dropped when the handler let go of the
    // call without answering.
}

void AppHandle::respond_async(Invoke call, runtime::UniqueFunction<void(Invoke)> task) const {
    // A refused spawn destroys the task and with it the call: Dropped.
    (void)runtime::spawn([call = std::move(call), task = std::move(task)]() mutable { task(std::move(call)); });
}

}  // namespace bc::platform::shell
