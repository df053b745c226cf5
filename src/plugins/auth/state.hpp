#pragma once

// The signed-in session. Sign-in is not part of this build yet: the session
// is anonymous ("unauthenticated", no user) for the whole run.
//
// Threads: any; the session is read under the state's own lock and never
// waits for I/O.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/auth/error.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::auth {

// In this order.
enum class AuthSessionStatus { Unauthenticated, Authenticated, AuthOffline };

// "unauthenticated", "authenticated", "authOffline".
std::string_view status_name(AuthSessionStatus status);

struct AuthSession {
    std::optional<std::string> user_id;
    std::optional<std::string> email;
    AuthSessionStatus status = AuthSessionStatus::Unauthenticated;
    friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

struct TokenData;

// The account that owns the tokens: idTokenSub, else userId, read as a UUID
// in any of its four forms and answered canonical (lower case, hyphenated),
// so that it compares byte for byte with the database user. InvalidSession
// "Auth token owner is missing" (none, or blank) or "Auth token owner must be
// a UUID" (with the parser's reason).
AuthResult<std::string> validated_owner_user_id(const TokenData& tokens);

// The session shown while the provider cannot be reached.
AuthResult<AuthSession> offline_session_from_tokens(const TokenData& tokens);

class AuthState {
public:
    static AuthState create(const platform::shell::AppHandle& app);

    bool signed_in() const { return session().status == AuthSessionStatus::Authenticated; }

    // A copy of the current session, taken under the state's lock.
    AuthSession session() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        AuthSession session;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

}  // namespace bc::plugins::auth
