/*
 * Implements the in-memory side of sign-in: reading the login-cancel input, replacing tokens and
 * session, and moving the single login slot through its stages. The AuthState methods here take
 * the shared mutex before touching AuthInner and hand back copies. The generation ties the steps
 * together: begin_login records it, make_pending requires it unchanged, and an access token
 * snapshot stops being current once it rises. Login steps also match on login id, so a late call
 * for an old attempt leaves a newer one in place.
 */
#include "plugins/auth/state.hpp"

#include <chrono>
#include <limits>

#include "plugins/auth/token_store.hpp"
#include "plugins/data_root/paths.hpp"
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
    // Reached only by a value outside the enumerators. The strings above must stay equal to those
    // in json_enum, which spells them separately.
    return "unauthenticated";
}

AuthResult<std::string> validated_owner_user_id(const TokenData& tokens) {
    // A present id_token_sub wins even when blank: with id_token_sub " " and a good user_id, the
    // answer is still the missing-owner error.
    const std::optional<std::string>& candidate = tokens.id_token_sub ? tokens.id_token_sub : tokens.user_id;
    if (!candidate || util::text::trim(*candidate).empty()) {
        return classified(AuthErrorClass::InvalidSession, "Auth token owner is missing");
    }
    auto canonical = uuid::parse_canonical(*candidate);
    if (!canonical) {
        return contextual(AuthErrorClass::InvalidSession, "Auth token owner must be a UUID",
                          std::move(canonical.error()));
    }
    return std::move(*canonical);
}

// Built from the tokens alone, without asking the provider. Tokens with no valid owner give the
// error, not a session lacking a user id.
AuthResult<AuthSession> offline_session_from_tokens(const TokenData& tokens) {
    auto owner = BC_TRY(validated_owner_user_id(tokens));
    return AuthSession{.user_id = std::move(owner), .email = tokens.email, .status = AuthSessionStatus::AuthOffline};
}

namespace {

// The object form of AuthCancelLoginInput, kept as a separate type because the public one has its
// own read_json that also takes an array.
struct CancelLoginObject {
    std::string login_id;
};
constexpr auto json_record(json::Tag<CancelLoginObject>) {
    return json::record<CancelLoginObject>("AuthCancelLoginInput", json::Unknown::Ignore,
                                           json::field("loginId", &CancelLoginObject::login_id));
}

}  // namespace

json::NamedDefinition describe_json(json::Tag<AuthCancelLoginInput>, json::TypeCollection& types) {
    return json::record_of({json::field_of<std::string>("loginId", types)});
}

Result<AuthCancelLoginInput> read_json(json::Tag<AuthCancelLoginInput>, const Json& value,
                                       const json::ReadOptions& options) {
    if (value.is_array()) {
        // The length is checked first so that value[0] exists: ["abc"] gives login id "abc", while
        // [] and ["a","b"] fail here.
        if (value.size() != 1) {
            return std::unexpected(
                json::invalid_length(value.size(), "tuple struct AuthCancelLoginInput with 1 element"));
        }
        if (!value[0].is_string()) return std::unexpected(json::invalid_type(value[0], "a string"));
        return AuthCancelLoginInput{value[0].get<std::string>()};
    }
    auto object = BC_TRY(json::read<CancelLoginObject>(value, options));
    return AuthCancelLoginInput{std::move(object.login_id)};
}

AuthSession replace_tokens_inner(AuthInner& inner, std::optional<TokenData> tokens, AuthSession session) {
    inner.tokens = std::move(tokens);
    // Copied, not moved, because the same session is returned below.
    inner.session = session;
    // Raised even when the new values equal the old, so work that noted generation 4 sees 5 and
    // knows its tokens are stale.
    ++inner.generation;
    return session;
}

AuthSessionTransition replace_tokens_transition(AuthInner& inner, std::optional<TokenData> tokens, AuthSession session,
                                                TransitionGuard guard) {
    // Must run before inner.generation is read below, so that the transition carries the raised
    // number. The caller already holds the inner lock.
    auto replaced = replace_tokens_inner(inner, std::move(tokens), std::move(session));
    return AuthSessionTransition{std::move(replaced), std::move(guard), inner.generation};
}

AuthState AuthState::create(const platform::shell::AppHandle& app) {
    (void)app;
    startup_journal::record("plugins::auth::AuthState::new");
    AuthState state = with_clock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    // The store connects on first use, so a missing Secret Service costs
    // nothing here.
    auto root = browser::paths::root_path();
    // Failing to find the data root does not stop creation; the error text goes to the token store
    // in place of the path.
    std::variant<std::filesystem::path, std::string> data_root =
        root ? std::variant<std::filesystem::path, std::string>(std::move(*root))
             : std::variant<std::filesystem::path, std::string>(root.error().to_string());
    state.set_token_store(TokenStore(platform::os::keychain::make_secret_service_store(), std::move(data_root)));
    return state;
}

// Sets only the clock; the token store stays empty until set_token_store. Copies of the returned
// state share one Shared, so a change through one shows in the others.
AuthState AuthState::with_clock(std::function<std::int64_t()> unix_now) {
    AuthState state;
    state.m_shared->unix_now = std::move(unix_now);
    return state;
}

AuthResult<void> AuthState::configure(const std::function<AuthResult<oauth::AuthConfig>()>& make) {
    {
        // The lock is scoped to this check so that make runs without it. A failure from make
        // stores nothing, and a later call can try again.
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->inner.config) return {};
    }
    auto made = BC_TRY(make());
    std::lock_guard lock(m_shared->mutex);
    // Two first callers may both have run make; the later one finds a configuration here and drops
    // its own.
    if (!m_shared->inner.config) m_shared->inner.config = std::move(made);
    return {};
}

AuthResult<oauth::AuthConfig> AuthState::config() const {
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->inner.config) return plain("Auth is not configured");
    return *m_shared->inner.config;
}

AuthSession AuthState::session() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->inner.session;
}

std::uint64_t AuthState::token_generation() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->inner.generation;
}

// Tokens and generation are read under one lock, so the number belongs to these tokens. Separate
// calls could straddle a replacement.
AuthResult<std::pair<std::uint64_t, TokenData>> AuthState::current_tokens() const {
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->inner.tokens) return plain("Auth tokens are missing");
    return std::pair{m_shared->inner.generation, *m_shared->inner.tokens};
}

AuthResult<std::optional<AuthAccessTokenSnapshot>> AuthState::access_token_snapshot_for_user(
    std::string_view user_id) const {
    // Read before locking, so the supplied clock function never runs under the mutex.
    const std::int64_t now = m_shared->unix_now();
    std::lock_guard lock(m_shared->mutex);
    const AuthInner& inner = m_shared->inner;
    // Checked before the tokens, so an offline session answers Transient rather than
    // InvalidSession.
    if (inner.session.status != AuthSessionStatus::Authenticated) {
        return classified(AuthErrorClass::Transient, "Auth identity is not available for sync");
    }
    if (!inner.tokens) return classified(AuthErrorClass::InvalidSession, "Auth tokens are missing");
    auto owner = BC_TRY(validated_owner_user_id(*inner.tokens));
    // Compared byte for byte with the canonical owner, so an upper-case spelling of the same UUID
    // does not match.
    if (owner != user_id) return plain("Auth user does not match DB user");
    std::int64_t limit = 0;
    // With expires_at 1000 the limit is 970: a clock at 969 gets a snapshot, at 970 none. On
    // overflow the wrapped result would be a huge positive limit, so the minimum is used and the
    // token counts as expired.
    if (__builtin_sub_overflow(inner.tokens->expires_at, std::int64_t{30}, &limit)) {
        limit = std::numeric_limits<std::int64_t>::min();
    }
    if (now < limit) {
        return std::optional<AuthAccessTokenSnapshot>(
            AuthAccessTokenSnapshot{inner.tokens->access_token, std::string(user_id), inner.generation});
    }
    return std::optional<AuthAccessTokenSnapshot>();
}

// True means that the tokens were not replaced and belong to this user; expiry and session status
// are not considered.
bool AuthState::is_access_token_snapshot_current(const AuthAccessTokenSnapshot& snapshot,
                                                 std::string_view user_id) const {
    std::lock_guard lock(m_shared->mutex);
    const AuthInner& inner = m_shared->inner;
    if (inner.generation != snapshot.generation || snapshot.user_id != user_id || !inner.tokens) return false;
    auto owner = validated_owner_user_id(*inner.tokens);
    return owner && *owner == user_id;
}

namespace {

// The reference points into the variant, so it must not be used after the slot is reset.
const std::string& login_id_of(const LoginFlowState& login) {
    return std::visit([](const auto& v) -> const std::string& { return v.login_id; }, login);
}

// A completing attempt carries no port, so its result has none.
CancelledLogin cancelled_of(const LoginFlowState& login) {
    if (const auto* p = std::get_if<LoginPreparing>(&login)) return {p->login_id, p->port};
    if (const auto* p = std::get_if<LoginPending>(&login)) return {p->login_id, p->port};
    return {login_id_of(login), std::nullopt};
}

}  // namespace

AuthResult<std::uint64_t> AuthState::begin_login(std::string login_id, std::uint16_t port) {
    std::lock_guard lock(m_shared->mutex);
    AuthInner& inner = m_shared->inner;
    if (inner.login) return plain("OAuth login is already in progress");
    inner.login = LoginPreparing{std::move(login_id), inner.generation, port};
    return inner.generation;
}

AuthResult<void> AuthState::make_pending(const std::string& login_id, std::uint64_t generation,
                                         std::string redirect_uri, oauth::PendingLogin pending) {
    std::lock_guard lock(m_shared->mutex);
    AuthInner& inner = m_shared->inner;
    if (!inner.login) return plain("OAuth login was cancelled during startup");
    const auto* preparing = std::get_if<LoginPreparing>(&*inner.login);
    if (preparing == nullptr || preparing->login_id != login_id || preparing->generation != generation) {
        return plain("OAuth login was replaced during startup");
    }
    // The slot still holds this attempt, but the session moved on, say from 7 to 8. Emptying it
    // lets begin_login succeed again; the mismatch above leaves the slot alone because it belongs
    // to another attempt.
    if (inner.generation != generation) {
        inner.login.reset();
        return plain("Auth session changed during login startup");
    }
    // Copied out first, since the assignment below destroys the object that preparing points to.
    const auto port = preparing->port;
    inner.login = LoginPending{login_id, std::move(redirect_uri), std::move(pending), generation, port};
    return {};
}

std::optional<CancelledLogin> AuthState::cancel_login(std::string_view login_id) {
    std::lock_guard lock(m_shared->mutex);
    auto& login = m_shared->inner.login;
    if (!login || login_id_of(*login) != login_id) return std::nullopt;
    // Taken before the reset, which destroys the id and port it copies.
    auto cancelled = cancelled_of(*login);
    login.reset();
    return cancelled;
}

// Unlike cancel_login, leaves a completing attempt in place, so an expiry that comes late cannot
// remove it.
std::optional<CancelledLogin> AuthState::expire_login(std::string_view login_id) {
    std::lock_guard lock(m_shared->mutex);
    auto& login = m_shared->inner.login;
    if (!login || login_id_of(*login) != login_id || std::holds_alternative<LoginCompleting>(*login))
        return std::nullopt;
    auto cancelled = cancelled_of(*login);
    login.reset();
    return cancelled;
}

std::optional<CancelledLogin> AuthState::cancel_active_login() {
    std::lock_guard lock(m_shared->mutex);
    auto& login = m_shared->inner.login;
    if (!login) return std::nullopt;
    auto cancelled = cancelled_of(*login);
    login.reset();
    return cancelled;
}

// Stage, id and generation must all match, so this does nothing once the attempt is pending,
// cancelled or replaced.
void AuthState::clear_preparing_login(std::string_view login_id, std::uint64_t generation) {
    std::lock_guard lock(m_shared->mutex);
    auto& login = m_shared->inner.login;
    const auto* p = login ? std::get_if<LoginPreparing>(&*login) : nullptr;
    if (p != nullptr && p->login_id == login_id && p->generation == generation) login.reset();
}

// The generation is compared with the one the attempt recorded, not the current one, so the slot
// is freed even after the session has changed.
void AuthState::clear_completing_login(std::string_view login_id, std::uint64_t generation) {
    std::lock_guard lock(m_shared->mutex);
    auto& login = m_shared->inner.login;
    const auto* p = login ? std::get_if<LoginCompleting>(&*login) : nullptr;
    if (p != nullptr && p->login_id == login_id && p->generation == generation) login.reset();
}

}  // namespace bc::plugins::auth
