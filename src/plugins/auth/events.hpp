#pragma once

// The sign-in's two events for the front end, sent by type to every window:
// "auth-session-changed-event" carries the bare session whenever it changes,
// and "auth-login-flow-event" ends a sign-in attempt
// {"loginId", "status", "session", "message"} (nulls written).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/auth/state.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::auth {

enum class AuthLoginFlowStatus { Completed, Failed, Cancelled };

constexpr auto json_enum(json::Tag<AuthLoginFlowStatus>) {
    return json::enumeration<AuthLoginFlowStatus>("AuthLoginFlowStatus",
                                                  {{AuthLoginFlowStatus::Completed, "completed"},
                                                   {AuthLoginFlowStatus::Failed, "failed"},
                                                   {AuthLoginFlowStatus::Cancelled, "cancelled"}});
}

struct AuthLoginFlowEvent {
    std::string login_id;
    AuthLoginFlowStatus status = AuthLoginFlowStatus::Cancelled;
    // The signed-in session of a completed attempt.
    std::optional<AuthSession> session;
    // The reason of a failed one.
    std::optional<std::string> message;

    static AuthLoginFlowEvent cancelled(std::string login_id) {
        return {std::move(login_id), AuthLoginFlowStatus::Cancelled, std::nullopt, std::nullopt};
    }
};

constexpr auto json_record(json::Tag<AuthLoginFlowEvent>) {
    using namespace bc::json;
    using R = AuthLoginFlowEvent;
    return record<R>("AuthLoginFlowEvent", Unknown::Ignore, field("loginId", &R::login_id), field("status", &R::status),
                     field("session", &R::session), field("message", &R::message));
}

// Written as the session itself, with no wrapper.
struct AuthSessionChangedEvent {
    AuthSession session;
};

Json write_json(const AuthSessionChangedEvent& event);
constexpr std::string_view json_type_name(json::Tag<AuthSessionChangedEvent>) { return "AuthSessionChangedEvent"; }
json::NamedDefinition describe_json(json::Tag<AuthSessionChangedEvent>, json::TypeCollection& types);
inline std::vector<AuthSessionChangedEvent> json_samples(json::Tag<AuthSessionChangedEvent>) {
    return {{json::sample<AuthSession>(json::Fill::Set)}, {json::sample<AuthSession>(json::Fill::Unset)}};
}

}  // namespace bc::plugins::auth
