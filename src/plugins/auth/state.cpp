#include "plugins/auth/state.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::auth {

AuthState AuthState::create(const platform::shell::AppHandle& app) {
    (void)app;
    startup_journal::record("plugins::auth::AuthState::new");
    return AuthState{};
}

}  // namespace bc::plugins::auth
