/*
 * Turns an agent's answer or pending request into an envelope and publishes it. The publish
 * functions first resolve the chat id to a ChatTarget and do nothing when there is none; that
 * target then supplies the context, the route and the agent's name. The envelope functions build
 * the payload themselves, take the visible texts from system_text and leave the common fields to
 * chat_envelope. They query no database, so they can be called with a hand-made target.
 */
#include "plugins/notifications/kinds/agent/lifecycle.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "plugins/notifications/center.hpp"
#include "plugins/notifications/services.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::notifications::kinds::agent::lifecycle {
namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What both envelopes share: the chat's context, waiting for it, once,
// leading back to the chat.
envelope::NotificationEnvelope chat_envelope(std::string id, envelope::NotificationKind kind,
                                             const target::ChatTarget& target, envelope::NotificationContent content,
                                             Json payload) {
    envelope::NotificationEnvelope out;
    out.id = std::move(id);
    out.kind = kind;
    out.audience = envelope::Audience::context(target.context_id);
    out.received_at = now_ms();
    out.content = std::move(content);
    out.payload = std::move(payload);
    // Route and audience take the same context id, so opening the notification leads to the
    // context it was waiting for.
    out.route = route::NotificationRoute{target.context_id, route::RouteTarget(route::AgentChat{target.chat_id})};
    out.origin = envelope::Origin::App;
    out.dedup = envelope::Dedup::Once;
    out.deferral = envelope::Deferral::UntilContext;
    return out;
}

}  // namespace

Result<PendingRequest> PendingRequest::make(std::string request_id, std::string chat_id, std::string subject,
                                            std::uint8_t kind) {
    // The check has to come before the cast below, which would accept any number. It relies on
    // TelegramChat being the highest kind: a kind added after it needs a new bound and a new
    // message.
    if (kind > static_cast<std::uint8_t>(RequestKind::TelegramChat)) {
        return fail(fmt::format("request kind {} is not one of 0 to 6", kind));
    }
    return PendingRequest(std::move(request_id), std::move(chat_id), std::move(subject),
                          static_cast<RequestKind>(kind));
}

envelope::NotificationEnvelope reply_envelope(const templates::Templates& texts, const target::ChatTarget& target,
                                              std::string_view answer) {
    // Trimming comes before cutting, so outer white space uses up none of the limit: 300
    // characters between spaces become the first 280 and an ellipsis. The view points into
    // `answer` and is copied into the payload before the function returns.
    const std::string_view trimmed = util::text::trim(answer);
    Json payload = Json::object();
    payload["chatId"] = target.chat_id;
    payload["reply"] =
        trimmed.empty() ? Json(nullptr) : Json(util::text::truncate_with_ellipsis(trimmed, max_reply_characters));
    // A fresh UUID keeps two equal answers apart under Dedup::Once, while a request's id below is
    // fixed by its request id.
    return chat_envelope("agent:reply:" + uuid::new_v4(), envelope::NotificationKind::AgentReply, target,
                         system_text::reply(texts, target), std::move(payload));
}

envelope::NotificationEnvelope request_envelope(const templates::Templates& texts, const PendingRequest& pending,
                                                const target::ChatTarget& target) {
    Json payload = Json::object();
    payload["chatId"] = target.chat_id;
    payload["requestId"] = pending.request_id();
    payload["subject"] = pending.subject();
    return chat_envelope("agent:request:" + pending.request_id(), envelope::NotificationKind::AgentRequest, target,
                         system_text::request(texts, target, pending.kind(), pending.subject()), std::move(payload));
}

void publish_reply(const platform::shell::AppHandle& app, std::string_view chat_id, std::string_view answer) {
    // An unresolved chat ends here without a word to the caller; a failed query has been logged by
    // resolve.
    if (auto target = target::resolve(app, chat_id)) {
        (void)center::publish(app, reply_envelope(services_of(app).templates, *target, answer));
    }
}

void publish_request(const platform::shell::AppHandle& app, const PendingRequest& pending) {
    if (auto target = target::resolve(app, pending.chat_id())) {
        (void)center::publish(app, request_envelope(services_of(app).templates, pending, *target));
    }
}

}  // namespace bc::plugins::notifications::kinds::agent::lifecycle
