/*
 * Keeps saved passwords in memory and in one AES-256-GCM sealed file, whose key lives in the
 * Secret Service. Opening reads the file, finds or creates the key, unseals the entries and then
 * loads a second sealed file with the sites never to offer. Each change is made under the store's
 * mutex, seals the whole list again and reaches the in-memory entries only after the write
 * succeeded; observers are called after the mutex is released. The entries' plain layout is kept
 * beside the list and must match it byte for byte. The process-wide store is opened on a
 * background thread, and callers wait for it up to a shared deadline.
 */
#include "platform/cef/passwords/sealed_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>

#include "platform/cef/engine.hpp"
#include "runtime/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"

namespace bc::platform::cef::passwords {

namespace keychain = os::keychain;

namespace {

constexpr std::string_view magic = "BCPW";
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
// Bytes 0-3 are the magic, 4 the version, 5-16 the nonce, and the ciphertext starts at 17. The tag
// is the last 16 bytes, so a store without entries, which still seals its 4-byte count, takes 17 +
// 4 + 16 = 37 bytes.
constexpr std::size_t header_bytes = 4 + 1 + nonce_bytes;
constexpr std::size_t key_bytes = 32;
// The largest file a full store can make, with room to spare.
constexpr std::size_t max_file_bytes = 64u << 20;

// Built on first use; initialization of a function's static is thread-safe.
const keychain::SecretKey& store_key() {
    static const keychain::SecretKey key{std::string(key_service), std::string(key_account)};
    return key;
}

// Reads little-endian and steps past the number: 2C 01 00 00 gives 44 + 256 = 300. The cast to
// unsigned char keeps bytes above 0x7F from being sign-extended into the higher bits. With fewer
// than four bytes left nothing is consumed.
bool get_u32(std::string_view& in, std::uint32_t& value) {
    if (in.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// The length is checked against what is left before anything is copied, so a damaged length cannot
// cause a huge allocation. On failure the length may already be consumed, so the caller has to
// give up on the input.
bool get_field(std::string_view& in, std::string& field) {
    std::uint32_t size = 0;
    if (!get_u32(in, size) || in.size() < size) return false;
    field.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

// Frees the context on every return path. `ctx` is null when allocation fails, so users test it
// first; freeing null does nothing.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// These five bytes both open the file and go into the GCM tag as authenticated data. A changed
// version byte therefore makes unsealing fail even though it is not encrypted.
std::string additional_data() {
    std::string aad(magic);
    aad.push_back(static_cast<char>(file_version));
    return aad;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0xF]);
    }
    return hex;
}

// The inverse of hex_of, which writes lower case only; upper-case digits are refused. Each digit
// shifts the byte left by four and fills the low half: "a7" gives 10, then 10 * 16 + 7 = 167.
std::optional<keychain::SecretBuffer> key_from_hex(std::string_view hex) {
    if (hex.size() != key_bytes * 2) return std::nullopt;
    std::string bytes(key_bytes, '\0');
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        int v = 0;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            // The digits before the bad one have already been decoded, so part of a key may be in
            // the buffer.
            keychain::wipe(bytes);
            return std::nullopt;
        }
        bytes[i / 2] = static_cast<char>((static_cast<unsigned char>(bytes[i / 2]) << 4) | v);
    }
    keychain::SecretBuffer key(bytes);
    keychain::wipe(bytes);
    return key;
}

// The whole file, bounded; nullopt when there is none.
Result<std::optional<std::string>> read_sealed_file(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the fstat
    // below then rejects it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file counts as "none". Other errors must stay errors, because
        // open_noting_keyring creates a new key when it is told there is no file.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail("cannot open {}: {}", file.string(), std::strerror(errno));
    }
    struct stat info {};
    // Asks about the opened descriptor rather than the path, so the answer holds for the very file
    // that is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("{} is not a regular file", file.string());
    }
    std::string bytes;
    char chunk[65536];
    while (true) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal has failed without reading anything and is simply
        // repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return fail("cannot read {}: {}", file.string(), std::strerror(errno));
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
        // Tested after each chunk, so memory use passes the limit by at most one 64 KiB chunk,
        // even if the file grows during the read.
        if (bytes.size() > max_file_bytes) {
            ::close(fd);
            return fail("{} is larger than a store can be", file.string());
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace

StoredEntry::~StoredEntry() { keychain::wipe(password); }

// Two entries are the same account when the web origin and the username match; the rest of the URL
// does not count. A URL with a NUL byte or without a web origin has no identity. The newline
// separates the two parts.
std::optional<std::string> identity_of(std::string_view url, std::string_view username) {
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    auto address = relaunch::url::web_origin(url);
    if (!address) return std::nullopt;
    address->push_back('\n');
    address->append(username);
    return address;
}

namespace {

// The 16 is four 4-byte length prefixes. An entry with a 20-byte URL, a 3-byte username, an 8-byte
// password and no note takes 47 bytes. This has to agree exactly with put_entry, since offset_of
// adds up these sizes to find an entry.
std::size_t entry_bytes(const StoredEntry& e) {
    return 16 + e.url.size() + e.username.size() + e.password.size() + e.note.size();
}

// Little-endian on every machine, as get_u32 reads it: 300 becomes 2C 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    out.append(bytes, 4);
}

// An entry as the sealed list lays it out: four length-prefixed fields.
void put_entry(std::string& out, const StoredEntry& e) {
    for (const std::string* field : {&e.url, &e.username, &e.password, &e.note}) {
        put_u32(out, static_cast<std::uint32_t>(field->size()));
        out.append(*field);
    }
}

void lay_out(std::string& out, const std::vector<StoredEntry>& entries) {
    // Reserving the full size first keeps the string from growing while it is filled. Each growth
    // would free a buffer with passwords in it without wiping it.
    std::size_t size = out.size();
    for (const auto& e : entries) size += entry_bytes(e);
    out.reserve(size);
    for (const auto& e : entries) put_entry(out, e);
}

std::string laid_out(const StoredEntry& e) {
    std::string out;
    out.reserve(entry_bytes(e));
    put_entry(out, e);
    return out;
}

// Seals a count and the entries laid out after it, encrypted from where
// they lie into the file's bytes.
Result<std::string> seal_laid_out(std::size_t count, std::string_view plain, std::string_view key) {
    // OpenSSL takes the key as a bare pointer and reads 32 bytes for this cipher, so a shorter key
    // would be read past its end.
    if (key.size() != key_bytes) return fail("the store key has the wrong size");
    std::string count_bytes;
    // The count is sealed as a separate piece in front, so that adding or removing an entry does
    // not shift the bytes kept in LaidOut.
    put_u32(count_bytes, static_cast<std::uint32_t>(count));
    const std::size_t plain_bytes = 4 + plain.size();
    std::string out = additional_data();
    // Not zero-filled first: the nonce, the ciphertext and the tag overwrite it all.
    out.resize_and_overwrite(header_bytes + plain_bytes + tag_bytes, [](char*, std::size_t size) { return size; });
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 5);
    // Every seal draws a fresh nonce. Using one twice with the same key would break both the
    // secrecy and the authentication of GCM.
    if (RAND_bytes(nonce, static_cast<int>(nonce_bytes)) != 1) return fail("no random bytes for a nonce");
    CipherContext cipher;
    const auto aad = additional_data();
    int len = 0;
    auto* body = reinterpret_cast<unsigned char*>(out.data() + header_bytes);
    // The order matters: the nonce length is set before the nonce, the additional data goes in
    // before the text, and the tag exists only after the final call. GCM yields one output byte
    // per input byte, so the count fills body[0..3] and the entries start at body + 4.
    const bool ok =
        cipher.ctx && EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) == 1 &&
        EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) ==
            1 &&
        EVP_EncryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, body, &len, reinterpret_cast<const unsigned char*>(count_bytes.data()), 4) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, body + 4, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(cipher.ctx, body + plain_bytes, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes), body + plain_bytes) == 1;
    if (!ok) return fail("the store could not be sealed");
    return out;
}

}  // namespace

Result<std::string> seal(const std::vector<StoredEntry>& entries, std::string_view key) {
    std::string plain;
    lay_out(plain, entries);
    auto sealed = seal_laid_out(entries.size(), plain, key);
    // Wiped whether or not sealing succeeded.
    keychain::wipe(plain);
    return sealed;
}

// Checks the plain header before decrypting, so that a foreign file, an unknown version and a
// truncated file each get their own message. A wrong key and damaged contents cannot be told
// apart, because both fail the tag.
Result<std::vector<StoredEntry>> unseal(std::string_view sealed, std::string_view key) {
    if (key.size() != key_bytes) return fail("the store key has the wrong size");
    if (sealed.size() < 4 || sealed.substr(0, 4) != magic) {
        // An empty file or one holding just "BC" could be the start of a store and is called
        // truncated; one holding "XY" could not.
        if (sealed.size() < 4 && magic.starts_with(sealed)) return fail("the file is truncated");
        return fail("the file is not a sealed password store");
    }
    if (sealed.size() < 5) return fail("the file is truncated");
    if (static_cast<std::uint8_t>(sealed[4]) != file_version) {
        return fail("the file has unknown version {}", static_cast<unsigned>(static_cast<std::uint8_t>(sealed[4])));
    }
    // At least 17 + 16 = 33 bytes are needed; otherwise the subtraction below would wrap around to
    // a huge size.
    if (sealed.size() < header_bytes + tag_bytes) return fail("the file is truncated");
    const auto body_size = sealed.size() - header_bytes - tag_bytes;
    std::string plain(body_size, '\0');
    CipherContext cipher;
    const auto aad = additional_data();
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + 5);
    const auto* body = reinterpret_cast<const unsigned char*>(sealed.data() + header_bytes);
    // Copied because the control call takes a pointer to non-const data.
    std::string tag(sealed.substr(header_bytes + body_size));
    int len = 0;
    // The tag has to be set before the final call, which is the one that checks it. Until that
    // returns 1, the bytes in `plain` are unverified and must not be used.
    const bool ok =
        cipher.ctx && EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) == 1 &&
        EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) ==
            1 &&
        EVP_DecryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                          static_cast<int>(body_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_bytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    if (!ok) {
        // Decryption writes its output before the tag is checked, so `plain` may hold real
        // passwords even on failure.
        keychain::wipe(plain);
        return fail("the file does not open with the key (damaged, truncated or another key)");
    }
    std::vector<StoredEntry> entries;
    std::string_view in(plain);
    std::uint32_t count = 0;
    // The count is bounded before the loop, so it cannot ask for more entries than a store may
    // hold.
    bool well_formed = get_u32(in, count) && count <= max_entries;
    for (std::uint32_t i = 0; well_formed && i < count; ++i) {
        StoredEntry e;
        well_formed =
            get_field(in, e.url) && get_field(in, e.username) && get_field(in, e.password) && get_field(in, e.note);
        if (well_formed) {
            // The file holds no identities; they are worked out again on each load. An entry whose
            // URL gives none is kept with an empty identity.
            e.identity = identity_of(e.url, e.username).value_or("");
            entries.push_back(std::move(e));
        }
    }
    // Bytes left over after the last entry also make the contents malformed.
    well_formed = well_formed && in.empty();
    keychain::wipe(plain);
    if (!well_formed) return fail("the file's contents are malformed");
    return entries;
}

// ---- the store

struct SealedPasswordStore::Observers {
    // Guards only the observer list and is separate from the store's mutex, so registering does
    // not wait for a file write.
    std::mutex mutex;
    // Ids only go up, so a registration can never remove a later observer, and the map lists
    // observers in the order they were added.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, RefPtr<PasswordObserver>> list;
};

namespace {

// Removes its observer when released. It holds the list weakly, so it may outlive the store and
// then does nothing.
class ObserverRegistration final : public Registration {
public:
    ObserverRegistration(std::weak_ptr<void> observers, std::function<void()> drop)
        : m_observers(std::move(observers)), m_drop(std::move(drop)) {}
    ~ObserverRegistration() override {
        if (!m_observers.expired()) m_drop();
    }

private:
    std::weak_ptr<void> m_observers;
    std::function<void()> m_drop;
};

}  // namespace

// The entries laid out as the sealed list holds them, kept beside the list
// so that a change lays out only the entry it touches. Wiped wherever its
// bytes move or go.
struct SealedPasswordStore::LaidOut {
    // Must equal what lay_out makes of m_entries whenever the store's mutex is free. Add, update
    // and remove change it before writing and undo the change if the write fails.
    std::string bytes;
    ~LaidOut() { keychain::wipe(bytes); }

    // Replaces the `length` bytes at `at` with `with`.
    void splice(std::size_t at, std::size_t length, std::string_view with) {
        const std::size_t size = bytes.size() - length + with.size();
        if (size <= bytes.capacity()) {
            bytes.replace(at, length, with);  // in place: the buffer stays
            return;
        }
        // Grows by hand because the string's own growth would free the old buffer with its
        // passwords still in it. The old bytes are wiped before the swap. Doubling keeps this
        // rare: with a capacity of 100 and 120 bytes needed, 200 are reserved.
        std::string grown;
        grown.reserve(std::max(size, bytes.capacity() * 2));
        grown.append(bytes, 0, at);
        grown.append(with);
        grown.append(bytes, at + length);
        keychain::wipe(bytes);
        bytes.swap(grown);
    }
};

SealedPasswordStore::SealedPasswordStore(std::filesystem::path file, keychain::SecretBuffer key,
                                         std::vector<StoredEntry> entries)
    : m_file(std::move(file)), m_key(std::move(key)), m_entries(std::move(entries)),
      m_laid_out(std::make_unique<LaidOut>()), m_observers(std::make_shared<Observers>()) {
    // Sets up the match between list and layout; no lock is needed, as nobody else has the store
    // yet.
    lay_out(m_laid_out->bytes, m_entries);
}

// Defined here, where LaidOut and Observers are complete types, which the unique_ptr needs to
// delete its object.
SealedPasswordStore::~SealedPasswordStore() = default;

namespace {

// Separates a keyring that cannot be used at the moment from one that answered with some other
// error. start_global_store logs the first as a warning and the second as an error.
bool sealed_keyring_absent(const keychain::SecretError& error) {
    return error.kind == keychain::SecretErrorKind::Unavailable || error.kind == keychain::SecretErrorKind::Locked;
}

}  // namespace

Result<RefPtr<SealedPasswordStore>> SealedPasswordStore::open(const OpenOptions& options) {
    SealedKeyring keyring = SealedKeyring::Reached;
    return open_noting_keyring(options, keyring);
}

// `keyring` is set only when the keyring turns out to be absent, so the caller has to start it at
// Reached.
Result<RefPtr<SealedPasswordStore>> SealedPasswordStore::open_noting_keyring(const OpenOptions& options,
                                                                             SealedKeyring& keyring) {
    if (!options.secrets) {
        keyring = SealedKeyring::Absent;
        return fail("no Secret Service");
    }
    std::error_code ec;
    std::filesystem::create_directories(options.file.parent_path(), ec);
    // A write killed midway leaves its temporary file beside the store.
    sweep_stale_temporaries(options.file.parent_path());
    // Read before the key is looked up, because whether a file exists decides what a missing key
    // means.
    auto existing = BC_TRY(read_sealed_file(options.file));
    auto found = options.secrets->find(store_key());
    if (!found) {
        if (sealed_keyring_absent(found.error())) keyring = SealedKeyring::Absent;
        return std::unexpected(std::move(found.error().failure));
    }
    keychain::SecretBuffer key;
    if (*found) {
        auto parsed = key_from_hex(found->value().view());
        if (!parsed) return fail("the store key in the Secret Service is malformed");
        key = std::move(*parsed);
    } else {
        // A new key could not open the existing file, and the next write would replace its
        // contents. Refusing leaves the file as it is in case the key comes back.
        if (existing)
            return fail("the store key is missing from the Secret Service while {} exists", options.file.string());
        std::string bytes(key_bytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(key_bytes)) != 1) {
            return fail("no random bytes for a key");
        }
        std::string hex = hex_of(bytes);
        // The key has to be in the keyring before anything is sealed with it; otherwise a file
        // could be left that nothing can open. If storing fails, the store is not opened.
        auto stored = options.secrets->set(store_key(), "Brindlecourt saved passwords", hex);
        keychain::wipe(hex);
        if (!stored) {
            keychain::wipe(bytes);
            if (sealed_keyring_absent(stored.error())) keyring = SealedKeyring::Absent;
            return std::unexpected(std::move(stored.error().failure));
        }
        key = keychain::SecretBuffer(bytes);
        keychain::wipe(bytes);
    }
    std::vector<StoredEntry> entries;
    // Without a file the store starts empty, and no file is made until the first change is
    // written.
    if (existing) {
        auto opened = BC_TRY(unseal(*existing, key.view()));
        entries = std::move(opened);
    }
    auto store = make_ref<SealedPasswordStore>(options.file, std::move(key), std::move(entries));
    // The never-offer list is no reason to refuse the store: one unreadable
    // is kept as it is, and offers are then made for every site.
    auto never = read_sealed_file(store->m_file.parent_path() / never_file_name);
    if (!never) {
        // The flag makes set_never_saved refuse new sites, since writing the list would replace
        // the file that could not be read.
        store->m_never_unreadable = true;
        log::warn(log_target, "password store: the list of sites never to offer is unreadable: {}",
                  never.error().to_string());
    } else if (*never) {
        // The list has the same format and key as the passwords, with each site in the URL field
        // of an otherwise empty entry.
        auto sites = unseal(**never, store->m_key.view());
        if (!sites) {
            store->m_never_unreadable = true;
            log::warn(log_target, "password store: the list of sites never to offer is unreadable: {}",
                      sites.error().to_string());
        } else {
            for (auto& site : *sites) {
                if (store->m_never.size() < max_never_sites) store->m_never.push_back(std::move(site.url));
            }
        }
    }
    return store;
}

namespace {

std::optional<std::string> never_site_of(std::string_view origin) {
    if (origin.size() > max_url_bytes || origin.find('\0') != std::string_view::npos) return std::nullopt;
    return relaunch::url::web_origin(origin);
}

}  // namespace

// Compares web origins, so any page of a listed site matches. An address without an origin is
// never listed, and after an unreadable list this is false until the store is opened again.
bool SealedPasswordStore::is_never_saved(std::string_view origin) {
    const auto site = never_site_of(origin);
    if (!site) return false;
    std::lock_guard lock(m_mutex);
    return std::ranges::find(m_never, *site) != m_never.end();
}

int SealedPasswordStore::set_never_saved(std::string_view origin) {
    const auto site = never_site_of(origin);
    if (!site) return kInvalidEntry;
    std::lock_guard lock(m_mutex);
    // Listing a site twice succeeds without a write. This comes before the other checks, so it
    // also holds when the list is full.
    if (std::ranges::find(m_never, *site) != m_never.end()) return kPasswordOk;
    if (m_never_unreadable) return kNoStores;
    if (m_never.size() >= max_never_sites) return kInvalidEntry;
    std::vector<StoredEntry> sites;
    sites.reserve(m_never.size() + 1);
    // The file is always replaced as a whole, so all known sites are sealed again together with
    // the new one.
    for (const auto& s : m_never) sites.emplace_back(s, "", "", "");
    sites.emplace_back(*site, "", "", "");
    auto sealed = seal(sites, m_key.view());
    if (!sealed) {
        log::error(log_target, "password store: write failed: {}", sealed.error().to_string());
        return kNoStores;
    }
    auto written = write_file_atomic(m_file.parent_path() / never_file_name, *sealed, 0600);
    if (!written) {
        log::error(log_target, "password store: write failed: {}", written.error().to_string());
        return kNoStores;
    }
    // Added to memory only once the file has it, so a failed write leaves the two in agreement.
    m_never.push_back(*site);
    return kPasswordOk;
}

// The observer stays registered for as long as the returned object lives, so a caller that drops
// the result unregisters at once.
RefPtr<Registration> SealedPasswordStore::add_observer(RefPtr<PasswordObserver> observer) {
    if (!observer) return nullptr;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_observers->mutex);
        id = m_observers->next_id++;
        m_observers->list.emplace(id, std::move(observer));
    }
    std::weak_ptr<Observers> weak = m_observers;
    return make_ref<ObserverRegistration>(m_observers, [weak, id] {
        // Taking a strong reference keeps the list alive during the erase, even if the store goes
        // away at that moment.
        if (auto observers = weak.lock()) {
            std::lock_guard lock(observers->mutex);
            observers->list.erase(id);
        }
    });
}

std::size_t SealedPasswordStore::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// Needs the store's mutex held by the caller. A plain scan from the front that returns the index,
// or -1 when the identity is not stored.
std::ptrdiff_t SealedPasswordStore::find(std::string_view identity) const {
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].identity == identity) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

namespace {

// The shared checks of add and update: 0 or the code.
int check_entry(const PasswordEntry& entry, bool needs_password) {
    // Sizes come first, so an overlong URL is refused without being parsed.
    if (entry.url().size() > max_url_bytes || entry.username().size() > max_field_bytes ||
        entry.password().size() > max_field_bytes || entry.note().size() > max_field_bytes) {
        return kInvalidEntry;
    }
    if (!identity_of(entry.url(), entry.username())) return kInvalidUrl;
    if (needs_password && entry.password().empty()) return kInvalidEntry;
    return kPasswordOk;
}

StoredEntry stored_of(const PasswordEntry& entry) {
    return {entry.url(), entry.username(), entry.password(), entry.note()};
}

}  // namespace

// Replaces the whole list at once, as the import needs, and lays out every entry afresh. The
// caller holds the mutex. Entries and layout change together and only after the write; on failure
// both stay as they were and `next` is dropped.
int SealedPasswordStore::commit(std::vector<StoredEntry> next) {
    auto laid_out = std::make_unique<LaidOut>();
    lay_out(laid_out->bytes, next);
    if (const int code = write_sealed(next.size(), laid_out->bytes); code != kPasswordOk) return code;
    m_entries = std::move(next);
    m_laid_out = std::move(laid_out);
    return kPasswordOk;
}

// Writes the file but leaves the entries and the layout alone, so each caller has to undo its own
// change on failure. `count` must be the number of entries in `laid_out`, or the file would not
// unseal.
int SealedPasswordStore::write_sealed(std::size_t count, std::string_view laid_out) {
    auto sealed = seal_laid_out(count, laid_out, m_key.view());
    if (!sealed) {
        log::error(log_target, "password store: write failed: {}", sealed.error().to_string());
        return kNoStores;
    }
    auto written = write_file_atomic(m_file, *sealed, 0600);
    if (!written) {
        log::error(log_target, "password store: write failed: {}", written.error().to_string());
        return kNoStores;
    }
    return kPasswordOk;
}

// Adds up the sizes of the entries before `index`: with entries of 47 and 30 bytes, the third
// starts at 77. This works only while m_entries and the layout agree, so it is called before
// either is changed.
std::size_t SealedPasswordStore::offset_of(std::size_t index) const {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < index; ++i) offset += entry_bytes(m_entries[i]);
    return offset;
}

void SealedPasswordStore::notify(void (PasswordObserver::*notice)(const RefPtr<PasswordEntry>&),
                                 const StoredEntry& entry) {
    std::vector<RefPtr<PasswordObserver>> observers;
    {
        std::lock_guard lock(m_observers->mutex);
        // The list is copied so that observers run without the lock and may register or unregister
        // from within the call. One removed after the copy can still get this notice.
        for (const auto& [id, o] : m_observers->list) observers.push_back(o);
    }
    if (observers.empty()) return;
    auto made = make_ref<PasswordEntry>(entry.url, entry.username, entry.password, entry.note);
    for (const auto& o : observers) ((*o).*notice)(made);
}

int SealedPasswordStore::add_password(const RefPtr<PasswordEntry>& entry) {
    if (!entry) return kInvalidEntry;
    if (const int code = check_entry(*entry, true); code != kPasswordOk) return code;
    // check_entry has already found an identity for these values, so reading it below without a
    // test is sound.
    const auto identity = identity_of(entry->url(), entry->username());
    StoredEntry added = stored_of(*entry);
    {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= max_entries || find(*identity) >= 0) return kInvalidEntry;
        // Only the new entry is laid out; a failed write takes it back.
        std::string bytes = laid_out(added);
        const std::size_t end = m_laid_out->bytes.size();
        m_laid_out->splice(end, 0, bytes);
        // The count is one higher than the list because the entry joins m_entries only after the
        // write.
        const int code = write_sealed(m_entries.size() + 1, m_laid_out->bytes);
        if (code != kPasswordOk) {
            // Cuts the new entry off again, so the layout matches the unchanged list.
            m_laid_out->splice(end, bytes.size(), {});
            keychain::wipe(bytes);
            return code;
        }
        keychain::wipe(bytes);
        m_entries.push_back(added);
    }
    notify(&PasswordObserver::on_password_added, added);
    return kPasswordOk;
}

int SealedPasswordStore::update_password(const RefPtr<PasswordEntry>& entry) {
    if (!entry) return kInvalidEntry;
    if (const int code = check_entry(*entry, true); code != kPasswordOk) return code;
    const auto identity = identity_of(entry->url(), entry->username());
    StoredEntry changed = stored_of(*entry);
    {
        std::lock_guard lock(m_mutex);
        // The entry is found by origin and username, so those cannot be changed here; the
        // password, the note and the rest of the URL can.
        const auto at = find(*identity);
        if (at < 0) return kInvalidEntry;
        auto& slot = m_entries[static_cast<std::size_t>(at)];
        const std::size_t offset = offset_of(static_cast<std::size_t>(at));
        // The old bytes are needed twice: their length says how much to replace, and their content
        // goes back if the write fails. The lengths may differ, which is why the undo replaces
        // after.size() bytes.
        std::string before = laid_out(slot);
        std::string after = laid_out(changed);
        m_laid_out->splice(offset, before.size(), after);
        const int code = write_sealed(m_entries.size(), m_laid_out->bytes);
        if (code != kPasswordOk) m_laid_out->splice(offset, after.size(), before);
        keychain::wipe(before);
        keychain::wipe(after);
        if (code != kPasswordOk) return code;
        // After the swap `changed` holds the old entry, so it is set from the slot again to give
        // the observers the new values.
        std::swap(slot, changed);
        changed = slot;
    }
    notify(&PasswordObserver::on_password_changed, changed);
    return kPasswordOk;
}

int SealedPasswordStore::remove_password(const RefPtr<PasswordEntry>& entry) {
    if (!entry) return kInvalidEntry;
    // Only the URL and the username are checked, because they alone pick the entry; a caller need
    // not know the password.
    if (entry->url().size() > max_url_bytes || entry->username().size() > max_field_bytes) return kInvalidEntry;
    const auto identity = identity_of(entry->url(), entry->username());
    if (!identity) return kInvalidUrl;
    StoredEntry removed;
    {
        std::lock_guard lock(m_mutex);
        const auto at = find(*identity);
        if (at < 0) return kInvalidEntry;
        // Only its bytes leave the laid-out list; a failed write puts them
        // back where they were.
        const auto slot = m_entries.begin() + at;
        const std::size_t offset = offset_of(static_cast<std::size_t>(at));
        std::string bytes = laid_out(*slot);
        m_laid_out->splice(offset, bytes.size(), {});
        const int code = write_sealed(m_entries.size() - 1, m_laid_out->bytes);
        // Inserting with length 0 at the same offset restores the layout, since no other entry has
        // moved in the meantime.
        if (code != kPasswordOk) m_laid_out->splice(offset, 0, bytes);
        keychain::wipe(bytes);
        if (code != kPasswordOk) return code;
        // Moved out before the erase, so the observers can still be told what was removed.
        removed = std::move(*slot);
        m_entries.erase(slot);
    }
    notify(&PasswordObserver::on_password_removed, removed);
    return kPasswordOk;
}

bool SealedPasswordStore::visit_all(RefPtr<PasswordVisitor> visitor) {
    if (!visitor) return false;
    std::vector<RefPtr<PasswordEntry>> entries;
    {
        // The visitor gets a copy of the list made under the lock, so it may call the store
        // itself, and changes made during the visit do not show. `total` stays fixed for the same
        // reason.
        std::lock_guard lock(m_mutex);
        entries.reserve(m_entries.size());
        for (const auto& e : m_entries)
            entries.push_back(make_ref<PasswordEntry>(e.url, e.username, e.password, e.note));
    }
    const int total = static_cast<int>(entries.size());
    for (int i = 0; i < total; ++i) {
        if (!visitor->visit(entries[static_cast<std::size_t>(i)], i, total)) break;
    }
    // Called also for an empty store and after the visitor stopped early.
    visitor->on_visit_done(true);
    return true;
}

// ---- the global store

namespace {

// The state of the one process-wide store; `mutex` guards the fields, and `cv` signals that `done`
// has become true.
struct Global {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    // The wait ran out first: the store stays absent for the run.
    bool expired = false;
    std::chrono::milliseconds wait{0};
    runtime::TimePoint deadline{};
    std::shared_ptr<runtime::Clock> clock;
    RefPtr<SealedPasswordStore> store;
};

Global& GLOBAL() {
    // Never deleted, so a background open that is still running at exit does not touch a destroyed
    // object.
    static auto* global = new Global();  // lives for the process
    return *global;
}

}  // namespace

void start_global_store(GlobalOptions options) {
    auto& global = GLOBAL();
    {
        std::lock_guard lock(global.mutex);
        // Only the first call has an effect; later options are ignored.
        if (global.started) return;
        global.started = true;
        global.done = false;
        global.expired = false;
        global.wait = options.wait;
        global.clock = options.clock ? options.clock : runtime::real_clock();
        // Fixed once at the start, so all callers share one waiting time. With a start at 1000 ms
        // and a wait of 500, a call at 1200 waits at most 300 ms and a call at 1600 not at all.
        global.deadline = runtime::saturating_add(global.clock->now(), options.wait);
    }
    (void)runtime::Runtime::global().spawn_blocking([open = std::move(options.open)] {
        SealedKeyring keyring = SealedKeyring::Reached;
        auto opened = SealedPasswordStore::open_noting_keyring(open, keyring);
        auto& g = GLOBAL();
        {
            std::lock_guard lock(g.mutex);
            // Set on failure and after expiry too, since waiting callers and reset_global depend
            // on it.
            g.done = true;
            // A result that comes after a caller gave up is dropped, so the store does not appear
            // midway through a run that was told there is none.
            if (!g.expired) {
                if (opened) {
                    g.store = std::move(*opened);
                } else if (keyring == SealedKeyring::Absent) {
                    log::warn(log_target,
                              "saved passwords are off for this run: their key is kept in the keyring (Secret "
                              "Service), which is not available: {}",
                              opened.error().to_string());
                } else {
                    log::error(log_target, "password store: not available: {}", opened.error().to_string());
                }
            }
        }
        g.cv.notify_all();
    });
}

// Blocks until the open finishes or the deadline passes. Null means that the store was not
// started, could not be opened or came too late.
RefPtr<PasswordManager> global_store() {
    auto& global = GLOBAL();
    std::unique_lock lock(global.mutex);
    if (!global.started) return nullptr;
    if (!global.done) {
        const auto now = global.clock->now();
        if (now < global.deadline) {
            // The predicate guards against spurious wakeups; the lock is released while waiting,
            // so the background task can deliver its result.
            global.cv.wait_for(lock, global.deadline - now, [&] { return global.done; });
        }
        // The first caller to run out of time settles the matter and logs it; later ones find
        // `expired` set and get null without a second warning.
        if (!global.done && !global.expired) {
            global.expired = true;
            log::warn(log_target,
                      "saved passwords are off for this run: the keyring (Secret Service) that keeps their key did "
                      "not answer within {} ms",
                      global.wait.count());
        }
    }
    return global.store;
}

namespace testing {

void reset_global() {
    auto& global = GLOBAL();
    std::unique_lock lock(global.mutex);
    // Waits for the background open to finish, without a deadline; otherwise its late result could
    // land in the state of the next start.
    if (global.started) global.cv.wait(lock, [&] { return global.done; });
    global.started = false;
    global.done = false;
    global.expired = false;
    global.store = nullptr;
}

}  // namespace testing

}  // namespace bc::platform::cef::passwords
