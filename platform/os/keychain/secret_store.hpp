#pragma once

// Secrets kept by the desktop's credential store, one entry per (service,
// account): find, set (create or replace) and delete. On Linux the store is
// the Secret Service on the session bus (gnome-keyring, ...), spoken over
// GIO's D-Bus client; there is no plaintext fallback.
//
// Errors keep three things apart: an entry that is not there (an empty find,
// a delete that removed nothing), a store that is there but locked, and a
// store that cannot be reached or used at all. A locked collection answers a
// lookup with nothing and no error, so the store reads the locked flags
// itself before it says "not found".
//
// Threads: every call blocks the caller (a blocking pool thread, never the
// main thread) and is bounded by the store's time limit. A store may be used
// from several threads at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/failure.hpp"

namespace bc::platform::os::keychain {

// Bytes of a secret, wiped when the buffer is dropped or overwritten.
// Move-only, so no copy is left behind unwiped.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::string_view bytes);
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer();

    std::string_view view() const { return m_bytes; }
    std::size_t size() const { return m_bytes.size(); }
    // Wipes and empties.
    void clear();

private:
    std::string m_bytes;
};

// Overwrites a string's whole buffer (its capacity, not only its size)
// and empties it.
void wipe(std::string& bytes);

namespace testing {
// Sees every buffer that `wipe` overwrote, its whole capacity, right after
// the overwrite; null stops it. For tests that look for secret bytes left.
void set_wipe_observer(std::function<void(std::string_view)> observer);
}  // namespace testing

struct SecretKey {
    std::string service;
    std::string account;
    friend auto operator<=>(const SecretKey&, const SecretKey&) = default;
};

enum class SecretErrorKind {
    // The store is there but its collection or item is locked.
    Locked,
    // No store: no session bus, no Secret Service, no default collection, or
    // the time limit ran out.
    Unavailable,
    // The store answered with another error.
    Failed,
};

struct SecretError {
    SecretErrorKind kind;
    Failure failure;
    // The service itself answered (or ran out of time mid-call) and could not
    // do this: no default collection, an object gone. False when it could not
    // be reached at all (no bus, no service on it).
    bool service_reached = false;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

// "locked", "unavailable", "failed".
std::string_view kind_name(SecretErrorKind kind);

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The entry's secret, or nullopt when there is none.
    virtual SecretResult<std::optional<SecretBuffer>> find(const SecretKey& key) = 0;
    // Creates the entry or replaces its secret. `label` is what a keyring
    // manager shows the user.
    virtual SecretResult<void> set(const SecretKey& key, std::string_view label, std::string_view secret) = 0;
    // Deletes the entry; false when there was none.
    virtual SecretResult<bool> remove(const SecretKey& key) = 0;
};

struct SecretServiceOptions {
    // The D-Bus address of the session bus; empty for the environment's
    // (DBUS_SESSION_BUS_ADDRESS). Tests pass their private bus.
    std::string bus_address{};
    // Each call ends as Unavailable ("timed out after {} ms") past this.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// The Secret Service store. It keeps one bus connection and makes a new one
// when that has closed, so a bus that went away costs only the call under
// way. Errors read "Secret Service is
// unavailable: {why}", "Secret Service collection is locked", "Secret
// Service item is locked", and "Secret Service failed: {why}".
std::shared_ptr<SecretStore> make_secret_service_store(SecretServiceOptions options = {});

// An in-memory store for tests, with failures to inject per operation.
class FakeSecretStore final : public SecretStore {
public:
    enum class Op { Find, Set, Remove };

    SecretResult<std::optional<SecretBuffer>> find(const SecretKey& key) override;
    SecretResult<void> set(const SecretKey& key, std::string_view label, std::string_view secret) override;
    SecretResult<bool> remove(const SecretKey& key) override;

    // Every later call of `op` fails with this error until cleared (nullopt).
    void fail(Op op, std::optional<SecretError> error);
    // The stored secret as text, for assertions.
    std::optional<std::string> peek(const SecretKey& key) const;
    std::size_t calls(Op op) const;

private:
    mutable std::mutex m_mutex;
    std::map<SecretKey, std::string> m_entries;
    std::map<Op, SecretError> m_failures;
    std::map<Op, std::size_t> m_calls;
};

}  // namespace bc::platform::os::keychain
