#pragma once

// Questions of an agent request that wait for an answer from outside it:
// the user's file approvals and messenger chat choices (the request event,
// answered by agent_bridge_resolve / agent_bridge_reject) and the messenger
// page's replies to read requests (resolve_telegram).
//
// Threads: copies share one table and may be used from any thread. Its lock
// is held for one insert, removal or lookup, never across a send, a wait, an
// emit or a notification call. The request_* calls block their caller (an
// agent task) until the answer or the limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/agent_bridge/types.hpp"
#include "runtime/oneshot.hpp"
#include "types/error.hpp"

namespace bc::plugins::agent::bridge {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::agent::bridge";

using types::error::Error;
using AgentBridgeOutcome = std::expected<AgentBridgeResult, Error>;

// What the notification of a waiting request is made from.
struct PendingNotification {
    std::string request_id;
    std::string chat_id;
    std::string subject;    // the context-relative path, else the path; a chat choice's query
    std::uint8_t kind = 0;  // the AgentFsOperation's number; 6 for a chat choice
    friend bool operator==(const PendingNotification&, const PendingNotification&) = default;
};

struct AgentBridgeOptions {
    std::chrono::milliseconds human_limit = std::chrono::seconds(600);
    std::chrono::milliseconds telegram_limit = std::chrono::seconds(30);
    // Publishes the notification of a pending request (may block on the
    // database); empty: nothing is published.
    std::function<void(const platform::shell::AppHandle&, const PendingNotification&)> publish;
    // Dismisses notifications by id; empty: nothing.
    std::function<void(const platform::shell::AppHandle&, const std::vector<std::string>&)> dismiss;
};

// "agent:request:{id}".
std::string notification_id(std::string_view request_id);

class AgentBridge {
public:
    // The default limits and no notifications.
    AgentBridge();
    static AgentBridge create(AgentBridgeOptions options);

    struct Request {
        std::string id;  // a random version-4 UUID
        runtime::OneShotReceiver<AgentBridgeOutcome> receiver;
    };
    // A pending entry answerable only by the front-end commands.
    Request begin_request() const;
    // 4613 "Agent bridge request was not found: {id}"; 4614 when the waiter
    // has gone.
    std::expected<void, Error> resolve(std::string_view id, AgentBridgeResult result) const;
    // Sends 4615 with the message; 4613 as resolve; 4616 when the waiter has
    // gone.
    std::expected<void, Error> reject(std::string_view id, std::string message) const;
    // Acts only on entries made by request_telegram: the page cannot answer
    // the user's questions. Failures are logged.
    void resolve_telegram(TelegramAgentResponse response) const;
    bool is_pending(std::string_view id) const;
    std::size_t pending_count() const;

    std::expected<AgentFsApprovalResult, Error> request_fs_approval(const platform::shell::AppHandle& app,
                                                                    std::optional<std::string> chat_id,
                                                                    AgentFsOperation operation, std::string path,
                                                                    std::optional<std::string> context_relative_path,
                                                                    std::string reason) const;
    std::expected<AgentTelegramChatChoiceResult, Error> request_telegram_chat_choice(
        const platform::shell::AppHandle& app, std::optional<std::string> chat_id, std::string query,
        std::vector<AgentTelegramChatChoice> chats) const;
    // `start` hands the read request carrying the id to the messenger tab;
    // its failure is 4630 "Telegram is unavailable: {}".
    std::expected<Json, Error> request_telegram(
        const std::function<std::expected<void, std::string>(const std::string& id)>& start) const;

    const AgentBridgeOptions& options() const;

    struct Shared;

private:
    enum class Kind : std::uint8_t { User, Telegram };
    explicit AgentBridge(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    Request begin(Kind kind) const;
    std::optional<runtime::OneShotSender<AgentBridgeOutcome>> take(std::string_view id,
                                                                   std::optional<Kind> kind = {}) const;
    // Removes the entry (of `kind` when given), then sends; `gone` when the
    // waiter no longer listens.
    std::expected<void, Error> deliver(std::string_view id, AgentBridgeOutcome outcome, std::optional<Kind> kind,
                                       Error gone) const;
    AgentBridgeOutcome request(const platform::shell::AppHandle& app, std::string_view label, std::int32_t code,
                               const std::function<AgentBridgeRequest(const std::string& id)>& build) const;
    friend class PendingSlot;

    std::shared_ptr<Shared> m_shared;
};

// Nothing for a request without a source chat.
std::optional<PendingNotification> pending_notification(std::string_view id, const AgentBridgeRequest& request);
// Publishes on the runtime, without waiting; then dismisses again when the
// request was answered meanwhile.
void notify_request(const AgentBridge& bridge, const platform::shell::AppHandle& app,
                    std::optional<PendingNotification> pending);

}  // namespace bc::plugins::agent::bridge
