#pragma once

// The signed-in account's tokens across restarts: one Secret Service entry
// (service "brindlecourt-auth", account "tokens") holding the TokenData JSON,
// and the logout marker "auth/logged-out" under the application's data root,
// whose presence means the user logged out and any stored credentials must
// not be used. The marker is written before the entry is deleted, and its
// folder is flushed too, so a logout survives a crash between the two.
//
// Threads: every operation blocks (keychain, fsync); run them on the blocking
// pool. The store holds no lock and no cached state; callers serialise its
// operations (AuthState's store lock). Cheap to copy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/os/keychain/secret_store.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::auth {

// The token record; secret as a whole, never logged.
struct TokenData {
    std::string access_token{};
    std::optional<std::string> refresh_token{};
    // Unix seconds.
    std::int64_t expires_at = 0;
    std::optional<std::string> user_id{};
    std::optional<std::string> id_token_sub{};
    std::optional<std::string> id_token_nonce{};
    std::optional<std::string> email{};

    // True when `now` (Unix seconds) is at or past expires_at - skew; the
    // subtraction saturates.
    bool is_expired(std::int64_t skew, std::int64_t now) const;
    friend bool operator==(const TokenData&, const TokenData&) = default;
};

constexpr auto json_record(json::Tag<TokenData>) {
    using namespace bc::json;
    return record<TokenData>("TokenData", Unknown::Ignore, field("accessToken", &TokenData::access_token),
                             field("refreshToken", &TokenData::refresh_token),
                             field("expiresAt", &TokenData::expires_at), field("userId", &TokenData::user_id),
                             field("idTokenSub", &TokenData::id_token_sub),
                             field("idTokenNonce", &TokenData::id_token_nonce), field("email", &TokenData::email));
}

// Compact JSON, all seven keys in order, nulls written.
std::string encode_token_data(const TokenData& tokens);
// Keys in any order, unknown keys ignored; a repeated key and a missing
// accessToken or expiresAt are refused.
Result<TokenData> decode_token_data(std::string_view text);

inline const platform::os::keychain::SecretKey token_entry{"brindlecourt-auth", "tokens"};

class TokenStore {
public:
    // `data_root` is the application's local data folder, or the text of why
    // it could not be resolved (every marker step then fails with "failed to
    // resolve auth logout marker path: {why}").
    TokenStore(std::shared_ptr<platform::os::keychain::SecretStore> secrets,
               std::variant<std::filesystem::path, std::string> data_root);

    // The marker path, or the error text.
    const std::variant<std::filesystem::path, std::string>& logout_marker() const { return m_marker; }

    // The stored tokens, unless the marker is present (then the entry is
    // deleted and none is answered).
    Result<std::optional<TokenData>> load_active() const;
    // Stores the tokens, then lifts the marker.
    Result<void> save_active(const TokenData& tokens) const;
    // Writes the marker, then deletes the entry; one half failing is a
    // warning, both failing an error.
    Result<void> deactivate() const;
    // Deletes the entry; a missing one is success.
    Result<void> clear() const;

private:
    Result<void> write_marker() const;

    std::shared_ptr<platform::os::keychain::SecretStore> m_secrets;
    std::variant<std::filesystem::path, std::string> m_marker;
};

}  // namespace bc::plugins::auth
