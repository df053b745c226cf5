/*
 * Overwrites secret bytes in memory before their storage is freed or reused, and keeps an
 * in-memory credential store for tests. SecretBuffer sends its destructor, both moves and clear
 * through wipe, which shows the overwritten buffer to an optional process-wide observer. The fake
 * store's find, set and remove share one order under its mutex: count the call, return an injected
 * failure if there is one, and only then touch the entries.
 */
#include "platform/os/keychain/secret_store.hpp"

#include <openssl/crypto.h>

#include <atomic>

namespace bc::platform::os::keychain {

namespace {

std::mutex wipe_observer_mutex;
std::function<void(std::string_view)> wipe_observer;  // guarded by wipe_observer_mutex
std::atomic<bool> wipe_observed{false};

}  // namespace

void wipe(std::string& bytes) {
    // The whole buffer: a string moved from keeps its short-string bytes
    // behind a size of zero.
    OPENSSL_cleanse(bytes.data(), bytes.capacity());
    // The flag spares ordinary wipes the lock. Relaxed is enough because the function itself is
    // read under the mutex.
    if (wipe_observed.load(std::memory_order_relaxed)) {
        std::lock_guard lock(wipe_observer_mutex);
        // Runs with the lock held, so an observer must not call set_wipe_observer or wipe.
        if (wipe_observer) wipe_observer(std::string_view(bytes.data(), bytes.capacity()));
    }
    bytes.clear();
}

namespace testing {

void set_wipe_observer(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(wipe_observer_mutex);
    // Set before the move, which leaves observer in an unspecified state.
    wipe_observed = static_cast<bool>(observer);
    wipe_observer = std::move(observer);
}

}  // namespace testing

SecretBuffer::SecretBuffer(std::string_view bytes) : m_bytes(bytes) {}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.clear(); }

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        // The old secret goes first, as a string's move assignment may free its buffer without
        // overwriting it.
        clear();
        m_bytes = std::move(other.m_bytes);
        other.clear();
    }
    return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

void SecretBuffer::clear() { wipe(m_bytes); }

std::string_view kind_name(SecretErrorKind kind) {
    switch (kind) {
        case SecretErrorKind::Locked: return "locked";
        case SecretErrorKind::Unavailable: return "unavailable";
        case SecretErrorKind::Failed: return "failed";
    }
    return "failed";
}

SecretResult<std::optional<SecretBuffer>> FakeSecretStore::find(const SecretKey& key) {
    std::lock_guard lock(m_mutex);
    ++m_calls[Op::Find];
    if (auto failure = m_failures.find(Op::Find); failure != m_failures.end()) return std::unexpected(failure->second);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return std::optional<SecretBuffer>();
    return std::optional<SecretBuffer>(SecretBuffer(found->second));
}

SecretResult<void> FakeSecretStore::set(const SecretKey& key, std::string_view label, std::string_view secret) {
    (void)label;
    std::lock_guard lock(m_mutex);
    ++m_calls[Op::Set];
    if (auto failure = m_failures.find(Op::Set); failure != m_failures.end()) return std::unexpected(failure->second);
    auto& slot = m_entries[key];
    // Wiped before the assign: a 40-byte secret replacing a 5-byte one moves to a larger buffer,
    // and a shorter one would leave the old tail behind.
    wipe(slot);
    slot.assign(secret);
    return {};
}

SecretResult<bool> FakeSecretStore::remove(const SecretKey& key) {
    std::lock_guard lock(m_mutex);
    ++m_calls[Op::Remove];
    if (auto failure = m_failures.find(Op::Remove); failure != m_failures.end()) {
        return std::unexpected(failure->second);
    }
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return false;
    wipe(found->second);
    m_entries.erase(found);
    return true;
}

void FakeSecretStore::fail(Op op, std::optional<SecretError> error) {
    std::lock_guard lock(m_mutex);
    if (error) {
        m_failures.insert_or_assign(op, std::move(*error));
    } else {
        m_failures.erase(op);
    }
}

// Neither counted nor subject to injected failures, so a test can look at the entries while find
// is made to fail.
std::optional<std::string> FakeSecretStore::peek(const SecretKey& key) const {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return std::nullopt;
    return found->second;
}

std::size_t FakeSecretStore::calls(Op op) const {
    std::lock_guard lock(m_mutex);
    auto found = m_calls.find(op);
    return found == m_calls.end() ? 0 : found->second;
}

}  // namespace bc::platform::os::keychain
