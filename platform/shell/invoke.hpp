#pragma once

// A command call from a web view: the message (command name, payload, the
// calling web view), a one-time resolver and, for a plugin's command, the
// scopes that the permission table grants the call.
//
// The resolver answers the call exactly once, with a JSON value or a JSON
// error value, or with ready JSON text that a large reply wrote without
// building a tree. It is move-only; when the last reference to an unanswered call
// goes away (a handler dropped its invoke, a task died) the caller is told
// with the outcome Dropped, so a lost answer is never silent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/state.hpp"
#include "platform/shell/window.hpp"
#include "runtime/task.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"
#include "util/json_text.hpp"

namespace bc::platform::shell {

// A payload of raw bytes instead of JSON arguments.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const RawBytes&, const RawBytes&) = default;
};

using InvokeBody = std::variant<Json, RawBytes>;

struct InvokeOutcome {
    enum class Kind : std::uint8_t { Resolved, Rejected, Dropped };

    InvokeOutcome() = default;
    InvokeOutcome(Kind outcome_kind, Json outcome_value) : kind(outcome_kind), value(std::move(outcome_value)) {}
    InvokeOutcome(Kind outcome_kind, JsonText outcome_text) : kind(outcome_kind), text(std::move(outcome_text)) {}
    // A reply of raw bytes (Resolved only; rows that declare one).
    static InvokeOutcome of_bytes(std::string reply_bytes) {
        InvokeOutcome outcome(Kind::Resolved, nullptr);
        outcome.bytes = std::move(reply_bytes);
        return outcome;
    }

    Kind kind = Kind::Dropped;
    // The value (Resolved) or the error value (Rejected); null for Dropped
    // and while the reply is carried as text.
    Json value;
    // The reply as ready text; only a ReplyForm::Text caller ever sees it.
    std::optional<JsonText> text;
    // The reply as raw bytes instead of JSON (value stays null); every
    // caller sees them.
    std::optional<std::string> bytes;

    // The reply as a value: the text parsed when there is one.
    Result<Json> tree() const;
    // The reply as compact JSON text: the ready text, or the value dumped.
    std::string wire_text() const;
};

namespace detail {
struct ResolverState;
}

class InvokeResolver {
public:
    // An empty resolver: answering it does nothing and returns false.
    InvokeResolver() = default;
    InvokeResolver(InvokeResolver&&) noexcept = default;
    InvokeResolver& operator=(InvokeResolver&&) noexcept = default;
    InvokeResolver(const InvokeResolver&) = delete;
    InvokeResolver& operator=(const InvokeResolver&) = delete;
    ~InvokeResolver() = default;

    // Answers the call; false when it was already answered (or the resolver
    // is empty). The resolver is used up either way.
    bool resolve(Json value) &&;
    // Resolves with text written by TextWriter; a Tree caller gets it parsed.
    bool resolve_text(JsonText text) &&;
    // Resolves with raw bytes: the bridge sends them as they are (an
    // octet-stream body, a binary WebSocket reply).
    bool resolve_bytes(std::string bytes) &&;
    bool reject(Json error) &&;
    // Rejects with a JSON string.
    bool reject_message(std::string message) &&;
    // Resolve or reject from a handler's result; failures become their text.
    bool respond(Result<Json> result) &&;

    // Whether the call has been answered.
    bool is_answered() const;
    // Whether the caller passes ready text on as it is (the bridge): a reply
    // that can be written either way is then cheaper as text than as a tree.
    bool takes_text() const;
    explicit operator bool() const { return m_state != nullptr; }

private:
    friend struct detail::ShellCore;
    friend class AppHandle;
    friend InvokeResolver make_resolver(std::string command, InvokeCallback on_outcome, ReplyForm form);
    explicit InvokeResolver(std::shared_ptr<detail::ResolverState> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::ResolverState> m_state;
};

// A resolver outside the shell's invoke path (for tests of handlers).
InvokeResolver make_resolver(std::string command, InvokeCallback on_outcome, ReplyForm form = ReplyForm::Tree);

// Streams values to a web view while a command runs (the bridge sends them as
// {"channel": id, "data": value}). Copyable; any thread.
class ChannelSender {
public:
    std::uint32_t id() const { return m_id; }
    // Fails with "webview not found" once the web view is gone.
    Result<void> send(Json data) const;

private:
    friend struct Invoke;
    ChannelSender(Webview webview, std::uint32_t id) : m_webview(std::move(webview)), m_id(id) {}

    Webview m_webview;
    std::uint32_t m_id;
};

inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

// "invalid args `{key}` for command `{command}`: {cause}"
Failure invalid_args(std::string_view key, std::string_view command, std::string_view cause);

struct InvokeMessage {
    // The command name; for a plugin's command the part after "|".
    std::string command;
    // The plugin of a "plugin:<name>|<command>" call.
    std::optional<std::string> plugin;
    InvokeBody payload;
    Webview webview;
    // The bridge connection that carried the call; 0 for one without a
    // connection (HTTP, in-process).
    std::uint64_t connection = 0;
};

struct Invoke {
    InvokeMessage message;
    InvokeResolver resolver;
    // For a permitted plugin command: the command scopes of its matching
    // grants and its plugin's global scope. Empty for the application's own
    // commands.
    CallScopes scopes;

    const std::string& command() const { return message.command; }
    const Webview& webview() const { return message.webview; }
    AppHandle app() const;

    // A payload argument by key: Result of T. An optional T yields nullopt for
    // a missing key or null. Failures, all "invalid args `key` for command
    // `cmd`: ..." with the cause "command {} missing required key {}", "command
    // {} expected a value for key {} but the IPC call used a bytes payload", or
    // the JSON reader's text.
    template <class T>
    Result<T> arg(std::string_view key) const {
        const Json* value = BC_TRY(argument_value(key));
        if constexpr (json::IsOptional<T>::value) {
            if (value == nullptr || value->is_null()) {
                return T{};
            }
        } else {
            if (value == nullptr) {
                return std::unexpected(missing_key(key));
            }
        }
        auto read = json::read<T>(*value);
        if (!read) {
            return std::unexpected(invalid_args(key, message.command, read.error().to_string()));
        }
        return std::move(*read);
    }

    // A managed state for the parameter `field`: fails with
    // "state not managed for field `{field}` on command `{command}`. ...".
    template <class T>
    Result<std::reference_wrapper<T>> state(std::string_view field) const {
        return states().template get_for<T>(field, message.command);
    }

    // A channel argument: a string "__CHANNEL__:<id>". Not a string: the
    // invalid-args failure; a string of another form: "invalid channel value
    // `{}`, expected a string in the `__CHANNEL__:ID` format".
    Result<ChannelSender> channel(std::string_view key) const;

    // The payload value under `key`, borrowed rather than read into a copy
    // (null pointer when missing); fails like arg() for a bytes payload.
    Result<const Json*> argument_value(std::string_view key) const;
    // arg()'s failure for a missing required key.
    Failure missing_key(std::string_view key) const;

private:
    StateRegistry& states() const;
};

// The application's command handler (the dispatcher): true when the name is
// known and the call will be answered; false when unknown (the call is then
// dropped unanswered and the shell rejects it with "Command {} not found").
using InvokeHandler = std::function<bool(Invoke)>;

}  // namespace bc::platform::shell
