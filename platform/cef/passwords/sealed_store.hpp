#pragma once

// The saved-password store: one sealed file, "passwords.sealed" in the
// engine's data folder (mode 0600), whose key is one Secret Service item.
// There is no plaintext fallback: a store that cannot open is absent for the
// run and its file is never written, renamed or removed.
//
// File: "BCPW", a version byte, a 12-byte nonce, then the AES-256-GCM
// ciphertext and its 16-byte tag; magic and version are the additional data,
// and every write takes a fresh nonce. The plaintext is a count and, per
// entry, four length-prefixed fields (url, username, password, note), all
// little-endian 32-bit. The key is 32 random bytes kept as 64 lower-case hex
// characters under service "brindlecourt-passwords", account "store-key";
// it is made only when neither key nor file exists.
//
// Our rules (the engine interface leaves them open):
// - identity is the URL's web origin plus the username; an entry keeps its
//   URL as given; the visit order is the order of first addition;
// - 2 for a URL that does not parse or is not http(s);
// - 1 for an empty password (add, update), an add of an existing identity,
//   an update or remove of a missing one, a URL over 2,048 bytes, another
//   field over 1,024 bytes, or an add to a store of 10,000 entries;
// - 3 when the sealed file could not be written: memory stays unchanged.
// Each change is durable (write_file_atomic) before it answers 0; the
// observers hear of it after that: added, changed (the new entry), removed
// (the entry as it was stored).
//
// Secrets (key, plaintext, passwords) are wiped when released and reach no
// log line or Failure.
//
// Threads: the PasswordManager calls on the engine's UI thread (the writes
// are synchronous, as the interface's codes require). Opening blocks (a
// blocking pool thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/objects.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "runtime/clock.hpp"
#include "util/failure.hpp"

namespace bc::platform::cef::passwords {

inline constexpr std::string_view log_target = "brindlecourt_lib::platform::cef::passwords";
inline constexpr std::string_view key_service = "brindlecourt-passwords";
inline constexpr std::string_view key_account = "store-key";
inline constexpr std::string_view file_name = "passwords.sealed";
// Beside it, sealed the same way: the sites never to offer keeping a login
// for, each as an entry whose URL is the site's origin and whose other
// fields are empty.
inline constexpr std::string_view never_file_name = "passwords-never.sealed";
inline constexpr std::size_t max_never_sites = 1000;
inline constexpr std::uint8_t file_version = 1;

inline constexpr std::size_t max_entries = 10000;
inline constexpr std::size_t max_url_bytes = 2048;
inline constexpr std::size_t max_field_bytes = 1024;

inline constexpr int kInvalidEntry = 1;
inline constexpr int kInvalidUrl = 2;
inline constexpr int kNoStores = 3;

// The identity of a URL and username: "origin\nusername"; nothing for a URL
// that does not parse or is not http(s).
std::optional<std::string> identity_of(std::string_view url, std::string_view username);

// One saved login; the password is wiped when the entry goes.
struct StoredEntry {
    std::string url;
    std::string username;
    std::string password;
    std::string note;
    // identity_of(url, username), kept so lookups do not parse every URL.
    std::string identity;

    StoredEntry() = default;
    StoredEntry(std::string u, std::string n, std::string p, std::string t)
        : url(std::move(u)), username(std::move(n)), password(std::move(p)), note(std::move(t)),
          identity(identity_of(url, username).value_or("")) {}
    StoredEntry(const StoredEntry&) = default;
    StoredEntry(StoredEntry&&) noexcept = default;
    StoredEntry& operator=(const StoredEntry&) = default;
    StoredEntry& operator=(StoredEntry&&) noexcept = default;
    ~StoredEntry();
};

// The sealed form of `entries` under the 32-byte `key`.
Result<std::string> seal(const std::vector<StoredEntry>& entries, std::string_view key);
// The entries of a sealed file; failures name the reason, never a byte of it.
Result<std::vector<StoredEntry>> unseal(std::string_view sealed, std::string_view key);

// Whether opening reached the keyring. Absent: no bus, no Secret Service, a
// locked collection or no answer in time, a desktop the store is built for
// (it is then off for the run); any other failure is the store's own.
enum class SealedKeyring { Reached, Absent };

struct OpenOptions {
    std::filesystem::path file;
    std::shared_ptr<os::keychain::SecretStore> secrets;
};

class SealedPasswordStore final : public PasswordManager {
public:
    // Opens (or starts) the store at options.file. Blocking.
    static Result<RefPtr<SealedPasswordStore>> open(const OpenOptions& options);
    // The same, noting in `keyring` whether a failure came from the keyring
    // being absent or locked rather than from the store itself.
    static Result<RefPtr<SealedPasswordStore>> open_noting_keyring(const OpenOptions& options, SealedKeyring& keyring);

    RefPtr<Registration> add_observer(RefPtr<PasswordObserver> observer) override;
    int add_password(const RefPtr<PasswordEntry>& entry) override;
    int update_password(const RefPtr<PasswordEntry>& entry) override;
    int remove_password(const RefPtr<PasswordEntry>& entry) override;
    bool visit_all(RefPtr<PasswordVisitor> visitor) override;
    // Imports CSV text (see sealed_import.cpp for its columns and row
    // reasons): parsed on the blocking pool, applied on the UI thread with
    // one durable write, then one notice per row written, then completion.
    // Both callbacks on the UI thread.
    bool import_csv(std::string_view csv, RefPtr<CsvImportCallback> callback) override;
    // The sites are kept as web origins (a URL's origin is taken); the list
    // is durable (write_file_atomic) before kPasswordOk, at most
    // max_never_sites. A list that could not be read at opening stays
    // untouched for the run: every set then answers kNoStores.
    bool is_never_saved(std::string_view origin) override;
    int set_never_saved(std::string_view origin) override;

    std::size_t size() const;

    SealedPasswordStore(std::filesystem::path file, os::keychain::SecretBuffer key, std::vector<StoredEntry> entries);
    ~SealedPasswordStore() override;

    // For the import's resolver: the import's end on the UI thread.
    struct ImportPlan;
    void finish_import(const std::shared_ptr<ImportPlan>& plan, ImportConflictAction action,
                       const std::vector<std::int32_t>& indices, const RefPtr<CsvImportCallback>& callback);

private:
    struct Observers;
    struct LaidOut;

    void apply_import(std::shared_ptr<ImportPlan> plan, RefPtr<CsvImportCallback> callback);

    // Seals `next` and writes it; on success it becomes the list.
    int commit(std::vector<StoredEntry> next);
    // Seals `count` entries laid out and writes them: 0 or kNoStores (logged).
    int write_sealed(std::size_t count, std::string_view laid_out);
    // Where the entry at `index` starts in the laid-out list.
    std::size_t offset_of(std::size_t index) const;
    void notify(void (PasswordObserver::*notice)(const RefPtr<PasswordEntry>&), const StoredEntry& entry);
    std::ptrdiff_t find(std::string_view identity) const;

    std::filesystem::path m_file;
    os::keychain::SecretBuffer m_key;
    mutable std::mutex m_mutex;  // guards m_entries (the visits read copies)
    std::vector<StoredEntry> m_entries;
    std::unique_ptr<LaidOut> m_laid_out;  // m_entries as the file lays them out; guarded by m_mutex
    std::shared_ptr<Observers> m_observers;
    // Guarded by m_mutex.
    std::vector<std::string> m_never;
    bool m_never_unreadable = false;
};

// ---- the process's one store

struct GlobalOptions {
    OpenOptions open;
    // How long global_store() waits, counted from start_global_store.
    std::chrono::milliseconds wait{2000};
    std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
};

// Starts opening on the blocking pool; a second call does nothing. Any thread.
void start_global_store(GlobalOptions options);
// The store once open; null when it is absent for the run (not started, failed,
// or not open by the wait's end). Waits until then. Any thread.
RefPtr<PasswordManager> global_store();

namespace testing {
// Forgets the global store (waiting for an opening under way).
void reset_global();
}  // namespace testing

}  // namespace bc::platform::cef::passwords
