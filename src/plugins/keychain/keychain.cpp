/*
 * Reads, writes and deletes secrets through one process-wide store, created on first use and
 * replaceable through set_secret_store. An operation builds its entry from the fixed service name
 * and the key, calls the store outside the slot's mutex, and turns a store error into text.
 * Writes, deletes and replacements advance a counter, which tells holders of a secret that their
 * copy may be stale.
 */
#include "plugins/keychain/keychain.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/failure.hpp"

namespace bc::plugins::keychain {

namespace os = platform::os::keychain;

namespace {

// Never destroyed, so a thread still working while static objects are torn down can lock it.
std::mutex& keychain_store_mutex() {
    static std::mutex* const mutex = new std::mutex;  // lives until exit
    return *mutex;
}

std::shared_ptr<os::SecretStore>& keychain_store_slot() {
    static auto* const slot = new std::shared_ptr<os::SecretStore>;  // lives until exit
    return *slot;
}

std::atomic<std::uint64_t> g_secrets_generation{0};

// Raised after every write, whether it succeeded or not: a failed one may
// still have changed the entry.
struct GenerationBump {
    GenerationBump() = default;
    GenerationBump(const GenerationBump&) = delete;
    GenerationBump& operator=(const GenerationBump&) = delete;
    // Runs when the caller's scope ends, after the store call has returned, so no reader sees the
    // new number before the change was attempted.
    ~GenerationBump() { g_secrets_generation.fetch_add(1, std::memory_order_acq_rel); }
};

os::SecretKey keychain_entry(std::string_view key) {
    return os::SecretKey{std::string(keychain_service), std::string(key)};
}

// A service that was reached but has no usable default collection, or that
// did not answer in time, failed the operation itself; anything else kept us
// from opening the entry at all.
bool keychain_reached_service(const os::SecretError& error) {
    // The flag matters only for Unavailable: Locked with service_reached false still counts as
    // reached.
    return error.kind != os::SecretErrorKind::Unavailable || error.service_reached;
}

std::string keychain_error_text(std::string_view prefix, const os::SecretError& error) {
    if (!keychain_reached_service(error)) {
        return fmt::format("Failed to open keychain entry: {}", error.failure.to_string());
    }
    return fmt::format("{}: {}", prefix, error.failure.to_string());
}

}  // namespace

KeychainResult<void> validate_key(std::string_view key) {
    if (key.empty()) return std::unexpected(std::string("Keychain key must not be empty"));
    if (key.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("Keychain key must not contain null characters"));
    }
    return {};
}

KeychainResult<void> validate_secret(const SecretBuffer& secret) {
    if (secret.size() == 0) return std::unexpected(std::string("Keychain secret must not be empty"));
    if (secret.size() > max_secret_bytes) {
        return std::unexpected(fmt::format("Keychain secret must not exceed {} bytes", max_secret_bytes));
    }
    return {};
}

KeychainResult<std::optional<SecretBuffer>> read_secret(std::string_view key) {
    // Only reads check the key here; store_secret and delete_secret rely on their caller.
    BC_TRY(validate_key(key));
    auto found = secret_store()->find(keychain_entry(key));
    if (!found) return std::unexpected(keychain_error_text("Failed to read keychain secret", found.error()));
    // An empty optional passes through as success: a missing entry is not an error.
    return std::move(*found);
}

KeychainResult<void> store_secret(std::string key, SecretBuffer secret) {
    const GenerationBump bump;
    auto stored = secret_store()->set(keychain_entry(key), fmt::format("Brindlecourt secret {}", key), secret.view());
    secret.clear();
    if (!stored) return std::unexpected(keychain_error_text("Failed to store keychain secret", stored.error()));
    return {};
}

KeychainResult<void> delete_secret(std::string key) {
    const GenerationBump bump;
    auto removed = secret_store()->remove(keychain_entry(key));
    if (!removed) return std::unexpected(keychain_error_text("Failed to delete keychain secret", removed.error()));
    return {};
}

std::shared_ptr<os::SecretStore> secret_store() {
    // The lock covers creating and copying the pointer. The caller's copy keeps its store alive if
    // the slot is replaced during an operation.
    std::lock_guard lock(keychain_store_mutex());
    auto& slot = keychain_store_slot();
    if (!slot) slot = os::make_secret_service_store();
    return slot;
}

void set_secret_store(std::shared_ptr<os::SecretStore> store) {
    // Declared before the lock, so destroyed after it: the number rises once the new store is in
    // place and the mutex is free. A null store makes the next secret_store call build the
    // default.
    const GenerationBump bump;
    std::lock_guard lock(keychain_store_mutex());
    keychain_store_slot() = std::move(store);
}

std::uint64_t secrets_generation() { return g_secrets_generation.load(std::memory_order_acquire); }

}  // namespace bc::plugins::keychain
