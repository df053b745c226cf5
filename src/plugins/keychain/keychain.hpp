#pragma once

// Provider secrets (the LLM providers' API keys) in the desktop's credential
// store: one entry per key, service "brindlecourt", account = the key. The
// front end stores and deletes them (commands.hpp); only the agent reads them,
// with read_secret, and keeps one only while secrets_generation() stays.
//
// Errors are plain texts that carry the store's detail after a fixed prefix;
// no secret byte is ever part of a text or a log record. Every buffer that
// holds secret bytes is a SecretBuffer, wiped when dropped.
//
// Threads: read_secret, store_secret and delete_secret block (the store's time
// limit bounds them) and run on the runtime's blocking pool; any thread may
// call them at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/keychain/secret_store.hpp"

namespace bc::plugins::keychain {

using platform::os::keychain::SecretBuffer;

inline constexpr std::string_view keychain_service = "brindlecourt";
inline constexpr std::size_t max_secret_bytes = 2560;

template <class T>
using KeychainResult = std::expected<T, std::string>;

// "Keychain key must not be empty", then "Keychain key must not contain null
// characters".
KeychainResult<void> validate_key(std::string_view key);
// "Keychain secret must not be empty", "Keychain secret must not exceed 2560
// bytes".
KeychainResult<void> validate_secret(const SecretBuffer& secret);

// The key's secret, or nullopt when no entry holds it. A locked or missing
// default collection and a time-out are "Failed to read keychain secret: {}";
// a store that cannot be reached is "Failed to open keychain entry: {}". Does
// not take the KeychainState lock.
KeychainResult<std::optional<SecretBuffer>> read_secret(std::string_view key);
// Creates the entry or replaces its secret; the buffer is wiped on every
// path. The caller has checked the key and the length. "Failed to store
// keychain secret: {}" or "Failed to open keychain entry: {}".
KeychainResult<void> store_secret(std::string key, SecretBuffer secret);
// Deletes the entry; a key without one counts as deleted. "Failed to delete
// keychain secret: {}" or "Failed to open keychain entry: {}".
KeychainResult<void> delete_secret(std::string key);

// Raised once each store_secret, delete_secret or set_secret_store has
// ended. A secret read after this value was taken is current until it
// changes (for callers that keep a secret between uses).
std::uint64_t secrets_generation();

// The store used by the functions above: the Secret Service of the session
// bus unless replaced. Replacing is for tests and start-up only.
std::shared_ptr<platform::os::keychain::SecretStore> secret_store();
void set_secret_store(std::shared_ptr<platform::os::keychain::SecretStore> store);

}  // namespace bc::plugins::keychain
