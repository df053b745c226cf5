/*
 * Matches questions with answers that arrive later, on another thread, through a table of one-shot
 * senders keyed by request id. Asking adds an entry, sends the id out and blocks on the receiver;
 * answering takes the entry from the table and sends through it. Removal under the lock decides
 * who answers, so an id can be answered once. User questions go through request(), with
 * PendingSlot cleaning up behind them, while Telegram requests remove their entry by hand and have
 * no notification.
 */
#include "plugins/agent_bridge/bridge.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::agent::bridge {

// State shared by all copies of a bridge. The mutex guards `pending`; `options` is set in create
// before the bridge is handed out and only read afterwards, so it needs no lock.
struct AgentBridge::Shared {
    struct Entry {
        runtime::OneShotSender<AgentBridgeOutcome> sender;
        Kind kind;
    };
    AgentBridgeOptions options;
    std::mutex mutex;
    // std::less<> allows a lookup by string_view without building a string.
    std::map<std::string, Entry, std::less<>> pending;
};

namespace {

// Also the answer for an id that was already answered or whose entry is of another kind. The id
// goes in at full length, so whoever logs this text has to shorten it.
Error not_found(std::string_view id) { return Error{4613, fmt::format("Agent bridge request was not found: {}", id)}; }

}  // namespace

// Held while a user-facing request waits: on every way out, the entry leaves
// the table and the notification is dismissed (after the unlock).
class PendingSlot {
public:
    // Holds its own copies of the bridge and the handle, so the table outlives the wait.
    PendingSlot(AgentBridge bridge, platform::shell::AppHandle app, std::string id)
        : m_bridge(std::move(bridge)), m_app(std::move(app)), m_id(std::move(id)) {}
    PendingSlot(const PendingSlot&) = delete;
    PendingSlot& operator=(const PendingSlot&) = delete;
    // The entry must go before the dismissal: notify_request checks is_pending after publishing
    // and relies on this order. For an answered request take finds nothing, and the dismissal
    // still runs.
    ~PendingSlot() {
        (void)m_bridge.take(m_id);
        if (const auto& dismiss = m_bridge.options().dismiss) dismiss(m_app, {notification_id(m_id)});
    }

private:
    AgentBridge m_bridge;
    platform::shell::AppHandle m_app;
    std::string m_id;
};

std::string notification_id(std::string_view request_id) { return fmt::format("agent:request:{}", request_id); }

AgentBridge::AgentBridge() : AgentBridge(create({})) {}

AgentBridge AgentBridge::create(AgentBridgeOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    return AgentBridge(std::move(shared));
}

// The reference stays valid as long as one copy of the bridge exists.
const AgentBridgeOptions& AgentBridge::options() const { return m_shared->options; }

// The entry is in the table before the caller learns the id, so even an immediate answer finds it.
AgentBridge::Request AgentBridge::begin(Kind kind) const {
    auto [sender, receiver] = runtime::oneshot<AgentBridgeOutcome>();
    std::string id = uuid::new_v4();
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->pending.insert_or_assign(id, Shared::Entry{std::move(sender), kind});
    }
    return {std::move(id), std::move(receiver)};
}

AgentBridge::Request AgentBridge::begin_request() const { return begin(Kind::User); }

// Finding and erasing happen under one lock, so of several threads answering the same id just one
// gets the sender. An entry of the wrong kind stays where it is and can still be answered
// properly. The sender is returned so that sending happens after the unlock.
std::optional<runtime::OneShotSender<AgentBridgeOutcome>> AgentBridge::take(std::string_view id,
                                                                            std::optional<Kind> kind) const {
    std::lock_guard lock(m_shared->mutex);
    const auto it = m_shared->pending.find(id);
    if (it == m_shared->pending.end() || (kind && it->second.kind != *kind)) return std::nullopt;
    auto sender = std::move(it->second.sender);
    m_shared->pending.erase(it);
    return sender;
}

// The entry is gone even when sending fails, so a second try for the same id gives 4613 and not
// `gone`.
std::expected<void, Error> AgentBridge::deliver(std::string_view id, AgentBridgeOutcome outcome,
                                                std::optional<Kind> kind, Error gone) const {
    auto sender = take(id, kind);
    if (!sender) return std::unexpected(not_found(id));
    if (!std::move(*sender).send(std::move(outcome))) return std::unexpected(std::move(gone));
    return {};
}

std::expected<void, Error> AgentBridge::resolve(std::string_view id, AgentBridgeResult result) const {
    return deliver(id, std::move(result), std::nullopt, Error{4614, "Failed to resolve agent bridge request"});
}

// The waiter gets the 4615 error as its outcome; for the caller a delivered rejection is a
// success.
std::expected<void, Error> AgentBridge::reject(std::string_view id, std::string message) const {
    return deliver(id, std::unexpected(Error{4615, std::move(message)}), std::nullopt,
                   Error{4616, "Failed to reject agent bridge request"});
}

// Only the exact status "ok" counts as success: "OK" ends as 4615, with the page's error text or,
// without one, "Telegram request failed". Data sent along with a failure is dropped.
void AgentBridge::resolve_telegram(TelegramAgentResponse response) const {
    const bool ok = response.status == "ok";
    auto outcome = ok ? deliver(response.request_id, TelegramResponse{std::move(response.data)}, Kind::Telegram,
                                Error{4614, "Failed to resolve agent bridge request"})
                      : deliver(response.request_id,
                                std::unexpected(Error{4615, response.error.value_or("Telegram request failed")}),
                                Kind::Telegram, Error{4616, "Failed to reject agent bridge request"});
    if (!outcome) {
        // The id comes from a web page: only so much of it is logged.
        log::warn(log_target, "[agent::telegram] Failed to resolve response: {}",
                  util::text::log_excerpt(outcome.error().message, 256));
    }
}

// A snapshot: the request may be answered as soon as the lock is released.
bool AgentBridge::is_pending(std::string_view id) const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->pending.find(id) != m_shared->pending.end();
}

std::size_t AgentBridge::pending_count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->pending.size();
}

// Failures are numbered from `code`: the emit failed, +1 the channel closed, +2 time ran out. For
// file approvals, with 4621, these are 4621, 4622 and 4623.
AgentBridgeOutcome AgentBridge::request(const platform::shell::AppHandle& app, std::string_view label,
                                        std::int32_t code,
                                        const std::function<AgentBridgeRequest(const std::string& id)>& build) const {
    auto [id, receiver] = begin(Kind::User);
    // From here on each way out, including an exception from build, clears the entry and dismisses
    // the notification.
    PendingSlot slot(*this, app, id);
    const AgentBridgeRequest request = build(id);
    auto pending = pending_notification(id, request);
    // The entry already exists, so a listener may answer while the event is still being emitted.
    // If the emit fails, nobody can know of the question, so there is no point in waiting.
    if (auto emitted = app.emit_type("AgentOperationRequestEvent", write_json(request)); !emitted) {
        return std::unexpected(
            Error{code, fmt::format("Failed to emit {} request: {}", label, emitted.error().to_string())});
    }
    notify_request(*this, app, std::move(pending));
    auto answer = receiver.wait_for(options().human_limit);
    // The outer expected tells whether anything arrived, the inner one is the answer itself; a
    // rejection is therefore returned here too.
    if (answer) return std::move(*answer);
    if (answer.error() == runtime::RecvError::Disconnected) {
        return std::unexpected(Error{code + 1, fmt::format("Agent bridge response channel was closed for {}", label)});
    }
    // Tells the front end that the question has lapsed. If this fails it is only logged, and the
    // caller still gets the time-out.
    if (auto emitted = app.emit_type("AgentOperationTimeoutEvent", json::write(AgentOperationTimeoutEvent{id}));
        !emitted) {
        log::warn(log_target, "[agent::bridge] failed to emit operation timeout for {}: {}",
                  util::text::log_excerpt(id), emitted.error().to_string());
    }
    return std::unexpected(Error{code + 2, fmt::format("{} was not answered in time", label)});
}

std::expected<AgentFsApprovalResult, Error> AgentBridge::request_fs_approval(
    const platform::shell::AppHandle& app, std::optional<std::string> chat_id, AgentFsOperation operation,
    std::string path, std::optional<std::string> context_relative_path, std::string reason) const {
    // The lambda moves the captured arguments into the request, which works because request()
    // calls build exactly once.
    auto answer = request(app, "agent filesystem approval", 4621, [&](const std::string& id) {
        return AgentBridgeRequest(FsApprovalRequest{id, operation, std::move(path), std::move(context_relative_path),
                                                    std::move(reason), std::move(chat_id)});
    });
    if (!answer) return std::unexpected(std::move(answer).error());
    // resolve accepts an answer of any type, so a mismatch first shows here, after the entry is
    // used up. The question cannot be answered again.
    if (auto* approval = std::get_if<AgentFsApprovalResult>(&*answer)) return *approval;
    if (std::holds_alternative<TelegramResponse>(*answer)) {
        return std::unexpected(Error{4622, "Unexpected Telegram response for filesystem approval"});
    }
    return std::unexpected(Error{4622, "Unexpected Telegram chat choice for filesystem approval"});
}

std::expected<AgentTelegramChatChoiceResult, Error> AgentBridge::request_telegram_chat_choice(
    const platform::shell::AppHandle& app, std::optional<std::string> chat_id, std::string query,
    std::vector<AgentTelegramChatChoice> chats) const {
    auto answer = request(app, "Telegram chat choice", 4635, [&](const std::string& id) {
        return AgentBridgeRequest(
            TelegramChatChoiceRequest{id, std::move(query), std::move(chats), std::move(chat_id)});
    });
    if (!answer) return std::unexpected(std::move(answer).error());
    if (auto* choice = std::get_if<AgentTelegramChatChoiceResult>(&*answer)) return std::move(*choice);
    return std::unexpected(Error{4636, "Unexpected response for Telegram chat choice"});
}

std::expected<Json, Error> AgentBridge::request_telegram(
    const std::function<std::expected<void, std::string>(const std::string& id)>& start) const {
    // Must come before start: the reply may arrive while start is still running.
    auto [id, receiver] = begin(Kind::Telegram);
    if (auto started = start(id); !started) {
        (void)take(id);
        return std::unexpected(Error{4630, fmt::format("Telegram is unavailable: {}", started.error())});
    }
    auto answer = receiver.wait_for(options().telegram_limit);
    (void)take(id);  // however the wait ended
    if (!answer) {
        if (answer.error() == runtime::RecvError::Disconnected) {
            return std::unexpected(Error{4631, "Telegram response channel was closed"});
        }
        return std::unexpected(Error{4632, "Telegram did not respond within 30 seconds"});
    }
    // One star opens the result of the wait, two the outcome; an error in the outcome is the
    // page's refusal, passed on unchanged.
    if (!*answer) return std::unexpected(std::move(*answer).error());
    if (auto* data = std::get_if<TelegramResponse>(&**answer)) return std::move(data->data);
    if (std::holds_alternative<AgentFsApprovalResult>(**answer)) {
        return std::unexpected(Error{4634, "Unexpected filesystem approval response for Telegram"});
    }
    return std::unexpected(Error{4634, "Unexpected chat choice response for Telegram probe"});
}

// For example, reading /ctx/d/b.md with the relative path d/b.md gives the subject d/b.md; without
// a relative path it is the full one.
std::optional<PendingNotification> pending_notification(std::string_view id, const AgentBridgeRequest& request) {
    if (const auto* approval = std::get_if<FsApprovalRequest>(&request)) {
        if (!approval->chat_id) return std::nullopt;
        return PendingNotification{std::string(id), *approval->chat_id,
                                   approval->context_relative_path.value_or(approval->path),
                                   static_cast<std::uint8_t>(approval->operation)};
    }
    // std::get throws for any other alternative, so a new type of request needs its own branch
    // above.
    const auto& choice = std::get<TelegramChatChoiceRequest>(request);
    if (!choice.chat_id) return std::nullopt;
    return PendingNotification{std::string(id), *choice.chat_id, choice.query, 6};
}

// The task holds copies of the bridge and the handle, since it may outlive the request. If it
// publishes before the slot's dismissal, that dismissal removes the notification; if it publishes
// later, the entry is already gone and the check below dismisses it. At worst it is dismissed
// twice.
void notify_request(const AgentBridge& bridge, const platform::shell::AppHandle& app,
                    std::optional<PendingNotification> pending) {
    if (!pending) return;
    (void)runtime::Runtime::global().spawn([bridge, app, pending = std::move(*pending)] {
        if (const auto& publish = bridge.options().publish) publish(app, pending);
        // Published after the slot's dismiss: take it back.
        if (!bridge.is_pending(pending.request_id)) {
            if (const auto& dismiss = bridge.options().dismiss) dismiss(app, {notification_id(pending.request_id)});
        }
    });
}

}  // namespace bc::plugins::agent::bridge
