/*
 * Checks that the fake store and the real Secret Service store behave alike, that locked and
 * unreachable stores give different errors, and that SecretBuffer leaves no secret bytes behind.
 * The shared contract takes any SecretStore, so both stores run the same steps. Tests that need a
 * daemon start a private TestKeyring and pass its bus address to the store, and skip when the
 * programs are not installed. The buffer test watches the process-wide wipe observer and must
 * unset it again.
 */
#include "platform/os/keychain/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/os/keychain/testing/keyring.hpp"

namespace bc::platform::os::keychain {
namespace {

using namespace std::chrono_literals;
using testing::TestKeyring;

const SecretKey tokens_key{"brindlecourt-test", "tokens"};
const SecretKey other_key{"brindlecourt-test", "other"};

// Folds the three outcomes of a find into one string, so a single EXPECT_EQ covers them and a
// failure prints its reason.
std::string found_text(SecretStore& store, const SecretKey& key) {
    auto found = store.find(key);
    if (!found) return "error: " + found.error().failure.to_string();
    if (!*found) return "none";
    return std::string((*found)->view());
}

// One contract, two stores: set, replace, find, delete, not found.
void run_contract(SecretStore& store) {
    // Both keys must be absent at the start; the steps below build on each other.
    EXPECT_EQ(found_text(store, tokens_key), "none");
    auto removed_nothing = store.remove(tokens_key);
    // Two levels: the result says whether the call worked, the bool inside whether an entry was
    // deleted.
    ASSERT_TRUE(removed_nothing) << removed_nothing.error().failure.to_string();
    EXPECT_FALSE(*removed_nothing);

    ASSERT_TRUE(store.set(tokens_key, "test tokens", "first"));
    // The length is given because the secret holds a zero byte: 3 + 1 + 3 = 7. Without it the
    // string would end after "bin".
    ASSERT_TRUE(store.set(other_key, "test other", std::string("bin\0ary", 7)));
    EXPECT_EQ(found_text(store, tokens_key), "first");
    ASSERT_TRUE(store.set(tokens_key, "test tokens", "second, longer"));
    EXPECT_EQ(found_text(store, tokens_key), "second, longer");
    // Replacing or removing one account must leave the other under the same service alone.
    EXPECT_EQ(found_text(store, other_key), std::string("bin\0ary", 7));

    auto removed = store.remove(tokens_key);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(found_text(store, tokens_key), "none");
    EXPECT_EQ(found_text(store, other_key), std::string("bin\0ary", 7));
    ASSERT_TRUE(store.remove(other_key));
}

TEST(SecretStore, FakeKeepsTheContract) {
    FakeSecretStore store;
    run_contract(store);
}

TEST(SecretStore, GnomeKeyringKeepsTheContract) {
    if (!TestKeyring::available()) GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
    auto keyring = TestKeyring::start();
    ASSERT_TRUE(keyring) << keyring.error().to_string();
    auto store = make_secret_service_store({.bus_address = (*keyring)->bus_address()});
    run_contract(*store);
}

TEST(SecretStore, ALockedCollectionIsLockedNotNotFound) {
    if (!TestKeyring::available()) GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
    auto keyring = TestKeyring::start("right password");
    ASSERT_TRUE(keyring) << keyring.error().to_string();
    auto store = make_secret_service_store({.bus_address = (*keyring)->bus_address()});
    ASSERT_TRUE(store->set(tokens_key, "test tokens", "kept"));

    ASSERT_TRUE((*keyring)->restart("wrong password"));
    struct Case {
        const char* op;
        SecretResult<void> outcome;
    };
    // Drops the value and keeps the error, so that find, set and remove, with their different
    // result types, fit one table.
    auto as_void = [](auto result) -> SecretResult<void> {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    // All four calls run here, while the collection is locked; the loop only looks at their
    // outcomes. "find missing" asks for a key that was never stored, which must still read as
    // locked and not as absent.
    const Case cases[] = {
        {"find", as_void(store->find(tokens_key))},
        {"find missing", as_void(store->find(other_key))},
        {"set", store->set(other_key, "test other", "x")},
        {"remove", as_void(store->remove(tokens_key))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error().kind, SecretErrorKind::Locked);
    }

    // The same store object finds the entry again after two daemon restarts, which also shows that
    // the refused remove deleted nothing.
    ASSERT_TRUE((*keyring)->restart("right password"));
    EXPECT_EQ(found_text(*store, tokens_key), "kept");
}

TEST(SecretStore, NoBusIsUnavailableAtOnce) {
    struct Case {
        const char* name;
        std::string address;
        std::string text;
    };
    const Case cases[] = {
        {"missing socket", "unix:path=/tmp/bc-no-such-bus-socket",
         "Secret Service is unavailable: Could not connect: No such file or directory"},
        {"bogus address", "bogus:",
         "Secret Service is unavailable: Unknown or unsupported transport “bogus” for "
         "address “bogus:”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = make_secret_service_store({.bus_address = c.address, .timeout = 1s});
        auto found = store->find(tokens_key);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, SecretErrorKind::Unavailable);
        // The whole text is compared, so a change of wording fails here even when the kind stays
        // right.
        EXPECT_EQ(found.error().failure.to_string(), c.text);
        EXPECT_FALSE(found.error().service_reached);
        auto stored = store->set(tokens_key, "l", "x");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().kind, SecretErrorKind::Unavailable);
        auto removed = store->remove(tokens_key);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, SecretErrorKind::Unavailable);
    }
}

TEST(SecretStore, FakeInjectsFailuresPerOperation) {
    FakeSecretStore store;
    ASSERT_TRUE(store.set(tokens_key, "l", "kept"));
    store.fail(FakeSecretStore::Op::Find,
               SecretError{SecretErrorKind::Locked, Failure("Secret Service collection is locked")});
    auto found = store.find(tokens_key);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, SecretErrorKind::Locked);
    EXPECT_EQ(store.peek(tokens_key), "kept");
    store.fail(FakeSecretStore::Op::Find, std::nullopt);
    EXPECT_EQ(found_text(store, tokens_key), "kept");
    // One find failed by injection and one succeeded through found_text: failed calls count too,
    // and peek does not.
    EXPECT_EQ(store.calls(FakeSecretStore::Op::Find), 2u);
}

TEST(SecretBuffer, MovedFromAndReplacedBuffersKeepNoByte) {
    std::vector<std::string> wiped;
    // The lambda holds a reference to wiped, so the observer has to be unset before this function
    // returns.
    testing::set_wipe_observer([&](std::string_view bytes) { wiped.emplace_back(bytes); });
    {
        SecretBuffer a("short-secret");  // inside the string itself
        SecretBuffer b(std::move(a));
        SecretBuffer c;
        c = std::move(b);
        SecretBuffer d(std::string(100, 'k'));
        // The 100-byte secret is too long to sit inside the string, so this covers a replaced heap
        // buffer.
        d = SecretBuffer("x");
    }
    testing::set_wipe_observer(nullptr);
    // Guards the loop below, which would pass on an empty list. The block makes ten wipes: one for
    // the move into b, two each for the assignments to c and d, one for the temporary's end, and
    // four as d, c, b and a are destroyed.
    ASSERT_GE(wiped.size(), 6u);
    for (const auto& bytes : wiped) EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
}

TEST(SecretBuffer, MovesLeaveNothingBehind) {
    SecretBuffer a("secret");
    SecretBuffer b(std::move(a));
    EXPECT_EQ(a.size(), 0u);  // NOLINT: the moved-from buffer is wiped and empty by contract
    EXPECT_EQ(b.view(), "secret");
    SecretBuffer c;
    c = std::move(b);
    EXPECT_EQ(c.view(), "secret");
    c.clear();
    EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace bc::platform::os::keychain
