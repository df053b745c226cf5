/*
 * Checks validation, entry naming, wiping and error prefixes against a fake store, then runs the
 * same functions against a real keyring daemon and a bus that does not exist. The store is
 * process-wide, so a test that needs its own installs it through a scope object that puts the
 * default back. Reads mostly go through a helper that folds value, absence and error into one
 * string, so one comparison covers all three.
 */
#include "plugins/keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/keychain/testing/keyring.hpp"
#include "runtime/runtime.hpp"

namespace bc::plugins::keychain {
namespace {

namespace os = platform::os::keychain;

// Puts a store in place for one test and the default back afterwards.
class KeychainStoreScope {
public:
    explicit KeychainStoreScope(std::shared_ptr<os::SecretStore> store) { set_secret_store(std::move(store)); }
    KeychainStoreScope(const KeychainStoreScope&) = delete;
    KeychainStoreScope& operator=(const KeychainStoreScope&) = delete;
    // Null only empties the slot; the default store is built when a later call asks for it.
    ~KeychainStoreScope() { set_secret_store(nullptr); }
};

// A stored secret that reads "absent" or begins with "error: " could not be told apart here, so
// the tests use other values.
std::string keychain_read_text(std::string_view key) {
    auto read = read_secret(key);
    if (!read) return "error: " + read.error();
    if (!*read) return "absent";
    return std::string((*read)->view());
}

TEST(KeychainValidate, KeysAndSecretsAreCheckedInOrder) {
    EXPECT_EQ(validate_key("").error(), "Keychain key must not be empty");
    // The explicit length keeps the null: without it the string would end there and be the valid
    // key "a".
    EXPECT_EQ(validate_key(std::string("a\0b", 3)).error(), "Keychain key must not contain null characters");
    EXPECT_EQ(validate_key(std::string(1, '\0')).error(), "Keychain key must not contain null characters");
    EXPECT_TRUE(validate_key("openai"));
    EXPECT_EQ(validate_secret(SecretBuffer()).error(), "Keychain secret must not be empty");
    // Both sides of the limit: 2560 bytes is the longest secret accepted, 2561 the shortest
    // refused for its length.
    EXPECT_TRUE(validate_secret(SecretBuffer(std::string(2560, 'x'))));
    EXPECT_EQ(validate_secret(SecretBuffer(std::string(2561, 'x'))).error(),
              "Keychain secret must not exceed 2560 bytes");
    // No store is installed for this read, since read_secret refuses the key before it asks for
    // one.
    EXPECT_EQ(keychain_read_text(std::string("a\0b", 3)), "error: Keychain key must not contain null characters");
}

TEST(KeychainFake, EntriesUseTheServiceAndTheKeyAsAccount) {
    auto store = std::make_shared<os::FakeSecretStore>();
    KeychainStoreScope scope(store);
    ASSERT_TRUE(store_secret("openai", SecretBuffer("sk-1")));
    EXPECT_EQ(store->peek(os::SecretKey{"brindlecourt", "openai"}), "sk-1");
    EXPECT_EQ(keychain_read_text("openai"), "sk-1");
    ASSERT_TRUE(delete_secret("openai"));
    EXPECT_EQ(keychain_read_text("openai"), "absent");
    // The entry is already gone, and deleting it again still succeeds.
    EXPECT_TRUE(delete_secret("openai"));
}

TEST(KeychainFake, EveryPathLeavesOnlyZerosBehind) {
    // The observer runs in whichever thread wipes a buffer, so the list it fills is guarded.
    std::mutex mutex;
    std::vector<std::string> wiped;
    os::testing::set_wipe_observer([&](std::string_view bytes) {
        std::lock_guard lock(mutex);
        // Copied at once, because the view refers to memory that its buffer is about to give up.
        wiped.emplace_back(bytes);
    });
    const std::string marker = "sk-marker";  // short enough to live inside the string itself
    {
        auto store = std::make_shared<os::FakeSecretStore>();
        KeychainStoreScope scope(store);
        EXPECT_TRUE(store_secret("k", SecretBuffer(marker)));
        EXPECT_EQ(keychain_read_text("k"), marker);
        // 9 + 2560 = 2569 bytes, over the limit; this also covers a buffer far too long to fit
        // inside the string object.
        EXPECT_EQ(validate_secret(SecretBuffer(marker + std::string(2560, 'x'))).error(),
                  "Keychain secret must not exceed 2560 bytes");
        // Makes the next write fail, so that the error path of store_secret has to wipe its buffer
        // as well.
        store->fail(os::FakeSecretStore::Op::Set,
                    os::SecretError{os::SecretErrorKind::Failed, Failure("Secret Service failed: no")});
        EXPECT_FALSE(store_secret("k", SecretBuffer(marker)));
        // Work the runtime drops unrun still wipes what it holds.
        runtime::Runtime pool;
        (void)pool.shutdown();
        (void)pool.spawn_blocking([secret = SecretBuffer(marker)] { return secret.size(); });
    }
    // The block above has ended, so its store, scope and pool have already dropped their buffers
    // under observation. The observer refers to locals of this test and must be removed before an
    // assertion below can return early.
    os::testing::set_wipe_observer(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(wiped.empty());
    // Shorter buffers, such as emptied ones, pass the zero check but prove nothing about the
    // marker, so they are not counted.
    std::size_t holding_the_marker = 0;
    for (const auto& bytes : wiped) {
        EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
        if (bytes.size() >= marker.size()) ++holding_the_marker;
    }
    // The five are the two buffers given to store_secret, the one read back, the oversized one and
    // the one inside the dropped work. Further wipes, such as those of copies, are allowed.
    EXPECT_GE(holding_the_marker, 5u);
}

TEST(KeychainFake, StoreErrorsCarryTheirPrefix) {
    // Whether the service was reached decides the prefix, never the text.
    struct Case {
        os::SecretErrorKind kind;
        // Becomes service_reached of the error; it changes the prefix only when kind is
        // Unavailable.
        bool reached;
        std::string text;
        std::string read, store, remove;
    };
    // The two time-outs show the rule: "timed out after 10 ms" with the service reached blames the
    // operation, while "connect timed out" without it blames opening the entry. Locked and Failed
    // name the operation even though reached is false.
    const Case cases[] = {
        {os::SecretErrorKind::Locked, false, "Secret Service collection is locked",
         "Failed to read keychain secret: Secret Service collection is locked",
         "Failed to store keychain secret: Secret Service collection is locked",
         "Failed to delete keychain secret: Secret Service collection is locked"},
        {os::SecretErrorKind::Unavailable, true, "Secret Service is unavailable: no default collection",
         "Failed to read keychain secret: Secret Service is unavailable: no default collection",
         "Failed to store keychain secret: Secret Service is unavailable: no default collection",
         "Failed to delete keychain secret: Secret Service is unavailable: no default collection"},
        {os::SecretErrorKind::Unavailable, true, "Secret Service is unavailable: timed out after 10 ms",
         "Failed to read keychain secret: Secret Service is unavailable: timed out after 10 ms",
         "Failed to store keychain secret: Secret Service is unavailable: timed out after 10 ms",
         "Failed to delete keychain secret: Secret Service is unavailable: timed out after 10 ms"},
        {os::SecretErrorKind::Unavailable, false, "Secret Service is unavailable: Could not connect",
         "Failed to open keychain entry: Secret Service is unavailable: Could not connect",
         "Failed to open keychain entry: Secret Service is unavailable: Could not connect",
         "Failed to open keychain entry: Secret Service is unavailable: Could not connect"},
        {os::SecretErrorKind::Failed, false, "Secret Service failed: nope",
         "Failed to read keychain secret: Secret Service failed: nope",
         "Failed to store keychain secret: Secret Service failed: nope",
         "Failed to delete keychain secret: Secret Service failed: nope"},
        {os::SecretErrorKind::Unavailable, false, "Secret Service is unavailable: connect timed out",
         "Failed to open keychain entry: Secret Service is unavailable: connect timed out",
         "Failed to open keychain entry: Secret Service is unavailable: connect timed out",
         "Failed to open keychain entry: Secret Service is unavailable: connect timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new store for each case, so no armed failure carries over from the case before.
        auto store = std::make_shared<os::FakeSecretStore>();
        KeychainStoreScope scope(store);
        const os::SecretError error{c.kind, Failure(c.text), c.reached};
        // The same error is armed for all three operations, so only the prefix may differ between
        // the results.
        store->fail(os::FakeSecretStore::Op::Find, error);
        store->fail(os::FakeSecretStore::Op::Set, error);
        store->fail(os::FakeSecretStore::Op::Remove, error);
        EXPECT_EQ(keychain_read_text("k"), "error: " + c.read);
        // The secret's text appears in none of the expected errors, so an exact match also shows
        // that it did not leak into one.
        EXPECT_EQ(store_secret("k", SecretBuffer("marker-secret")).error(), c.store);
        EXPECT_EQ(delete_secret("k").error(), c.remove);
    }
}

TEST(KeychainSecretService, StoresReplacesReadsAndDeletes) {
    // This test needs programs that a machine may lack; their absence skips it instead of failing
    // it.
    if (!os::testing::TestKeyring::available()) GTEST_SKIP() << "dbus-daemon or gnome-keyring missing";
    auto keyring = os::testing::TestKeyring::start("keychain-test-password");
    ASSERT_TRUE(keyring) << keyring.error().to_string();
    KeychainStoreScope scope(os::make_secret_service_store({(*keyring)->bus_address(), std::chrono::seconds(10)}));

    // The longest secret allowed, made of bytes that are not valid UTF-8: secrets must come back
    // byte for byte, not as text.
    const std::string longest(2560, '\xff');
    ASSERT_TRUE(store_secret("provider-a", SecretBuffer(longest)));
    EXPECT_EQ(keychain_read_text("provider-a"), longest);
    // Replaces the first value under the same key. The length 13 is 6 + 1 + 6, so the null in the
    // middle belongs to the secret and must survive.
    ASSERT_TRUE(store_secret("provider-a", SecretBuffer(std::string("second\0secret", 13))));
    EXPECT_EQ(keychain_read_text("provider-a"), std::string("second\0secret", 13));
    EXPECT_EQ(keychain_read_text("never-stored"), "absent");
    EXPECT_TRUE(delete_secret("never-stored"));
    ASSERT_TRUE(delete_secret("provider-a"));
    EXPECT_EQ(keychain_read_text("provider-a"), "absent");

    // A locked collection is a failure, never "no secret".
    ASSERT_TRUE(store_secret("provider-b", SecretBuffer("kept")));
    // The entry still exists after the restart, but the wrong password leaves it locked.
    ASSERT_TRUE((*keyring)->restart("wrong-password"));
    // A read reports the lock of the item, while the write below reports that of the collection.
    EXPECT_EQ(keychain_read_text("provider-b"), "error: Failed to read keychain secret: Secret Service item is locked");
    EXPECT_EQ(store_secret("provider-b", SecretBuffer("new")).error(),
              "Failed to store keychain secret: Secret Service collection is locked");
    const auto removed = delete_secret("provider-b");
    ASSERT_FALSE(removed);
    // Only the prefix is fixed here; the detail after it may vary. Searching backwards from
    // position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(removed.error().rfind("Failed to delete keychain secret: ", 0), 0u) << removed.error();
}

TEST(KeychainSecretService, AMissingBusCannotOpenTheEntry) {
    // Nothing can listen on this path, so the connection itself fails and the service is never
    // reached, which selects the "open" prefix.
    KeychainStoreScope scope(
        os::make_secret_service_store({"unix:path=/nonexistent/brindlecourt-bus", std::chrono::seconds(5)}));
    const auto read = read_secret("k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("Failed to open keychain entry: Secret Service is unavailable: ", 0), 0u)
        << read.error();
    // A write fails with the same prefix as the read, not with "Failed to store keychain secret".
    const auto stored = store_secret("k", SecretBuffer("marker"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().rfind("Failed to open keychain entry: ", 0), 0u) << stored.error();
}

}  // namespace
}  // namespace bc::plugins::keychain
