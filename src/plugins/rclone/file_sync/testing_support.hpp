#pragma once

// For tests: a signed-in user in an AuthState with the token snapshot the
// session and its cycles carry, and counts of logged lines.

#include <optional>
#include <string>

#include "plugins/auth/state.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::rclone::file_sync::testing {

inline constexpr std::int64_t now_seconds = 1'800'000'000;

inline std::optional<auth::AuthAccessTokenSnapshot> sign_in(auth::AuthState& auth, const std::string& user,
                                                            const std::string& token = "sentinel-token") {
    auth.with_inner([&](auth::AuthInner& inner) {
        auth::TokenData tokens;
        tokens.access_token = token;
        tokens.expires_at = now_seconds + 3600;
        tokens.user_id = user;
        return auth::replace_tokens_inner(
            inner, tokens, auth::AuthSession{user, "ann@example.org", auth::AuthSessionStatus::Authenticated});
    });
    auto found = auth.access_token_snapshot_for_user(user);
    if (!found || !*found) return std::nullopt;
    return **found;
}

// Records whose message is exactly `text`.
inline std::size_t logged(const log::testing::CaptureLogger& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : log.records()) n += r.message == text;
    return n;
}

}  // namespace bc::plugins::rclone::file_sync::testing
