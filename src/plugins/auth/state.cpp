#include "plugins/auth/state.hpp"

#include "plugins/auth/token_store.hpp"
#include "util/startup_journal.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::auth {

std::string_view status_name(AuthSessionStatus status) {
    switch (status) {
        case AuthSessionStatus::Unauthenticated: return "unauthenticated";
        case AuthSessionStatus::Authenticated: return "authenticated";
        case AuthSessionStatus::AuthOffline: return "authOffline";
    }
    return "unauthenticated";
}

AuthResult<std::string> validated_owner_user_id(const TokenData& tokens) {
    const std::optional<std::string>& candidate = tokens.id_token_sub ? tokens.id_token_sub : tokens.user_id;
    if (!candidate || util::text::trim(*candidate).empty()) {
        return classified(AuthErrorClass::InvalidSession, "Auth token owner is missing");
    }
    auto canonical = uuid::parse_canonical(*candidate);
    if (!canonical) {
        return contextual(AuthErrorClass::InvalidSession, "Auth token owner must be a UUID", std::move(canonical.error()));
    }
    return std::move(*canonical);
}

AuthResult<AuthSession> offline_session_from_tokens(const TokenData& tokens) {
    auto owner = BC_AUTH_TRY(validated_owner_user_id(tokens));
    return AuthSession{.user_id = std::move(owner), .email = tokens.email, .status = AuthSessionStatus::AuthOffline};
}

AuthState AuthState::create(const platform::shell::AppHandle& app) {
    (void)app;
    startup_journal::record("plugins::auth::AuthState::new");
    return AuthState{};
}

AuthSession AuthState::session() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->session;
}

}  // namespace bc::plugins::auth
