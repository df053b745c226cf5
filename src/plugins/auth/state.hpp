#pragma once

// The one in-memory owner of the signed-in account: the configuration, the
// tokens in force, the session shown to the user, the single login attempt,
// and the token generation that long work checks to learn that the session
// changed under it. Tokens and session change only together, through
// replace_tokens_inner, and each change raises the generation by one.
//
// Locks, taken in this order: refresh, transition, store, inner. `inner` is
// held only for short sections, never across I/O, a log call, a spawn or a
// wait; the transition lock's guard may be released on another thread.
//
// Threads: any; operations return owned copies.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "plugins/auth/error.hpp"
#include "plugins/auth/oauth.hpp"
#include "plugins/auth/token_store.hpp"
#include "plugins/auth/transition_lock.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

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

constexpr auto json_enum(json::Tag<AuthSessionStatus>) {
    return json::enumeration<AuthSessionStatus>("AuthSessionStatus",
                                                {{AuthSessionStatus::Unauthenticated, "unauthenticated"},
                                                 {AuthSessionStatus::Authenticated, "authenticated"},
                                                 {AuthSessionStatus::AuthOffline, "authOffline"}});
}

// Written {"status", "userId", "email"}, nulls included.
constexpr auto json_record(json::Tag<AuthSession>) {
    using namespace bc::json;
    return record<AuthSession>("AuthSession", Unknown::Ignore, field("status", &AuthSession::status),
                               field("userId", &AuthSession::user_id), field("email", &AuthSession::email));
}

// The argument of auth_cancel_login: {"loginId": ...} (other keys ignored)
// or ["..."].
struct AuthCancelLoginInput {
    std::string login_id;
};
Result<AuthCancelLoginInput> read_json(json::Tag<AuthCancelLoginInput>, const Json& value,
                                       const json::ReadOptions& options);
constexpr std::string_view json_type_name(json::Tag<AuthCancelLoginInput>) { return "AuthCancelLoginInput"; }
json::NamedDefinition describe_json(json::Tag<AuthCancelLoginInput>, json::TypeCollection& types);

// The reply of auth_start_login: where the browser goes, and the attempt.
struct AuthStartLoginOutput {
    std::string authorize_url;
    std::string login_id;
};
constexpr auto json_record(json::Tag<AuthStartLoginOutput>) {
    using namespace json;
    return record<AuthStartLoginOutput>("AuthStartLoginOutput", Unknown::Ignore,
                                        field("authorizeUrl", &AuthStartLoginOutput::authorize_url),
                                        field("loginId", &AuthStartLoginOutput::login_id));
}

// The reply of every sign-in command but auth_start_login.
struct AuthCommandOutput {
    AuthSession session;
};
constexpr auto json_record(json::Tag<AuthCommandOutput>) {
    return json::record<AuthCommandOutput>("AuthCommandOutput", json::Unknown::Ignore,
                                           json::field("session", &AuthCommandOutput::session));
}

// The account that owns the tokens: idTokenSub, else userId, read as a UUID
// in any of its four forms and answered canonical (lower case, hyphenated),
// so that it compares byte for byte with the database user. InvalidSession
// "Auth token owner is missing" (none, or blank) or "Auth token owner must be
// a UUID" (with the parser's reason).
AuthResult<std::string> validated_owner_user_id(const TokenData& tokens);

// The session shown while the provider cannot be reached.
AuthResult<AuthSession> offline_session_from_tokens(const TokenData& tokens);

struct LoginPreparing {
    std::string login_id;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
};
struct LoginPending {
    std::string login_id;
    std::string redirect_uri;
    oauth::PendingLogin pending;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
};
struct LoginCompleting {
    std::string login_id;
    std::uint64_t generation = 0;
};
using LoginFlowState = std::variant<LoginPreparing, LoginPending, LoginCompleting>;

// A removed attempt; the port is there while the listener still served it.
struct CancelledLogin {
    std::string login_id;
    std::optional<std::uint16_t> port;
    friend bool operator==(const CancelledLogin&, const CancelledLogin&) = default;
};

struct AuthInner {
    std::optional<oauth::AuthConfig> config;
    std::optional<TokenData> tokens;
    AuthSession session;
    std::optional<LoginFlowState> login;
    std::uint64_t generation = 0;
};

// Holds the transition lock through a session change's side effects.
struct AuthSessionTransition {
    AuthSession session;
    TransitionGuard guard;
    std::uint64_t generation = 0;
};

// What a logout leaves to revoke: present only with a configuration and a
// refresh token.
struct PendingTokenRevocation {
    oauth::AuthConfig config;
    std::string refresh_token;
};

// A generation-guarded write: the transition when it was current, none when
// it was stale (nothing changed).
using GuardedWrite = std::optional<AuthSessionTransition>;

struct AuthAccessTokenSnapshot {
    std::string access_token;
    std::string user_id;
    std::uint64_t generation = 0;
};

// Replaces tokens and session together and raises the generation; called
// with `inner` locked. Answers the given session.
AuthSession replace_tokens_inner(AuthInner& inner, std::optional<TokenData> tokens, AuthSession session);
AuthSessionTransition replace_tokens_transition(AuthInner& inner, std::optional<TokenData> tokens, AuthSession session,
                                                TransitionGuard guard);

class AuthState {
public:
    static AuthState create(const platform::shell::AppHandle& app);
    // A state whose clock answers Unix seconds (tests pass a manual one).
    static AuthState with_clock(std::function<std::int64_t()> unix_now);

    bool signed_in() const { return session().status == AuthSessionStatus::Authenticated; }

    // Keeps the first configuration made; a later call changes nothing.
    AuthResult<void> configure(const std::function<AuthResult<oauth::AuthConfig>()>& make);
    // Plain "Auth is not configured" before configure.
    AuthResult<oauth::AuthConfig> config() const;
    // A copy of the current session, taken under the state's lock.
    AuthSession session() const;
    // The token generation (0 until the first change), under the state's lock.
    std::uint64_t token_generation() const;
    // Plain "Auth tokens are missing".
    AuthResult<std::pair<std::uint64_t, TokenData>> current_tokens() const;
    // None when the token is within 30 s of expiry (refresh first).
    AuthResult<std::optional<AuthAccessTokenSnapshot>> access_token_snapshot_for_user(std::string_view user_id) const;
    bool is_access_token_snapshot_current(const AuthAccessTokenSnapshot& snapshot, std::string_view user_id) const;

    // Fills the empty slot with Preparing; plain "OAuth login is already in
    // progress" otherwise. Answers the generation it recorded.
    AuthResult<std::uint64_t> begin_login(std::string login_id, std::uint16_t port);
    // Preparing to Pending, only for the same attempt and an unchanged
    // generation. Plain "OAuth login was cancelled during startup" (slot
    // empty), "OAuth login was replaced during startup" (another attempt),
    // "Auth session changed during login startup" (the slot is emptied).
    AuthResult<void> make_pending(const std::string& login_id, std::uint64_t generation, std::string redirect_uri,
                                  oauth::PendingLogin pending);
    std::optional<CancelledLogin> cancel_login(std::string_view login_id);
    std::optional<CancelledLogin> expire_login(std::string_view login_id);
    std::optional<CancelledLogin> cancel_active_login();
    void clear_preparing_login(std::string_view login_id, std::uint64_t generation);
    void clear_completing_login(std::string_view login_id, std::uint64_t generation);

    // The lock for a session change (transition lock).
    TransitionGuard acquire_transition() const { return m_shared->transition.acquire(); }
    // Runs `f` with `inner` locked; `f` must not block.
    template <class F>
    auto with_inner(F&& f) const {
        std::lock_guard lock(m_shared->mutex);
        return f(m_shared->inner);
    }
    std::int64_t unix_now() const { return m_shared->unix_now(); }

    // The session flows. They block (keychain, provider); callers run them on
    // the blocking pool. Each answers the transition whose guard keeps the
    // transition lock until finalize_session has consumed it.

    // The store every flow writes; set before the first flow runs (create
    // sets the Secret Service store under the data root).
    void set_token_store(TokenStore store);
    // Runs detached work (the background revocation); a detached thread
    // unless replaced.
    void set_spawner(std::function<void(std::function<void()>)> spawn);

    // The store tasks, each named by its label in errors.
    AuthResult<std::optional<TokenData>> load_active_tokens() const;
    AuthResult<GuardedWrite> save_completed_login_if_current(const std::string& login_id, std::uint64_t generation,
                                                             TokenData tokens, AuthSession session);
    AuthResult<GuardedWrite> save_and_replace_tokens_if_generation_current(TokenData tokens, AuthSession session,
                                                                           std::uint64_t generation);
    GuardedWrite replace_tokens_if_generation_current(std::optional<TokenData> tokens, AuthSession session,
                                                      std::uint64_t generation);

    // Asks the provider's user info: signed in, or offline on a Transient
    // failure. Changes nothing.
    AuthResult<std::pair<TokenData, AuthSession>> complete_session(TokenData tokens) const;
    // "Auth session changed during initialization" when stale.
    AuthResult<AuthSessionTransition> initialize_unauthenticated(std::uint64_t generation);
    // Signs out durably ("deactivate invalid session"); none when stale.
    GuardedWrite clear_after_invalid_session_if_current(std::uint64_t generation);
    // The offline session from the stored tokens, while the generation is
    // still `generation` and the session is not offline already (else none).
    // "Auth tokens are missing" when no tokens are stored.
    AuthResult<GuardedWrite> set_auth_offline_if_generation_current(std::uint64_t generation);
    // The caller holds the refresh lock (refresh_session takes it).
    AuthResult<AuthSessionTransition> refresh_token_data_locked(TokenData tokens, std::uint64_t generation);

    // The command bodies of auth_init (after configure), auth_refresh and
    // auth_logout.
    AuthResult<AuthSessionTransition> initialize();
    AuthResult<AuthSessionTransition> refresh_session();
    std::pair<AuthSessionTransition, std::optional<PendingTokenRevocation>> logout();
    // The callback of a login: checks it against the pending attempt,
    // exchanges the code with the verifier, checks the ID token, completes
    // the session and saves the tokens. The transition when completed, none
    // when ignored (the attempt is no longer current), else the failure.
    AuthResult<GuardedWrite> complete_login_callback(const std::string& login_id, std::string_view callback_url);
    // Starts the revocation in the background, unawaited.
    void revoke_after_logout(std::optional<PendingTokenRevocation> pending) const;
    // The failure sequence of a session change: signs out durably when the
    // generation is still the transition's; answers the session then in force.
    AuthSession deactivate_transition(std::uint64_t generation);

private:
    AuthResult<void> restore_token_store_from_memory();
    AuthResult<AuthSessionTransition> refresh_loaded_token_data(TokenData tokens, std::uint64_t generation);
    std::optional<TokenStore> token_store() const;

    struct Shared {
        mutable std::mutex mutex;
        AuthInner inner;
        TransitionLock transition;
        std::function<std::int64_t()> unix_now;
        mutable std::mutex store_lock;
        std::mutex refresh_lock;
        std::optional<TokenStore> token_store;  // guarded by mutex
        std::function<void(std::function<void()>)> spawn;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

}  // namespace bc::plugins::auth
