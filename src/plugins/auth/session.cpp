// The session flows of AuthState: store tasks, completion, refresh,
// initialisation and logout. Locks in the order refresh, transition, store,
// inner; `inner` only around checks and replacements.
#include <exception>
#include <thread>

#include "plugins/auth/state.hpp"
#include "plugins/auth/validation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::auth {

namespace {

constexpr std::string_view session_target = "brindlecourt_lib::plugins::auth::state";
// Seconds before the expiry at which an access token already counts as expired. With 60 s left the
// tokens are used as they are; with 20 s left a refresh grant is due.
constexpr std::int64_t session_expiry_skew = 30;

// A store operation with its label: a keychain or marker failure is
// CredentialStoreUnavailable; a thrown failure is the task's, unclassified.
template <class T, class F>
AuthResult<T> run_token_store(std::string_view label, const std::optional<TokenStore>& store, F&& operation) {
    // Without a store the error carries no class, so initialize() returns it to its caller instead
    // of starting unauthenticated as it does for CredentialStoreUnavailable.
    if (!store)
        return plain(Failure("Auth token store is not configured")
                         .context(fmt::format("auth token store {} task failed", label)));
    try {
        auto result = operation(*store);
        if (!result)
            return std::unexpected(AuthError{AuthErrorClass::CredentialStoreUnavailable, std::move(result.error())});
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    } catch (const std::exception& e) {
        return plain(Failure(e.what()).context(fmt::format("auth token store {} task failed", label)));
    }
}

AuthSession signed_out_session() { return AuthSession{}; }

// An error without a class matches none, because error_class is optional and an empty optional
// differs from each enumerator.
bool is_class(const AuthError& error, AuthErrorClass error_class) { return error.error_class == error_class; }

}  // namespace

void AuthState::set_token_store(TokenStore store) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->token_store = std::move(store);
}

void AuthState::set_spawner(std::function<void(std::function<void()>)> spawn) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->spawn = std::move(spawn);
}

// Gives out a copy taken under the mutex, so the keychain work of run_token_store() runs with the
// mutex free.
std::optional<TokenStore> AuthState::token_store() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->token_store;
}

AuthResult<std::optional<TokenData>> AuthState::load_active_tokens() const {
    // Held for the whole read, so that a load cannot meet a save halfway. No transition lock is
    // taken: the session may change before the caller uses the result, which initialize() detects
    // by the generation it read first.
    std::lock_guard store(m_shared->store_lock);
    return run_token_store<std::optional<TokenData>>("load", token_store(),
                                                     [](const TokenStore& s) { return s.load_active(); })
        .context("failed to load active auth tokens");
}

// Writes the store first and memory second, and checks the attempt before each write. An empty
// result means the attempt is no longer current and is no error. On success the transition lock
// leaves with the result, so other transitions wait until the caller releases it.
AuthResult<GuardedWrite> AuthState::save_completed_login_if_current(const std::string& login_id,
                                                                    std::uint64_t generation, TokenData tokens,
                                                                    AuthSession session) {
    TransitionGuard guard = acquire_transition();
    // Held until the return, so the restore at the end runs under the same lock as the save it
    // undoes.
    std::unique_lock store(m_shared->store_lock);
    // The attempt must be the completing one with this id, and the session must not have moved
    // since it began. A logout in between resets `login`, so the first test already fails.
    auto is_current = [&](const AuthInner& inner) {
        const auto* completing = inner.login ? std::get_if<LoginCompleting>(&*inner.login) : nullptr;
        return completing != nullptr && completing->login_id == login_id && completing->generation == generation &&
               inner.generation == generation;
    };
    if (!with_inner(is_current)) return GuardedWrite{};
    auto saved = run_token_store<void>("save completed login", token_store(),
                                       [&](const TokenStore& s) { return s.save_active(tokens); });
    if (!saved) {
        // The attempt ends here, or it would stay in the completing state with nobody to finish
        // it.
        clear_completing_login(login_id, generation);
        return std::unexpected(std::move(saved.error()));
    }
    // inner was free during the keychain write, so the check is repeated in the same step that
    // replaces the tokens. The guard moves into the transition only when it passes.
    GuardedWrite write = with_inner([&](AuthInner& inner) -> GuardedWrite {
        if (!is_current(inner)) return std::nullopt;
        inner.login.reset();
        return replace_tokens_transition(inner, std::move(tokens), std::move(session), std::move(guard));
    });
    if (write) return write;
    // A cancel cleared the attempt while the keychain was written: put back
    // what memory holds.
    if (auto restored = restore_token_store_from_memory(); !restored) {
        log::error(session_target, "[auth] failed to restore token store after stale write: {}",
                   restored.error().to_string());
    }
    return GuardedWrite{};
}

// Expects the caller to hold store_lock. After a cancelled first login memory holds no tokens, so
// the store is deactivated; with an earlier session still in memory, its tokens are saved again
// over the cancelled ones.
AuthResult<void> AuthState::restore_token_store_from_memory() {
    auto tokens = with_inner([](const AuthInner& inner) { return inner.tokens; });
    return run_token_store<void>("discard cancelled login", token_store(),
                                 [&](const TokenStore& s) { return tokens ? s.save_active(*tokens) : s.deactivate(); });
}

// Store before memory: when the save fails, the error returns while memory still holds the old
// tokens and the old generation.
AuthResult<GuardedWrite> AuthState::save_and_replace_tokens_if_generation_current(TokenData tokens, AuthSession session,
                                                                                  std::uint64_t generation) {
    TransitionGuard guard = acquire_transition();
    std::lock_guard store(m_shared->store_lock);
    if (with_inner([&](const AuthInner& inner) { return inner.generation != generation; })) return GuardedWrite{};
    BC_TRY(run_token_store<void>("save refreshed tokens", token_store(),
                                 [&](const TokenStore& s) { return s.save_active(tokens); }));
    // The generation changes only under the transition lock, held since the check.
    return with_inner([&](AuthInner& inner) -> GuardedWrite {
        return replace_tokens_transition(inner, std::move(tokens), std::move(session), std::move(guard));
    });
}

// Changes memory only. It serves tokens that needed no new grant and starts that end signed out,
// so an e-mail freshly read from userinfo is not stored on this path.
GuardedWrite AuthState::replace_tokens_if_generation_current(std::optional<TokenData> tokens, AuthSession session,
                                                             std::uint64_t generation) {
    TransitionGuard guard = acquire_transition();
    return with_inner([&](AuthInner& inner) -> GuardedWrite {
        if (inner.generation != generation) return std::nullopt;
        return replace_tokens_transition(inner, std::move(tokens), std::move(session), std::move(guard));
    });
}

AuthResult<GuardedWrite> AuthState::set_auth_offline_if_generation_current(std::uint64_t generation) {
    TransitionGuard guard = acquire_transition();
    return with_inner([&](AuthInner& inner) -> AuthResult<GuardedWrite> {
        // An offline session stays as it is, so a second report of the same outage causes no new
        // transition.
        if (inner.generation != generation || inner.session.status == AuthSessionStatus::AuthOffline) {
            return GuardedWrite{};
        }
        if (!inner.tokens) return classified(AuthErrorClass::InvalidSession, "Auth tokens are missing");
        AuthSession offline = BC_TRY(offline_session_from_tokens(*inner.tokens));
        std::optional<TokenData> tokens = inner.tokens;
        return GuardedWrite(replace_tokens_transition(inner, std::move(tokens), std::move(offline), std::move(guard)));
    });
}

// Turns tokens into a session by asking userinfo for their owner. A transient failure, such as
// status 503, still gives a session, marked AuthOffline with the e-mail the tokens had. A 401 or
// 403 comes back as InvalidSession, and the callers decide what to clear. Nothing is stored here.
AuthResult<std::pair<TokenData, AuthSession>> AuthState::complete_session(TokenData tokens) const {
    auto owner = BC_TRY(validated_owner_user_id(tokens));
    auto config = BC_TRY(this->config());
    auto claims = [&]() -> AuthResult<Json> {
        auto client = BC_TRY(oauth::build_client(config, std::nullopt, false));
        return oauth::fetch_userinfo(config, client, tokens.access_token, owner);
    }();
    if (claims) {
        // Userinfo wins over the e-mail in the tokens even when it gives none: a blank address
        // leaves the e-mail empty.
        tokens.email = userinfo_email(*claims);
        AuthSession session{owner, tokens.email, AuthSessionStatus::Authenticated};
        return std::pair{std::move(tokens), std::move(session)};
    }
    if (!is_class(claims.error(), AuthErrorClass::Transient)) return std::unexpected(std::move(claims.error()));
    log::warn(session_target, "[auth] userinfo is unavailable; using auth-offline: {}", claims.error().to_string());
    AuthSession session{owner, tokens.email, AuthSessionStatus::AuthOffline};
    return std::pair{std::move(tokens), std::move(session)};
}

// Leaves the store alone, so an entry that could not be read now remains for a later start.
AuthResult<AuthSessionTransition> AuthState::initialize_unauthenticated(std::uint64_t generation) {
    auto write = replace_tokens_if_generation_current(std::nullopt, signed_out_session(), generation);
    if (!write) return plain("Auth session changed during initialization");
    return std::move(*write);
}

// Memory comes first here, the opposite of a save: the user is signed out even when the keychain
// refuses, and that failure is only logged.
GuardedWrite AuthState::clear_after_invalid_session_if_current(std::uint64_t generation) {
    TransitionGuard guard = acquire_transition();
    std::lock_guard store(m_shared->store_lock);
    GuardedWrite write = with_inner([&](AuthInner& inner) -> GuardedWrite {
        if (inner.generation != generation) return std::nullopt;
        inner.login.reset();
        // The guard moves into `write`, which lives until the return, so the deactivation below
        // still runs under the transition lock.
        return replace_tokens_transition(inner, std::nullopt, signed_out_session(), std::move(guard));
    });
    if (!write) return write;
    if (auto done = run_token_store<void>("deactivate invalid session", token_store(),
                                          [](const TokenStore& s) { return s.deactivate(); });
        !done) {
        log::error(session_target, "[auth] failed to durably deactivate invalid credentials: {}",
                   done.error().to_string());
    }
    return write;
}

// Expects the caller to hold refresh_lock. Tokens that are not near expiry are only confirmed
// through userinfo; otherwise one grant is sent and its answer is checked, completed and saved.
// The generation is compared at the start, on the write and when a step before the write fails, so
// a concurrent login or logout is reported as a changed session.
AuthResult<AuthSessionTransition> AuthState::refresh_token_data_locked(TokenData tokens, std::uint64_t generation) {
    auto moved = [&] { return with_inner([&](const AuthInner& inner) { return inner.generation != generation; }); };
    auto changed = [] { return plain("Auth session changed during token refresh"); };
    // A failure that meets a change of the session by someone else is that change's.
    auto or_changed = [&](AuthError error) -> std::unexpected<AuthError> {
        if (moved()) return changed();
        return std::unexpected(std::move(error));
    };
    if (moved()) return changed();

    // A second refresh that waited for the first ends up here with the new tokens: no grant, just
    // userinfo and a memory write.
    if (!tokens.is_expired(session_expiry_skew, unix_now())) {
        auto completed = complete_session(std::move(tokens));
        if (!completed) return or_changed(std::move(completed.error()));
        auto write =
            replace_tokens_if_generation_current(std::move(completed->first), std::move(completed->second), generation);
        if (!write) return changed();
        return std::move(*write);
    }

    auto refreshed = [&]() -> AuthResult<TokenData> {
        auto config = BC_TRY(this->config());
        // A blank token counts as missing. InvalidSession makes refresh_session() and initialize()
        // clear the session, and no request has been sent yet.
        if (!tokens.refresh_token || util::text::trim(*tokens.refresh_token).empty()) {
            return classified(AuthErrorClass::InvalidSession, "Refresh token is missing");
        }
        const auto& owner_field = tokens.id_token_sub ? tokens.id_token_sub : tokens.user_id;
        if (!owner_field || util::text::trim(*owner_field).empty()) {
            return classified(AuthErrorClass::InvalidSession, "Stored token owner is missing");
        }
        auto owner = BC_TRY(validated_owner_user_id(tokens));
        auto client = BC_TRY(oauth::build_client(config, std::nullopt, false));
        auto response = BC_TRY(oauth::refresh_grant(config, client, *tokens.refresh_token));
        // Read after the answer and used for both the ID token and the expiry: with a life of 900
        // s the tokens expire at now + 900.
        const std::int64_t now = unix_now();
        if (auto valid = validate_refresh_id_token(client.verifier(), response, tokens, owner, now); !valid) {
            // Other validation failures are final. The retry checks the same response again, so
            // the grant is sent once even when the provider has rotated its keys.
            if (!is_unknown_signing_key(valid.error())) return std::unexpected(std::move(valid.error()));
            // New signing keys: one forced rediscovery, one more check.
            client = BC_TRY(oauth::build_client(config, std::nullopt, true));
            BC_TRY(validate_refresh_id_token(client.verifier(), response, tokens, owner, now));
        }
        // A provider that returns no new refresh token leaves the old one in use. The nonce is
        // carried over from the login, and the old e-mail is the fallback for an unavailable
        // userinfo.
        return TokenData{.access_token = std::move(response.access_token),
                         .refresh_token =
                             response.refresh_token ? std::move(response.refresh_token) : tokens.refresh_token,
                         .expires_at = token_expires_at(response.expires_in, now),
                         .user_id = owner,
                         .id_token_sub = owner,
                         .id_token_nonce = tokens.id_token_nonce,
                         .email = tokens.email};
    }();
    if (!refreshed) return or_changed(std::move(refreshed.error()));
    // An unavailable userinfo still yields tokens here, so the answer to the grant is saved even
    // if the session becomes AuthOffline.
    auto completed = complete_session(std::move(*refreshed));
    if (!completed) return or_changed(std::move(completed.error()));
    auto write = BC_TRY(save_and_replace_tokens_if_generation_current(std::move(completed->first),
                                                                      std::move(completed->second), generation));
    if (!write) return changed();
    return std::move(*write);
}

AuthResult<AuthSessionTransition> AuthState::refresh_loaded_token_data(TokenData tokens, std::uint64_t generation) {
    std::lock_guard refresh(m_shared->refresh_lock);
    return refresh_token_data_locked(std::move(tokens), generation);
}

AuthResult<AuthSessionTransition> AuthState::initialize() {
    // Read before the store is opened: a login that completes during the load or a request changes
    // the generation, and the writes below then refuse.
    const std::uint64_t generation = with_inner([](const AuthInner& inner) { return inner.generation; });
    auto changed_or = [](GuardedWrite write) -> AuthResult<AuthSessionTransition> {
        if (!write) return plain("Auth session changed during initialization");
        return std::move(*write);
    };
    auto loaded = load_active_tokens();
    if (!loaded) {
        if (!is_class(loaded.error(), AuthErrorClass::CredentialStoreUnavailable)) {
            return std::unexpected(std::move(loaded.error()));
        }
        log::warn(session_target, "[auth] credential store is unavailable; starting unauthenticated: {}",
                  loaded.error().to_string());
        return initialize_unauthenticated(generation);
    }
    if (!*loaded) return initialize_unauthenticated(generation);
    TokenData tokens = std::move(**loaded);

    if (tokens.is_expired(session_expiry_skew, unix_now())) {
        // Passed as a copy, since the offline branch below still needs the stored tokens.
        auto refreshed = refresh_loaded_token_data(tokens, generation);
        if (refreshed) return refreshed;
        const AuthError& error = refreshed.error();
        if (is_class(error, AuthErrorClass::CredentialStoreUnavailable)) {
            log::warn(session_target, "[auth] credential store is unavailable; starting unauthenticated: {}",
                      error.to_string());
            return initialize_unauthenticated(generation);
        }
        // A transient failure says nothing against the credentials: the expired tokens stay in the
        // store and in memory, and the session starts as AuthOffline.
        if (is_class(error, AuthErrorClass::Transient)) {
            auto offline = BC_TRY(offline_session_from_tokens(tokens));
            return changed_or(replace_tokens_if_generation_current(std::move(tokens), std::move(offline), generation));
        }
        if (is_class(error, AuthErrorClass::InvalidSession)) {
            log::warn(session_target, "[auth] stored token refresh failed, clearing tokens: {}", error.to_string());
            return changed_or(clear_after_invalid_session_if_current(generation));
        }
        // Fatal and unclassified errors, a changed session among them, return as they are and
        // clear nothing.
        return refreshed;
    }

    auto completed = complete_session(tokens);
    if (!completed) {
        if (!is_class(completed.error(), AuthErrorClass::InvalidSession)) {
            return std::unexpected(std::move(completed.error()));
        }
        log::warn(session_target, "[auth] stored token validation failed, clearing tokens: {}",
                  completed.error().to_string());
        return changed_or(clear_after_invalid_session_if_current(generation));
    }
    return changed_or(
        replace_tokens_if_generation_current(std::move(completed->first), std::move(completed->second), generation));
}

// The tokens are read after the lock is taken, so a call that waited sees those of the refresh
// before it. On success the result carries the transition lock, which the caller must release
// before another transition can begin.
AuthResult<AuthSessionTransition> AuthState::refresh_session() {
    std::unique_lock refresh(m_shared->refresh_lock);
    auto [generation, tokens] = BC_TRY(current_tokens());
    auto refreshed = refresh_token_data_locked(std::move(tokens), generation);
    // Clearing needs the transition and store locks but not this one, and it compares the
    // generation again by itself.
    refresh.unlock();
    if (refreshed || !is_class(refreshed.error(), AuthErrorClass::InvalidSession)) return refreshed;
    log::warn(session_target, "[auth] refresh invalidated the session: {}", refreshed.error().to_string());
    auto cleared = clear_after_invalid_session_if_current(generation);
    if (!cleared) return plain("Auth session changed during token refresh");
    return std::move(*cleared);
}

// Signs out whatever the generation is. Memory changes first and the store follows, so a keychain
// failure still leaves the user signed out in memory and is logged as not durable.
std::pair<AuthSessionTransition, std::optional<PendingTokenRevocation>> AuthState::logout() {
    TransitionGuard guard = acquire_transition();
    std::lock_guard store(m_shared->store_lock);
    std::optional<PendingTokenRevocation> pending;
    auto transition = with_inner([&](AuthInner& inner) {
        // Copied before the tokens are replaced below. Without a configuration or a refresh token
        // there is nothing to revoke.
        if (inner.config && inner.tokens && inner.tokens->refresh_token) {
            pending = PendingTokenRevocation{*inner.config, *inner.tokens->refresh_token};
        }
        // An attempt still in flight loses its entry here, so its later save finds it no longer
        // current and gives an empty write.
        inner.login.reset();
        return replace_tokens_transition(inner, std::nullopt, signed_out_session(), std::move(guard));
    });
    if (auto done = run_token_store<void>("logout", token_store(), [](const TokenStore& s) { return s.deactivate(); });
        !done) {
        log::error(session_target, "[auth] logout is not durable: {}", done.error().to_string());
    }
    return {std::move(transition), std::move(pending)};
}

// Comes after the local logout and only logs a failure, so the provider cannot undo the sign-out.
void AuthState::revoke_after_logout(std::optional<PendingTokenRevocation> pending) const {
    if (!pending) return;
    auto spawn = with_inner([this](const AuthInner&) { return m_shared->spawn; });
    // Owns its data and does not capture `this`, so it can outlive the AuthState.
    auto task = [pending = std::move(*pending)] {
        if (auto revoked = oauth::revoke_refresh_token(pending.config, pending.refresh_token); !revoked) {
            log::warn(session_target, "[auth] token revocation failed after local logout: {}",
                      revoked.error().to_string());
        }
    };
    if (spawn) {
        spawn(std::move(task));
    } else {
        std::thread(std::move(task)).detach();
    }
}

// Takes no transition lock, unlike the other writers, so it can run while a caller still holds the
// guard of the transition it undoes. With another generation current it changes neither memory nor
// store and returns the session in force.
AuthSession AuthState::deactivate_transition(std::uint64_t generation) {
    std::lock_guard store(m_shared->store_lock);
    bool current = false;
    AuthSession session = with_inner([&](AuthInner& inner) {
        if (inner.generation != generation) return inner.session;
        current = true;
        inner.login.reset();
        return replace_tokens_inner(inner, std::nullopt, signed_out_session());
    });
    if (!current) return session;
    if (auto done = run_token_store<void>("deactivate after session side-effect failure", token_store(),
                                          [](const TokenStore& s) { return s.deactivate(); });
        !done) {
        log::error(session_target, "[auth] failed to durably deactivate inconsistent session: {}",
                   done.error().to_string());
    }
    return session;
}

}  // namespace bc::plugins::auth

namespace bc::plugins::auth {

// Claims the attempt, exchanges the code and hands the result to
// save_completed_login_if_current(). None of the locks is held during the requests, so a logout
// can win; the save then yields an empty write. A callback for an unknown or already completing
// login gets an empty write too.
AuthResult<GuardedWrite> AuthState::complete_login_callback(const std::string& login_id,
                                                            std::string_view callback_url) {
    auto config = BC_TRY(this->config());
    struct Taken {
        bool ignored = false;
        std::optional<AuthError> failed;
        std::optional<LoginPending> pending;
    };
    // Check and claim happen in one step under inner, so of two callbacks for the same login the
    // second finds LoginCompleting and is ignored.
    Taken taken = with_inner([&](AuthInner& inner) {
        Taken t;
        if (!inner.login) {
            t.ignored = true;
            return t;
        }
        if (auto* preparing = std::get_if<LoginPreparing>(&*inner.login);
            preparing && preparing->login_id == login_id) {
            inner.login.reset();
            t.failed = AuthError{std::nullopt, Failure("OAuth callback arrived before login was ready")};
            return t;
        }
        auto* pending = std::get_if<LoginPending>(&*inner.login);
        if (pending == nullptr || pending->login_id != login_id) {
            t.ignored = true;
            return t;
        }
        // The state is checked before anything the callback says.
        AuthResult<void> checked = validate_callback_redirect(pending->redirect_uri, callback_url);
        if (checked) checked = validate_callback_state(callback_url, pending->pending.state);
        if (!checked) {
            inner.login.reset();
            t.failed = std::move(checked.error());
            return t;
        }
        // `pending` points into inner.login, so its contents are moved out before the next line
        // overwrites them.
        t.pending = std::move(*pending);
        inner.login = LoginCompleting{login_id, t.pending->generation};
        return t;
    });
    if (taken.ignored) return GuardedWrite{};
    if (taken.failed) return std::unexpected(std::move(*taken.failed));
    const LoginPending& pending = *taken.pending;

    auto exchanged = [&]() -> AuthResult<TokenData> {
        if (auto error = callback_param(callback_url, "error")) {
            return plain(Failure(*error).context("OAuth authorization failed"));
        }
        auto code = BC_TRY(callback_param(callback_url, "code"));
        auto client = BC_TRY(oauth::build_client(config, pending.redirect_uri, false));
        auto response = BC_TRY(oauth::exchange_code(config, client, code, pending.pending.verifier));
        const std::int64_t now = unix_now();
        auto subject = validate_login_id_token(client.verifier(), response, pending.pending.nonce, now);
        // As in the refresh, the same response is checked again, because an authorization code is
        // good for one exchange.
        if (!subject && is_unknown_signing_key(subject.error())) {
            client = BC_TRY(oauth::build_client(config, pending.redirect_uri, true));
            subject = validate_login_id_token(client.verifier(), response, pending.pending.nonce, now);
        }
        if (!subject) return std::unexpected(std::move(subject.error()));
        // The validated subject is the owner in both fields. The e-mail stays empty until
        // complete_session() reads userinfo, so a sign-in during a userinfo outage has none.
        return TokenData{.access_token = std::move(response.access_token),
                         .refresh_token = std::move(response.refresh_token),
                         .expires_at = token_expires_at(response.expires_in, now),
                         .user_id = *subject,
                         .id_token_sub = *subject,
                         .id_token_nonce = pending.pending.nonce,
                         .email = std::nullopt};
    }();
    // The attempt is already LoginCompleting, so a failure here or in complete_session() must end
    // it; the save does the same for its own failure.
    if (!exchanged) {
        clear_completing_login(login_id, pending.generation);
        return std::unexpected(std::move(exchanged.error()));
    }
    auto completed = complete_session(std::move(*exchanged));
    if (!completed) {
        clear_completing_login(login_id, pending.generation);
        return std::unexpected(std::move(completed.error()));
    }
    return save_completed_login_if_current(login_id, pending.generation, std::move(completed->first),
                                           std::move(completed->second));
}

}  // namespace bc::plugins::auth
