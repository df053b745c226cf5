#include "plugins/auth/state.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::auth {

std::string_view status_name(AuthSessionStatus status) {
    switch (status) {
        case AuthSessionStatus::Unauthenticated: return "unauthenticated";
        case AuthSessionStatus::Authenticated: return "authenticated";
        case AuthSessionStatus::AuthOffline: return "authOffline";
    }
    return "unauthenticated";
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
