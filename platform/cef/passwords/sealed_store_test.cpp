// The sealed password store on a real Secret Service (gnome-keyring under a
// private bus) and real files: the file format, our entry rules, restarts,
// and every way opening can fail without touching the file.

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "platform/cef/engine.hpp"
#include "platform/cef/passwords/sealed_store.hpp"
#include "platform/os/fs/testing_private_mounts.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::passwords {
namespace {

namespace keychain = os::keychain;
using keychain::testing::TestKeyring;

// Binary mode keeps the bytes as they are on disk, which the exact before-and-after comparisons
// need. A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overwrites in place, with none of the store's sealing or temporary files, so a test can plant
// damaged or ready-made bytes. The stream closes on return, so a following open sees the whole
// content.
void write_all(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The default password is not empty because add and update answer kInvalidEntry for an empty one.
// Removes go by URL and username, so their callers pass "" for it.
RefPtr<PasswordEntry> entry(std::string url, std::string username, std::string password = "pw-1",
                            std::string note = "") {
    return make_ref<PasswordEntry>(std::move(url), std::move(username), std::move(password), std::move(note));
}

std::vector<std::string> listed(PasswordManager& store) {
    struct Visitor final : PasswordVisitor {
        std::vector<std::string> rows;
        bool visit(const RefPtr<PasswordEntry>& e, int, int) override {
            rows.push_back(e->url() + " " + e->username() + " " + e->password() + " " + e->note());
            return true;
        }
    };
    auto visitor = make_ref<Visitor>();
    EXPECT_TRUE(store.visit_all(visitor));
    return visitor->rows;
}

// Records each notice as its kind, URL and password, in order of arrival. Including the password
// lets a test tell the entry as stored from the one passed to the call.
class Notices final : public PasswordObserver {
public:
    std::vector<std::string> seen;
    void on_password_added(const RefPtr<PasswordEntry>& e) override {
        seen.push_back("added " + e->url() + " " + e->password());
    }
    void on_password_changed(const RefPtr<PasswordEntry>& e) override {
        seen.push_back("changed " + e->url() + " " + e->password());
    }
    void on_password_removed(const RefPtr<PasswordEntry>& e) override {
        seen.push_back("removed " + e->url() + " " + e->password());
    }
};

// Works on seal and unseal alone, so it needs neither a keyring nor a disk and runs where the
// fixture below skips.
TEST(SealedFile, SealsWithAFreshNonceAndRefusesEveryDamage) {
    const std::string key(32, '\x07');
    std::vector<StoredEntry> entries = {{"https://a.example/", "me", "pw-secret", "n"},
                                        {"https://b.example/", "", "x", ""}};
    auto first = seal(entries, key);
    auto second = seal(entries, key);
    ASSERT_TRUE(first && second);
    // The header is five bytes, four of magic and the version at offset 4. The nonce takes the
    // next twelve, so the ciphertext starts at offset 17. The explicit length 5 states how much of
    // the literal counts.
    EXPECT_EQ(first->substr(0, 5), std::string("BCPW\x01", 5));
    // Equal entries under an equal key must still differ in their nonce, since AES-GCM loses its
    // protection when a nonce is used twice with one key.
    EXPECT_NE(first->substr(5, 12), second->substr(5, 12));
    EXPECT_EQ(first->find("pw-secret"), std::string::npos);
    auto back = unseal(*first, key);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].password, "pw-secret");
    EXPECT_EQ((*back)[1].url, "https://b.example/");

    auto flipped = *first;
    // The plaintext here is 4 + 46 + 35 = 85 bytes, so the file has 5 + 12 + 85 + 16 = 118 and the
    // flip lands on byte 59, well inside the ciphertext. Only the authentication tag can reveal
    // it.
    flipped[flipped.size() / 2] ^= 0x01;
    auto other_version = *first;
    other_version[4] = 2;
    const std::string wrong_key(32, '\x08');
    const std::string opens_not = "the file does not open with the key (damaged, truncated or another key)";
    struct Case {
        std::string name;
        std::string bytes;
        std::string key;
        std::string error;
    };
    // Each message shows how far unseal got. Twenty bytes cannot hold header, nonce and tag (5 +
    // 12 + 16 = 33), so that case counts as truncated. One byte short of the full file still can,
    // so it fails at the tag, with the same message as a wrong key. Bad magic and version are
    // named on their own, before any decryption.
    const std::vector<Case> cases = {
        {"flipped byte", flipped, key, opens_not},
        {"truncated body", first->substr(0, first->size() - 1), key, opens_not},
        {"truncated header", first->substr(0, 20), key, "the file is truncated"},
        {"magic only", "BCP", key, "the file is truncated"},
        {"unknown magic", "XXXX" + first->substr(4), key, "the file is not a sealed password store"},
        {"unknown version", other_version, key, "the file has unknown version 2"},
        {"another key", *first, wrong_key, opens_not},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = unseal(c.bytes, c.key);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().to_string(), c.error);
    }
}

class SealedStore : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp passes over the test body, but TearDown still runs, with m_keyring null.
        // TearDown must therefore not touch the keyring.
        if (!TestKeyring::available()) GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
        auto keyring = TestKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error().to_string();
        m_keyring = std::move(*keyring);
        m_dir = std::filesystem::path(m_keyring->folder()) / "User Data";
        m_file = m_dir / std::string(file_name);
        m_secrets = keychain::make_secret_service_store({m_keyring->bus_address(), std::chrono::seconds(10)});
    }
    // Runs before the members are destroyed. As the reset waits for an opening under way, no pool
    // thread is still using the keyring when it goes away. It also runs after tests that never
    // started the global store.
    void TearDown() override { testing::reset_global(); }

    Result<RefPtr<SealedPasswordStore>> open() { return SealedPasswordStore::open({m_file, m_secrets}); }
    // Opens and reports a failure without ending the test, because ASSERT macros cannot be used in
    // a function that returns a value. Callers must check for null before they use the store.
    RefPtr<SealedPasswordStore> opened() {
        auto store = open();
        EXPECT_TRUE(store) << (store ? "" : store.error().to_string());
        return store ? *store : nullptr;
    }

    // Declared first and so destroyed last: the client in m_secrets is released before the keyring
    // process it talks to.
    std::unique_ptr<TestKeyring> m_keyring;
    std::filesystem::path m_dir;
    std::filesystem::path m_file;
    std::shared_ptr<keychain::SecretStore> m_secrets;
};

TEST_F(SealedStore, ChangesAreDurableAndSurviveARestartWithTheKeyInTheKeyring) {
    auto store = opened();
    ASSERT_TRUE(store);
    EXPECT_FALSE(std::filesystem::exists(m_file));  // an empty store writes nothing yet
    // Unlike the file, the key is made at opening, since neither of them existed. It must be in
    // the keyring before the first write, or a restart could not open what that write sealed.
    auto key = m_secrets->find({std::string(key_service), std::string(key_account)});
    ASSERT_TRUE(key && *key);
    // The 32 key bytes are kept as two hex digits each, which gives 64 characters.
    EXPECT_EQ((*key)->size(), 64u);
    EXPECT_EQ(std::string((*key)->view()).find_first_not_of("0123456789abcdef"), std::string::npos);

    auto notices = make_ref<Notices>();
    // The registration is held for as long as notices are wanted and released before the store.
    auto registration = store->add_observer(notices);
    ASSERT_TRUE(registration);
    EXPECT_EQ(store->add_password(entry("https://b.example/login?x=1", "me", "pw-first", "note")), kPasswordOk);
    EXPECT_EQ(store->add_password(entry("https://a.example/", "me", "pw-second")), kPasswordOk);
    EXPECT_EQ(store->update_password(entry("https://b.example/other", "me", "pw-third")), kPasswordOk);
    EXPECT_EQ(store->add_password(entry("https://c.example/", "", "pw-fourth")), kPasswordOk);
    // Matches through origin and username although path and password differ. The notice must carry
    // the entry as it was stored, hence the URL without /x and the password pw-fourth in the
    // expected list.
    EXPECT_EQ(store->remove_password(entry("https://c.example/x", "", "")), kPasswordOk);
    EXPECT_EQ(notices->seen,
              (std::vector<std::string>{"added https://b.example/login?x=1 pw-first",
                                        "added https://a.example/ pw-second",
                                        "changed https://b.example/other pw-third",
                                        "added https://c.example/ pw-fourth", "removed https://c.example/ pw-fourth"}));
    struct stat info {};
    ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto bytes = read_all(m_file);
    // The site name is searched for along with the passwords, because URLs are part of the
    // encrypted plaintext too. The removed and the replaced password must be absent as well.
    for (const char* secret : {"pw-first", "pw-second", "pw-third", "pw-fourth", "a.example"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
    // With both references gone, the next opening has to take its list from the file and its key
    // from the keyring, as a new run would.
    registration = nullptr;
    store = nullptr;

    auto again = opened();
    ASSERT_TRUE(again);
    // First-addition order; the update kept its place and took the new URL.
    EXPECT_EQ(listed(*again),
              (std::vector<std::string>{"https://b.example/other me pw-third ", "https://a.example/ me pw-second "}));
}

TEST_F(SealedStore, OpeningRemovesWhatAWriteKilledMidwayLeftBesideTheStore) {
    {
        auto store = opened();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->add_password(entry("https://a.example/", "me", "pw")), kPasswordOk);
    }
    // The child exits at once and is reaped, which yields a process id that belonged to a real
    // process and is no longer running. The leftover's name can then carry the id of a dead
    // writer.
    const pid_t writer = ::fork();
    if (writer == 0) ::_exit(0);
    ::waitpid(writer, nullptr, 0);
    const auto leftover = m_dir / (".brindlecourt-tmp-" + std::to_string(writer) + "-0123456789abcdef");
    std::ofstream(leftover) << "half a sealed store";
    // An unrelated file in the same folder. The clean-up has to go by the temporary name and must
    // leave the engine's other data alone.
    const auto other = m_dir / "Local State";
    std::ofstream(other) << "{}";

    auto again = opened();
    ASSERT_TRUE(again);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(listed(*again), (std::vector<std::string>{"https://a.example/ me pw "}));
}

TEST_F(SealedStore, EveryRuleAnswersItsCode) {
    auto store = opened();
    ASSERT_TRUE(store);
    // The entry that the duplicate, update and missing-entry cases below are measured against.
    ASSERT_EQ(store->add_password(entry("https://a.example/", "me")), kPasswordOk);
    const std::string long_url = "https://a.example/" + std::string(2048 - 18 + 1, 'x');
    struct Case {
        std::string name;
        int (SealedPasswordStore::*op)(const RefPtr<PasswordEntry>&);
        RefPtr<PasswordEntry> entry;
        int code;
    };
    auto add = &SealedPasswordStore::add_password;
    auto update = &SealedPasswordStore::update_password;
    auto remove = &SealedPasswordStore::remove_password;
    // The cases run in this order on one store, so an accepted add is seen by the cases after it.
    // The nul case passes its length, 20, because a plain literal would end at the zero byte. In
    // the duplicate case scheme and host are lower-cased and the default port 443 drops out, which
    // leaves the identity already stored. At the limits, 18 + 2,030 gives a URL of exactly 2,048
    // bytes.
    const std::vector<Case> cases = {
        {"javascript url", add, entry("javascript:alert(1)", "me"), kInvalidUrl},
        {"no host", add, entry("http://", "me"), kInvalidUrl},
        {"not a url", add, entry("not a url", "me"), kInvalidUrl},
        {"ftp", add, entry("ftp://x", "me"), kInvalidUrl},
        {"nul", add, entry(std::string("https://a.example/\0x", 20), "me"), kInvalidUrl},
        {"empty password", add, entry("https://b.example/", "me", ""), kInvalidEntry},
        {"empty password update", update, entry("https://a.example/", "me", ""), kInvalidEntry},
        {"same identity, other path and case", add, entry("HTTPS://A.EXAMPLE:443/other", "me"), kInvalidEntry},
        {"update of a missing one", update, entry("https://a.example/", "you"), kInvalidEntry},
        {"remove of a missing one", remove, entry("https://b.example/", "me", ""), kInvalidEntry},
        {"remove of a bad url", remove, entry("ftp://x", "me", ""), kInvalidUrl},
        {"long url", add, entry(long_url, "me"), kInvalidEntry},
        {"long username", add, entry("https://b.example/", std::string(1025, 'u')), kInvalidEntry},
        {"long password", add, entry("https://b.example/", "me", std::string(1025, 'p')), kInvalidEntry},
        {"long note", add, entry("https://b.example/", "me", "pw", std::string(1025, 'n')), kInvalidEntry},
        {"fields at their limits", add,
         entry("https://b.example/" + std::string(2048 - 18, 'x'), std::string(1024, 'u'), std::string(1024, 'p'),
               std::string(1024, 'n')),
         kPasswordOk},
        {"another username on the same site", add, entry("https://a.example/", "you"), kPasswordOk},
        {"another port is another site", add, entry("https://a.example:8443/", "me"), kPasswordOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A call binds tighter than .*, so the member pointer must be joined to the store inside
        // its own parentheses first.
        EXPECT_EQ(((*store).*c.op)(c.entry), c.code);
    }
    // The first entry plus the three accepted adds: the one at the limits, the second username and
    // the second port. A refused call must not leave an entry behind.
    EXPECT_EQ(store->size(), 4u);
    // The argument is CSV text and not a path to read. Without a callback there is nobody to tell
    // of the completion, and the call answers false.
    EXPECT_EQ(store->import_csv("/tmp/x.csv", nullptr), false);
}

TEST_F(SealedStore, AFullStoreRefusesTheNextAdd) {
    // This first opening puts the key into the keyring. It has to come before the file is planted,
    // because an opening that finds a file but no key refuses to make one.
    auto store = opened();
    ASSERT_TRUE(store);
    std::vector<StoredEntry> many;
    // One site with the usernames "0" to "9999" gives 10,000 distinct identities. Adding them
    // through the store would cost a durable write each.
    for (std::size_t i = 0; i < max_entries; ++i) many.push_back({"https://a.example/", std::to_string(i), "p", ""});
    // A full file made with the store's key, then opened as the store.
    auto key = m_secrets->find({std::string(key_service), std::string(key_account)});
    ASSERT_TRUE(key && *key);
    std::string raw;
    // seal takes the raw key while the keyring holds hex, so each pair of digits becomes one byte:
    // i = 1 reads characters 2 and 3, and "ff" gives 255.
    for (std::size_t i = 0; i < 32; ++i)
        raw.push_back(static_cast<char>(std::stoi(std::string((*key)->view().substr(i * 2, 2)), nullptr, 16)));
    auto sealed = seal(many, raw);
    ASSERT_TRUE(sealed);
    std::filesystem::create_directories(m_dir);
    write_all(m_file, *sealed);
    store = opened();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), max_entries);
    EXPECT_EQ(store->add_password(entry("https://b.example/", "me")), kInvalidEntry);
    // Leaves 9,999 entries, so the add that was just refused now fits. The limit is on the present
    // count, not on the number of adds ever made.
    EXPECT_EQ(store->remove_password(entry("https://a.example/", "9999", "")), kPasswordOk);
    EXPECT_EQ(store->add_password(entry("https://b.example/", "me")), kPasswordOk);
}

TEST_F(SealedStore, SitesNeverToOfferAreSealedBesideTheStoreAndSurviveARestart) {
    const auto never_file = m_dir / std::string(never_file_name);
    {
        auto store = opened();
        ASSERT_TRUE(store);
        struct Case {
            std::string site;
            int code;
        };
        // A bad URL answers kInvalidEntry here, where add_password would answer kInvalidUrl. The
        // nul case is 17 characters and a zero byte, hence the length 18. The last URL is refused
        // although its origin has only 17 bytes, so the limit applies to the text passed in. Two
        // distinct sites remain after the table.
        const std::vector<Case> cases = {
            {"https://a.example", kPasswordOk},
            {"HTTPS://A.EXAMPLE:443/login?x", kPasswordOk},  // the same site
            {"http://127.0.0.1:8080", kPasswordOk},
            {"ftp://b.example", kInvalidEntry},
            {"not a site", kInvalidEntry},
            {std::string("https://b.example\0", 18), kInvalidEntry},
            {"https://b.example/" + std::string(2048, 'x'), kInvalidEntry},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.site);
            EXPECT_EQ(store->set_never_saved(c.site), c.code);
        }
        // The query is reduced to its origin as well, so any path on a listed site matches, while
        // another port is another site.
        EXPECT_TRUE(store->is_never_saved("https://a.example/other"));
        EXPECT_FALSE(store->is_never_saved("https://a.example:8443"));
        EXPECT_EQ(store->size(), 0u);  // no login was kept for it
    }
    struct stat info {};
    ASSERT_EQ(::stat(never_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto bytes = read_all(never_file);
    EXPECT_EQ(bytes.substr(0, 4), "BCPW");
    EXPECT_EQ(bytes.find("a.example"), std::string::npos);

    auto again = opened();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_never_saved("https://a.example"));
    EXPECT_TRUE(again->is_never_saved("http://127.0.0.1:8080/x"));
    EXPECT_FALSE(again->is_never_saved("https://c.example"));
    // Starts at 2 because two sites are kept already. The 998 added here bring the list to exactly
    // 1,000.
    for (std::size_t i = 2; i < max_never_sites; ++i) {
        ASSERT_EQ(again->set_never_saved(fmt::format("https://s{}.example", i)), kPasswordOk);
    }
    EXPECT_EQ(again->set_never_saved("https://one-too-many.example"), kInvalidEntry);
    // A site already on the list is answered before the limit matters, so repeating it succeeds
    // even when the list is full.
    EXPECT_EQ(again->set_never_saved("https://a.example"), kPasswordOk);  // kept already
    again = nullptr;

    // An unreadable list opens the store, offers everywhere and is never written over.
    write_all(never_file, "BCPW\x01 damaged");
    // The capture is emptied once before the opening, so the line count below covers the damaged
    // opening and the refused set and nothing earlier.
    auto capture = log::testing::process_capture();
    (void)capture->take();
    auto damaged = opened();
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->is_never_saved("https://a.example"));
    EXPECT_EQ(damaged->set_never_saved("https://c.example"), kNoStores);
    // The space after \x01 matters: a hex escape takes as many hex digits as follow, and without
    // the space it would swallow the "da" of "damaged".
    EXPECT_EQ(read_all(never_file), "BCPW\x01 damaged");
    const auto lines = capture->take();
    // One warning, from the opening. The refused set_never_saved adds no line of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("WARN brindlecourt_lib::platform::cef::passwords password store: the list of "
                             "sites never to offer is unreadable: "))
        << lines[0];
}

TEST_F(SealedStore, AFailedWriteAnswersThreeAndKeepsMemoryAndFile) {
    auto store = opened();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add_password(entry("https://a.example/", "me", "pw-kept")), kPasswordOk);
    // Kept in memory because the next step deletes the file together with its folder.
    const auto before = read_all(m_file);
    // The folder gives way to a file: no temporary file can be made beside the target.
    std::filesystem::remove_all(m_dir);
    write_all(m_dir, "not a folder");
    auto capture = log::testing::process_capture();
    (void)capture->take();
    EXPECT_EQ(store->add_password(entry("https://b.example/", "me")), kNoStores);
    EXPECT_EQ(store->update_password(entry("https://a.example/", "me", "pw-new")), kNoStores);
    // The new list takes effect only after a successful write, so neither the failed add nor the
    // failed update may show in a visit.
    EXPECT_EQ(listed(*store), std::vector<std::string>{"https://a.example/ me pw-kept "});
    const auto lines = capture->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("ERROR brindlecourt_lib::platform::cef::passwords password store: write failed: "))
        << lines[0];
    // The plain file must go before a folder can take its name. The saved bytes still open
    // afterwards, because the key in the keyring was never touched.
    std::filesystem::remove(m_dir);
    std::filesystem::create_directories(m_dir);
    write_all(m_file, before);
    EXPECT_EQ(listed(*opened()), std::vector<std::string>{"https://a.example/ me pw-kept "});
}

TEST_F(SealedStore, OpeningFailsForEveryBrokenStartAndLeavesTheFileAsItWas) {
    {
        auto store = opened();
        ASSERT_TRUE(store);
        ASSERT_EQ(store->add_password(entry("https://a.example/", "me", "pw-x")), kPasswordOk);
    }
    const auto good = read_all(m_file);
    auto flipped = good;
    // Offset 30 lies behind the 17 bytes of header and nonce, so the damage is in the encrypted
    // part.
    flipped[30] ^= 0x10;
    const std::string opens_not = "the file does not open with the key (damaged, truncated or another key)";
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"flipped byte", flipped, opens_not},
        {"truncated", good.substr(0, good.size() - 5), opens_not},
        {"unknown version", good.substr(0, 4) + '\x09' + good.substr(5), "the file has unknown version 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(m_file, c.bytes);
        auto store = open();
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().to_string(), c.error);
        // Compared after each failed opening: a refused file must stay byte for byte as found, so
        // that it can still be recovered.
        EXPECT_EQ(read_all(m_file), c.bytes);
    }
    // The good bytes go back first, so the failures from here on are down to the keyring or the
    // key and not to the file.
    write_all(m_file, good);

    // No bus at all.
    auto nobus = SealedPasswordStore::open(
        {m_file,
         keychain::make_secret_service_store({"unix:path=/nonexistent/brindlecourt-bus", std::chrono::seconds(2)})});
    ASSERT_FALSE(nobus);
    EXPECT_NE(nobus.error().to_string().find("Secret Service is unavailable"), std::string::npos)
        << nobus.error().to_string();
    // The collection locked.
    ASSERT_TRUE(m_keyring->restart("not-the-password"));
    // The keyring came back with a password that does not unlock it. The item still exists, and
    // that has to be told apart from a missing key.
    auto locked = open();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), "Secret Service item is locked");
    ASSERT_TRUE(m_keyring->restart("brindlecourt-test"));
    // The key deleted while the file exists: never a new key over old data.
    ASSERT_TRUE(m_secrets->remove({std::string(key_service), std::string(key_account)}));
    auto keyless = open();
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().to_string(),
              fmt::format("the store key is missing from the Secret Service while {} exists", m_file.string()));
    // The lookup itself succeeds and its result is empty: the failed opening stored no replacement
    // key. A new key could not open the existing file.
    EXPECT_FALSE(*m_secrets->find({std::string(key_service), std::string(key_account)}));
    // A malformed key.
    ASSERT_TRUE(m_secrets->set({std::string(key_service), std::string(key_account)}, "k", "XYZ"));
    // "XYZ" is neither 64 characters long nor hex, so it is refused before it is tried on the
    // file.
    auto malformed = open();
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().to_string(), "the store key in the Secret Service is malformed");
    EXPECT_EQ(read_all(m_file), good);
}

TEST_F(SealedStore, TheGlobalStoreIsAbsentForTheRunWithOneWarningWithoutAKeyring) {
    auto capture = log::testing::process_capture();
    (void)capture->take();
    // Returns without waiting, as the opening runs on the blocking pool. The calls to
    // global_store() below wait for the outcome, at most the default 2,000 ms counted from here.
    start_global_store({{m_file, keychain::make_secret_service_store(
                                     {"unix:path=/nonexistent/brindlecourt-bus", std::chrono::seconds(2)})}});
    EXPECT_FALSE(global_store());
    // Asked twice because absence holds for the run: the second call gives null again and must not
    // add a second warning to the count below.
    EXPECT_FALSE(global_store());
    // A desktop without a keyring is a set-up the store is built for: one
    // warning in plain words, no error.
    std::vector<std::string> mine;
    // The capture covers the whole process, so lines that do not mention passwords are left out.
    for (auto& line : capture->take()) {
        if (line.find("passwords") != std::string::npos) mine.push_back(line);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(
        mine[0].starts_with("WARN brindlecourt_lib::platform::cef::passwords saved passwords are off for this "
                            "run: their key is kept in the keyring (Secret Service), which is not available: "
                            "Secret Service is unavailable"))
        << mine[0];
    // Needed before each new start, since start_global_store does nothing while an earlier start
    // is remembered.
    testing::reset_global();

    // A store that is there but broken is a fault: an error line.
    write_all(m_file, "not a sealed store");
    start_global_store({{m_file, m_secrets}});
    EXPECT_FALSE(global_store());
    testing::reset_global();
    mine.clear();
    for (auto& line : capture->take()) {
        if (line.find("passwords") != std::string::npos) mine.push_back(line);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(mine[0].starts_with("ERROR brindlecourt_lib::platform::cef::passwords password store: not available: "))
        << mine[0];
    // With the file gone, the next start can begin an empty store instead of refusing what it
    // finds.
    std::filesystem::remove(m_file);

    start_global_store({{m_file, m_secrets}});
    auto store = global_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->add_password(entry("https://a.example/", "me")), kPasswordOk);
    // Later calls hand out the same object, so there is one list in memory and one writer of the
    // file.
    EXPECT_EQ(global_store(), store);
}

// The key is read once: the keyring dying mid-run leaves the store working.
// The next start has no Secret Service: absent, one warning, the file kept.
TEST_F(SealedStore, AKeyringKilledMidRunLeavesTheHeldKeyWorkingAndTheNextStartWithoutAStore) {
    start_global_store({{m_file, m_secrets}});
    auto store = global_store();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add_password(entry("https://a.example/", "me", "pw-before")), kPasswordOk);
    // From here on nothing can answer for the key, so the changes that follow must seal with the
    // copy the store holds.
    ASSERT_TRUE(m_keyring->kill_keyring());
    EXPECT_EQ(store->add_password(entry("https://b.example/", "me", "pw-after")), kPasswordOk);
    EXPECT_EQ(store->update_password(entry("https://a.example/", "me", "pw-changed")), kPasswordOk);
    EXPECT_EQ(listed(*store),
              (std::vector<std::string>{"https://a.example/ me pw-changed ", "https://b.example/ me pw-after "}));
    // The test's own reference goes first and the global one with the reset. The next start then
    // has to ask the keyring anew.
    store = nullptr;
    testing::reset_global();
    const auto kept = read_all(m_file);

    auto capture = log::testing::process_capture();
    (void)capture->take();
    start_global_store(
        {{m_file, keychain::make_secret_service_store({m_keyring->bus_address(), std::chrono::seconds(2)})}});
    EXPECT_FALSE(global_store());
    // Waits for the opening to end, so its log line is in before the lines are counted.
    testing::reset_global();
    std::vector<std::string> mine;
    for (auto& line : capture->take()) {
        if (line.find("passwords") != std::string::npos) mine.push_back(line);
    }
    ASSERT_EQ(mine.size(), 1u);
    // Only the start of the line is compared, as the reason after it depends on how the missing
    // service shows itself.
    EXPECT_TRUE(
        mine[0].starts_with("WARN brindlecourt_lib::platform::cef::passwords saved passwords are off for this "
                            "run: "))
        << mine[0];
    EXPECT_EQ(read_all(m_file), kept);
    // The file still opens with the key it was sealed with, once a keyring is back.
    ASSERT_TRUE(m_keyring->restart("brindlecourt-test"));
    auto again = opened();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u);
}

}  // namespace
}  // namespace bc::platform::cef::passwords

namespace bc::platform::cef::passwords {
namespace {

// A child adds entries and acknowledges each over a pipe; it is killed amid
// its writes. Every acknowledged add is in the file, and the file opens.
TEST(SealedStoreCrash, EveryAcknowledgedAddSurvivesAKillNine) {
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("bc-sealed-crash-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const auto file = folder / "passwords.sealed";
    // The key is handed straight to the constructor and to unseal, so this test needs no keyring.
    const std::string key(32, '\x2a');
    std::set<std::string> acknowledged;
    int next = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            std::vector<StoredEntry> entries;
            if (std::filesystem::exists(file)) {
                std::ifstream in(file, std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                auto opened = unseal(bytes.str(), key);
                // The exit codes 3, 4 and 5 tell a file that does not open, a refused add and a
                // failed pipe write apart in the parent's message. _exit is used so that the
                // forked copy runs none of the test program's own clean-up.
                if (!opened) ::_exit(3);
                entries = std::move(*opened);
            }
            auto store = make_ref<SealedPasswordStore>(file, keychain::SecretBuffer(key), std::move(entries));
            // Has no end condition: the child leaves by the parent's kill or through one of the
            // _exit calls.
            for (int i = next;; ++i) {
                const std::string user = fmt::format("user-{}", i);
                if (store->add_password(make_ref<PasswordEntry>("https://a.example/", user, "pw", "")) != kPasswordOk) {
                    ::_exit(4);
                }
                const std::string line = user + "\n";
                // Sent only after add_password answered kPasswordOk, so a name in the pipe stands
                // for an entry that must already be durable. Pipe writes this short are atomic, so
                // a kill leaves no half name.
                if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
            }
        }
        ::close(fds[1]);
        // Let it acknowledge a few, then kill it wherever it is.
        std::string got;
        char buffer[256];
        // Between two and five acknowledgements, by round: round 0 waits for 2, round 3 for 5,
        // round 4 for 2 again. This varies where in its work the child is struck.
        const int wanted = 2 + round % 4;
        while (std::count(got.begin(), got.end(), '\n') < wanted) {
            const auto n = ::read(fds[0], buffer, sizeof buffer);
            // End of file means the child ended by itself. It can be seen because the parent
            // closed its own write end above, and the check for a signal below then fails.
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "child exited " << WEXITSTATUS(status);
        // Names sent between the last read and the kill are still in the pipe and count as
        // acknowledged. The child is reaped by now, so the loop ends at end of file.
        while (true) {
            const auto n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        std::istringstream lines(got);
        for (std::string user; std::getline(lines, user);) acknowledged.insert(user);

        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto opened = unseal(bytes.str(), key);
        ASSERT_TRUE(opened) << opened.error().to_string();
        std::set<std::string> stored;
        for (const auto& e : *opened) stored.insert(e.username);
        // Checks the names of all rounds so far, not just this one. The reverse is not required:
        // an add may have reached the file just before the kill without being acknowledged.
        for (const auto& user : acknowledged) EXPECT_TRUE(stored.contains(user)) << user;
        next += 100000;  // the next child's names never meet an unacknowledged leftover
    }
    // Twenty rounds with at least two acknowledgements each. This catches a run in which the
    // children were killed before doing any work.
    EXPECT_GE(acknowledged.size(), 40u);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace bc::platform::cef::passwords

namespace bc::platform::cef::passwords {
namespace {

namespace fs_testing = os::fs::testing;

// Fills the file system under `folder` with a file named "filler".
bool fill_up(const std::filesystem::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'f');
    int err = 0;
    // A refused large write can still leave room for a smaller one, so the size is halved from
    // 65,536 down to 1 until not even one byte fits. Short writes count as progress and are
    // repeated.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) > 0) {}
        // Saved at once, because the later close may change errno. The value that remains comes
        // from the one-byte write.
        err = errno;
    }
    ::close(fd);
    return err == ENOSPC;
}

// The store's folder is a 1 MiB tmpfs, full after a first write, in a child's
// private mount namespace. Every change answers 3 and leaves the list, the
// file and the folder as they were; once there is room the next add is
// written.
TEST(SealedStoreFullDisk, EveryChangeAnswersThreeAndKeepsTheListAndTheFile) {
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("bc-sealed-full-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const auto file = folder / "passwords.sealed";
    const std::string key(32, '\x17');
    // The body below runs in a child process, so its strings are lost when it ends. The pipe
    // carries the failure text back to the parent.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const int status = fs_testing::run_with_private_mounts([&] {
        ::close(report[0]);
        if (!fs_testing::mount_tmpfs(folder.string(), "1m")) return fs_testing::mounts_refused;
        std::string failures;
        // Collects failures by name instead of using EXPECT, since a gtest failure recorded in the
        // child would not reach the parent's results.
        auto check = [&](bool ok, std::string_view what) {
            if (!ok) failures += std::string(what) + "\n";
        };
        auto capture = log::testing::process_capture();
        auto store = make_ref<SealedPasswordStore>(file, keychain::SecretBuffer(key), std::vector<StoredEntry>{});
        check(store->add_password(entry("https://a.example/", "me", "pw-a")) == kPasswordOk, "first add");
        check(store->add_password(entry("https://b.example/", "me", "pw-b")) == kPasswordOk, "second add");
        const auto before = read_all(file);
        // Filled only after two good writes, so there is a list and a file to compare with when
        // the next changes fail.
        check(fill_up(folder), "the tmpfs did not fill up");
        (void)capture->take();
        check(store->add_password(entry("https://c.example/", "me", "pw-c")) == kNoStores, "add on a full disk");
        check(store->update_password(entry("https://a.example/", "me", "pw-new")) == kNoStores, "update");
        check(store->remove_password(entry("https://a.example/", "me", "")) == kNoStores, "remove");
        check(listed(*store) == std::vector<std::string>{"https://a.example/ me pw-a ", "https://b.example/ me pw-b "},
              "the list changed");
        check(read_all(file) == before, "the file changed");
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::ranges::sort(names);
        check(names == std::vector<std::string>{"filler", "passwords.sealed"}, "a temporary file was left");
        const std::string line =
            "ERROR brindlecourt_lib::platform::cef::passwords password store: write failed: "
            "failed to write " +
            file.string() + ": write failed: No space left on device";
        // One identical line for each of the three refused changes. It names the store's file, not
        // the temporary one that ran out of room.
        check(capture->take() == std::vector<std::string>{line, line, line}, "the error lines");
        std::filesystem::remove(folder / "filler");
        check(store->add_password(entry("https://c.example/", "me", "pw-c")) == kPasswordOk, "add once there is room");
        auto reopened = unseal(read_all(file), key);
        std::vector<std::string> stored;
        // If the file does not open, the list is empty and the comparison below reports it, with
        // no crash on a missing value.
        for (const auto& e : reopened.value_or(std::vector<StoredEntry>{})) stored.push_back(e.url + " " + e.password);
        check(stored == std::vector<std::string>{"https://a.example/ pw-a", "https://b.example/ pw-b",
                                                 "https://c.example/ pw-c"},
              "the file after the freed disk");
        (void)!::write(report[1], failures.data(), failures.size());
        ::umount(folder.c_str());
        return failures.empty() ? 0 : 1;
    });
    ::close(report[1]);
    std::string failures;
    char buffer[512];
    // Reads until end of file, which comes because the child is gone and the parent has closed its
    // write end. The child wrote before this loop began, so its text has to fit into the pipe's
    // buffer.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        failures.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    std::filesystem::remove_all(folder);
    // Decided before the status is judged, because a machine that refuses the mounts says nothing
    // about the store.
    if (status == fs_testing::mounts_refused) GTEST_SKIP() << "a private mount namespace or a tmpfs is refused here";
    EXPECT_EQ(status, 0) << failures;
    EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace bc::platform::cef::passwords

namespace bc::platform::cef::passwords {
namespace {

// Each change lays out only the entry it touches: after every one of a random
// run of adds, updates (longer and shorter) and removes, the file holds
// exactly the list.
TEST(SealedStoreChanges, TheFileHoldsTheListAfterEveryChange) {
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("bc-sealed-changes-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const auto file = folder / "passwords.sealed";
    const std::string key(32, '\x5c');
    // These five go into memory through the constructor. The file first appears with the first
    // change, which must then write them as well.
    std::vector<StoredEntry> start;
    for (int i = 0; i < 5; ++i) start.emplace_back(fmt::format("https://s{}.example/", i), "u", "p", "");
    auto store = make_ref<SealedPasswordStore>(file, keychain::SecretBuffer(key), std::move(start));
    // The fixed seed makes the run repeatable: the standard defines this generator's output, so a
    // failing round fails again at the same place.
    std::mt19937 random(7);
    // The site numbers now in the store. It must change along with each add and remove, or an
    // update or remove below would name a missing entry.
    std::vector<int> present = {0, 1, 2, 3, 4};
    int next = 5;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const auto choice = random() % 3;
        const std::string note(random() % 40, 'n');
        // With fewer than two entries left an add is forced, so a remove never empties the list
        // and the remainder by present.size() never divides by zero.
        if (choice == 0 || present.size() < 2) {
            ASSERT_EQ(store->add_password(entry(fmt::format("https://s{}.example/", next), "u", "p", note)),
                      kPasswordOk);
            present.push_back(next++);
        } else {
            const auto at = random() % present.size();
            const std::string url = fmt::format("https://s{}.example/", present[at]);
            if (choice == 1) {
                // The length runs from 1 to 30, as an empty password would be refused. Going from
                // "p" and no note to 30 and 39 characters grows an entry by 68 bytes, so the
                // entries after it start that much later in the laid-out list.
                ASSERT_EQ(store->update_password(entry(url, "u", std::string(1 + random() % 30, 'q'), note)),
                          kPasswordOk);
            } else {
                ASSERT_EQ(store->remove_password(entry(url, "u", "")), kPasswordOk);
                present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        // Checked after each change and not once at the end, so a wrong offset shows in the round
        // that caused it.
        auto opened = unseal(read_all(file), key);
        ASSERT_TRUE(opened) << opened.error().to_string();
        std::vector<std::string> stored;
        for (const auto& e : *opened) stored.push_back(e.url + " " + e.username + " " + e.password + " " + e.note);
        // Compares order as well as content: an update keeps its place and an add goes to the end.
        // The rows above are built in the same form as listed() gives.
        ASSERT_EQ(stored, listed(*store));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace bc::platform::cef::passwords
