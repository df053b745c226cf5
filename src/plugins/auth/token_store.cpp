/*
 * Keeps the sign-in tokens as one JSON entry in the system keyring, next to a "logged-out" marker
 * file that overrides it. While the marker exists, load_active returns no tokens whatever the
 * keyring holds, so a logout lasts even if the keyring refuses to delete. deactivate writes the
 * marker and clears the entry; save_active stores new tokens first and removes the marker last.
 * Changes to the marker are flushed to storage, file and folder, before they are reported as done.
 */
#include "plugins/auth/token_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "util/json.hpp"
#include "util/log.hpp"

namespace bc::plugins::auth {

namespace keychain = platform::os::keychain;

namespace {

constexpr std::string_view store_target = "brindlecourt_lib::plugins::auth::token_store";
constexpr std::string_view entry_label = "Brindlecourt sign-in";

using keychain::SecretError;

Failure from_secret(const SecretError& error) { return error.failure; }

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Flushes a folder's entries (a created or removed name) to storage.
Result<void> sync_folder(const std::filesystem::path& folder) {
    // On POSIX systems a new or removed name lives in the folder, so syncing the file alone would
    // not make it survive a power loss.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    const int rc = ::fsync(fd);
    // close may overwrite errno, so the fsync error is saved first.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return fail(errno_text(saved));
    return {};
}

}  // namespace

// The token counts as expired from expires_at - skew on: with expiry 1000 and skew 30, 969 is
// still good and 970 is not. If the subtraction overflows, the limit is pinned to the end it ran
// past: the minimum for a positive skew, so always expired, and the maximum for a negative one.
bool TokenData::is_expired(std::int64_t skew, std::int64_t now) const {
    std::int64_t limit = 0;
    if (__builtin_sub_overflow(expires_at, skew, &limit)) {
        limit = skew > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return now >= limit;
}

std::string encode_token_data(const TokenData& tokens) { return json::dump(json::write(tokens)); }

Result<TokenData> decode_token_data(std::string_view text) { return json::read_text<TokenData>(text); }

// data_root is either the folder or the text of why it could not be found. The constructor does
// not fail on the latter; the text is kept in m_marker and comes back as the error of the calls
// that need the marker.
TokenStore::TokenStore(std::shared_ptr<keychain::SecretStore> secrets,
                       std::variant<std::filesystem::path, std::string> data_root)
    : m_secrets(std::move(secrets)) {
    if (const auto* root = std::get_if<std::filesystem::path>(&data_root)) {
        m_marker = *root / "auth" / "logged-out";
    } else {
        m_marker = "failed to resolve auth logout marker path: " + std::get<std::string>(data_root);
    }
}

Result<std::optional<TokenData>> TokenStore::load_active() const {
    const auto* marker = std::get_if<std::filesystem::path>(&m_marker);
    if (marker == nullptr) return fail(std::get<std::string>(m_marker));
    std::error_code ec;
    // A missing file is not an error here and leaves ec clear. Any other failure stops the load,
    // because it is then unknown whether the user logged out.
    const bool logged_out = std::filesystem::exists(*marker, ec);
    if (ec)
        return fail(
            Failure(ec.message()).context(fmt::format("failed to read auth logout marker {}", marker->string())));
    if (logged_out) {
        // Tries again to delete what a logout may have left behind. A failure is just logged: the
        // marker stays, so the answer is still "no tokens" and the next load tries once more.
        if (auto cleared = clear(); !cleared) {
            log::warn(store_target, "[auth] logout marker blocked stale credentials, but keyring cleanup failed: {}",
                      cleared.error().to_string());
        }
        return std::optional<TokenData>();
    }
    auto found = m_secrets->find(token_entry);
    if (!found) return fail(from_secret(found.error()).context("failed to read auth tokens from keyring"));
    if (!*found) return std::optional<TokenData>();
    auto decoded = decode_token_data((*found)->view());
    if (!decoded) {
        // The reader's other texts may quote stored values, which are secret.
        const auto& code = decoded.error().code();
        // These two codes keep their message, and all others are replaced by a fixed text before
        // the error can reach a log.
        const bool names_a_key_only = code == json::missing_field_code || code == json::duplicate_field_code;
        Failure cause(names_a_key_only ? decoded.error().message() : "not a token record");
        return fail(std::move(cause).context("failed to decode auth tokens from keyring"));
    }
    return std::optional<TokenData>(std::move(*decoded));
}

// The order matters. If storing fails, the marker is untouched and goes on blocking old
// credentials. If the process dies between the two steps, the next load finds the marker and
// treats the user as signed out.
Result<void> TokenStore::save_active(const TokenData& tokens) const {
    std::string text = encode_token_data(tokens);
    auto stored = m_secrets->set(token_entry, entry_label, text);
    // Wiped before the result is looked at, so the encoded copy is cleared on success and failure
    // alike.
    keychain::wipe(text);
    if (!stored) return fail(from_secret(stored.error()).context("failed to save auth tokens to keyring"));

    const auto* marker = std::get_if<std::filesystem::path>(&m_marker);
    if (marker == nullptr) return fail(std::get<std::string>(m_marker));
    // Built before unlink, so that no formatting or allocation comes between the call and the
    // reading of errno.
    const auto context = fmt::format("failed to clear auth logout marker {}", marker->string());
    if (::unlink(marker->c_str()) != 0) {
        // No marker is the usual case when no logout came before; nothing changed in the folder,
        // so there is nothing to flush.
        if (errno == ENOENT) return {};
        return fail(Failure(errno_text(errno)).context(context));
    }
    // Without this flush a power loss could bring the marker back, and the next load would delete
    // the tokens just saved.
    if (auto synced = sync_folder(marker->parent_path()); !synced)
        return fail(std::move(synced.error()).context(context));
    return {};
}

Result<void> TokenStore::write_marker() const {
    const auto* marker = std::get_if<std::filesystem::path>(&m_marker);
    if (marker == nullptr) return fail(std::get<std::string>(m_marker));
    if (!marker->has_parent_path()) return fail("auth logout marker path has no parent");
    const auto folder = marker->parent_path();
    const auto folder_context = fmt::format("failed to create auth logout marker directory {}", folder.string());
    std::error_code ec;
    const bool created = std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Failure(ec.message()).context(folder_context));
    // A new "auth" folder is itself a name in the data root, so the root is flushed too.
    if (created) {
        if (auto synced = sync_folder(folder.parent_path()); !synced) {
            return fail(std::move(synced.error()).context(folder_context));
        }
    }
    // The file stays empty, since its existence is the whole message. Opening an existing marker
    // works as well, so a repeated logout is fine.
    const int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(Failure(errno_text(errno))
                        .context(fmt::format("failed to create auth logout marker {}", marker->string())));
    }
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    const auto sync_context = fmt::format("failed to sync auth logout marker {}", marker->string());
    if (rc != 0) return fail(Failure(errno_text(saved)).context(sync_context));
    // The file is synced first and then its folder; the marker counts as durable only after both.
    if (auto synced = sync_folder(folder); !synced) return fail(std::move(synced.error()).context(sync_context));
    return {};
}

// Both steps are tried whatever the first one gives, because either is enough: the marker blocks
// loading, and a deleted entry leaves nothing to load. So a single failure is logged as a warning,
// and the call fails only when both do. The marker goes first, so an interruption before the
// deletion still leaves the user logged out.
Result<void> TokenStore::deactivate() const {
    auto marker = write_marker();
    auto cleared = clear();
    if (!marker && !cleared) {
        return fail("failed to persist logout: marker error: {}; credential error: {}", marker.error().to_string(),
                    cleared.error().to_string());
    }
    if (!marker) {
        log::warn(store_target, "[auth] logout marker was not written, but credentials were deleted: {}",
                  marker.error().to_string());
    } else if (!cleared) {
        log::warn(store_target, "[auth] credentials were not deleted, but logout marker is durable: {}",
                  cleared.error().to_string());
    }
    return {};
}

// Leaves the marker alone, which lets load_active call it while the marker is in force.
Result<void> TokenStore::clear() const {
    auto removed = m_secrets->remove(token_entry);
    if (!removed) return fail(from_secret(removed.error()).context("failed to delete auth tokens from keyring"));
    return {};
}

}  // namespace bc::plugins::auth
