#pragma once

// The agent's answers and the requests waiting for the user, as notifications
// of the agent chat's context: popping up only there (waiting for a return to
// it), leading back to the chat.
//
// Threads: publish_reply and publish_request block the calling task on the
// database (the agent runs them in its own tasks); they report nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/kinds/agent/system_text.hpp"
#include "plugins/notifications/kinds/agent/target.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::kinds::agent::lifecycle {

// The answer in the payload keeps this many characters, then "…".
inline constexpr std::size_t max_reply_characters = 280;

using system_text::RequestKind;

// A request of the agent that waits for the user, as the bridge hands it over.
class PendingRequest {
public:
    // The only way to make one: fails with "request kind 7 is not one of 0
    // to 6" for a number above 6.
    static Result<PendingRequest> make(std::string request_id, std::string chat_id, std::string subject,
                                       std::uint8_t kind);

    const std::string& request_id() const { return m_request_id; }
    // The agent chat in which the request arose.
    const std::string& chat_id() const { return m_chat_id; }
    // A file operation's path (relative to the context folder when it can be),
    // or a chat choice's search text.
    const std::string& subject() const { return m_subject; }
    RequestKind kind() const { return m_kind; }

    friend bool operator==(const PendingRequest&, const PendingRequest&) = default;

private:
    PendingRequest(std::string request_id, std::string chat_id, std::string subject, RequestKind kind)
        : m_request_id(std::move(request_id)), m_chat_id(std::move(chat_id)), m_subject(std::move(subject)),
          m_kind(kind) {}

    std::string m_request_id;
    std::string m_chat_id;
    std::string m_subject;
    RequestKind m_kind;
};

// "agent:reply:" + a new UUID; payload {"chatId", "reply": the answer trimmed
// and cut to max_reply_characters + "…", null when blank}; the context's
// audience, once, untilContext, routed to the agent chat.
envelope::NotificationEnvelope reply_envelope(const templates::Templates& texts, const target::ChatTarget& target,
                                              std::string_view answer);
// "agent:request:" + the request id; payload {"chatId", "requestId", "subject"}.
envelope::NotificationEnvelope request_envelope(const templates::Templates& texts, const PendingRequest& pending,
                                                const target::ChatTarget& target);

void publish_reply(const platform::shell::AppHandle& app, std::string_view chat_id, std::string_view answer);
void publish_request(const platform::shell::AppHandle& app, const PendingRequest& pending);

}  // namespace bc::plugins::notifications::kinds::agent::lifecycle
