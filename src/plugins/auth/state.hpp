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
