/*
 * Exercises the token record's JSON form and expiry arithmetic, the parsing of the owner's UUID,
 * and the store's rules for the keychain entry and the logout marker. Rule tables are walked in a
 * loop, with a trace naming the failing row. Store tests share a fake keychain with the store
 * under test, so they can read the entry directly and inject failures, and each root folder is a
 * fresh temporary one. The last test repeats save and load against a real keyring that is
 * restarted in between.
 */
#include "plugins/auth/token_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/auth/test_log.hpp"

namespace bc::plugins::auth {
namespace {

namespace keychain = platform::os::keychain;
using keychain::FakeSecretStore;
using keychain::SecretError;
using keychain::SecretErrorKind;

// The two ends of the range make `expires_at - skew` overflow, which is what the saturation rows
// need.
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// user_id stays empty on purpose: the round trip then covers a null field, and the offline session
// further down has to take its owner from id_token_sub.
TokenData sample_tokens() {
    return TokenData{.access_token = "at-secret",
                     .refresh_token = "rt-secret",
                     .expires_at = 1700000000,
                     .user_id = std::nullopt,
                     .id_token_sub = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44",
                     .id_token_nonce = "n-secret",
                     .email = "a@example.org"};
}

struct TempRoot {
    std::filesystem::path path;
    TempRoot() {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char folder_template[] = "/tmp/bc-auth-root-XXXXXX";
        path = mkdtemp(folder_template);
    }
    ~TempRoot() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The logger is returned by reference and keeps its lines until take() is called, so a test that
// counts lines must drain it before the step it checks.
log::testing::CaptureLogger& capture() { return testing::auth_test_log(); }

TEST(TokenData, WritesSevenKeysCompactWithNulls) {
    TokenData tokens{.access_token = "a", .expires_at = -5};
    // Compared as exact text, so a changed key order, an added space or a dropped null fails here.
    // The negative expiry shows the number is written signed.
    EXPECT_EQ(encode_token_data(tokens),
              R"({"accessToken":"a","refreshToken":null,"expiresAt":-5,"userId":null,"idTokenSub":null,)"
              R"("idTokenNonce":null,"email":null})");
    auto back = decode_token_data(encode_token_data(sample_tokens()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample_tokens());
}

TEST(TokenData, ReaderRules) {
    struct Case {
        const char* text;
        std::string outcome;
    };
    // The first row has the required keys reversed and an unknown one between braces, and still
    // reads. A repeated accessToken is refused and does not let the later value win, and 1.5 is
    // refused, not rounded to a whole second.
    const Case cases[] = {
        {R"({"expiresAt":1,"accessToken":"a","other":[1]})", "ok a 1 email:none"},
        {R"({"accessToken":"a","expiresAt":1,"email":"e"})", "ok a 1 email:e"},
        {R"({"accessToken":"a"})", "missing field `expiresAt`"},
        {R"({"expiresAt":1})", "missing field `accessToken`"},
        {R"({"accessToken":"a","expiresAt":1,"accessToken":"b"})", "duplicate field `accessToken`"},
        {R"({"accessToken":"a","expiresAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {"not json", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = decode_token_data(c.text);
        std::string outcome;
        if (read) {
            outcome =
                fmt::format("ok {} {} email:{}", read->access_token, read->expires_at, read->email.value_or("none"));
        } else {
            // For a row marked "error" just the refusal counts, since the parser's wording for
            // broken JSON is not pinned; the other rows must match the message in full.
            outcome = std::string_view(c.outcome) == "error" ? "error" : read.error().to_string();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(TokenData, IsExpiredWithSkewSaturates) {
    struct Case {
        std::int64_t expires_at;
        std::int64_t skew;
        std::int64_t now;
        bool expired;
    };
    // Expired means now >= expires_at - skew: 1030 - 30 = 1000 is reached at 1000, while 1031 - 30
    // = 1001 is not. The last three rows leave the 64-bit range. i64_min - 30 must stay at
    // i64_min, because a wrapped result would be a huge positive time and the token would look
    // fresh; i64_max + 30 must stay at i64_max, or the token would look long expired.
    const Case cases[] = {
        {1030, 30, 1000, true},   // exactly 30 s ahead
        {1031, 30, 1000, false},  // 31 s ahead
        {i64_min, 30, i64_min, true}, {i64_max, -30, i64_max - 1, false}, {i64_min + 10, 30, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.expires_at, c.skew, c.now));
        EXPECT_EQ(TokenData{.expires_at = c.expires_at}.is_expired(c.skew, c.now), c.expired);
    }
}

TEST(TokenOwner, FormsOfTheSubject) {
    struct Case {
        std::optional<std::string> sub;
        std::optional<std::string> user;
        std::string outcome;
    };
    const std::string canonical = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";
    // Upper case, braces and the urn prefix are reduced to one lower-case form. user_id is a
    // fallback for an absent subject only: the blank subject "  " is an error even though a good
    // user_id stands beside it. Surrounding space is not trimmed from a UUID, so the leading blank
    // is reported at position 1.
    const Case cases[] = {
        {canonical, std::nullopt, canonical},
        {"0B0E4C52-6A57-4B7E-9D0A-1D3F8C1E2A44", std::nullopt, canonical},
        {"{0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44}", std::nullopt, canonical},
        {"urn:uuid:0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44", std::nullopt, canonical},
        {std::nullopt, canonical, canonical},
        {"  ", canonical, "InvalidSession: Auth token owner is missing"},
        {std::nullopt, std::nullopt, "InvalidSession: Auth token owner is missing"},
        {" " + canonical, std::nullopt,
         "InvalidSession: Auth token owner must be a UUID: invalid character: "
         "expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
         "found ` ` at 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub.value_or("<none>"));
        TokenData tokens{.access_token = "a", .user_id = c.user, .id_token_sub = c.sub};
        auto owner = validated_owner_user_id(tokens);
        // Class name and message are joined into one string, so a row pins both.
        const std::string outcome =
            owner ? *owner : std::string(class_name(*owner.error().error_class)) + ": " + owner.error().to_string();
        EXPECT_EQ(outcome, c.outcome);
    }
    auto offline = offline_session_from_tokens(sample_tokens());
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, (AuthSession{canonical, "a@example.org", AuthSessionStatus::AuthOffline}));
}

// The steps build on each other: each one starts from the entry and marker the previous one left,
// so they cannot be reordered freely.
TEST(TokenStore, MarkerAndEntryRules) {
    TempRoot root;
    auto secrets = std::make_shared<FakeSecretStore>();
    TokenStore store(secrets, root.path);
    const auto marker = root.path / "auth" / "logged-out";

    // With neither entry nor marker the load succeeds and answers an empty optional. The first
    // check is on the Result, the second on the optional inside it.
    auto none = store.load_active();
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(*none);

    ASSERT_TRUE(store.save_active(sample_tokens()));  // no marker yet: fine
    EXPECT_EQ(secrets->peek(token_entry), encode_token_data(sample_tokens()));
    auto loaded = store.load_active();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample_tokens());

    // deactivate: creates "auth", then the marker; the entry goes.
    ASSERT_TRUE(store.deactivate());
    EXPECT_TRUE(std::filesystem::exists(marker));
    // The marker is an empty file; its presence alone carries the meaning.
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
    EXPECT_FALSE(secrets->peek(token_entry));
    ASSERT_TRUE(store.deactivate());  // twice: no item the second time, still fine

    // The marker blocks credentials that reappear, and deletes them.
    ASSERT_TRUE(secrets->set(token_entry, "l", encode_token_data(sample_tokens())));
    auto blocked = store.load_active();
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(*blocked);
    EXPECT_FALSE(secrets->peek(token_entry));

    // A failed keychain write leaves the marker in place.
    secrets->fail(FakeSecretStore::Op::Set,
                  SecretError{SecretErrorKind::Locked, Failure("Secret Service collection is locked")});
    // The entry is written before the marker is lifted, so a failed write must not touch the
    // marker. Otherwise a refused save would undo the earlier logout.
    auto refused = store.save_active(sample_tokens());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "failed to save auth tokens to keyring: Secret Service collection is locked");
    EXPECT_TRUE(std::filesystem::exists(marker));
    // An injected failure stays in force until it is cleared with nullopt.
    secrets->fail(FakeSecretStore::Op::Set, std::nullopt);
    ASSERT_TRUE(store.save_active(sample_tokens()));
    EXPECT_FALSE(std::filesystem::exists(marker));

    struct Stored {
        const char* text;
        const char* error;
    };
    // The errors must not repeat stored text. In the second row the token sits where a number
    // belongs, and the answer is the general "not a token record"; the third names the missing
    // field but not the token beside it.
    const Stored stored[] = {
        {"not the record", "failed to decode auth tokens from keyring: not a token record"},
        {R"({"accessToken":"a","expiresAt":"at-secret"})",
         "failed to decode auth tokens from keyring: not a token record"},
        {R"({"accessToken":"at-secret"})", "failed to decode auth tokens from keyring: missing field `expiresAt`"},
    };
    // The save above lifted the marker, so these loads get as far as decoding the entry.
    for (const auto& s : stored) {
        SCOPED_TRACE(s.text);
        ASSERT_TRUE(secrets->set(token_entry, "l", s.text));
        auto undecodable = store.load_active();
        ASSERT_FALSE(undecodable);
        EXPECT_EQ(undecodable.error().to_string(), s.error);
    }
}

// Walks through the failing halves in turn: marker only, both, then deletion only. One fake
// keychain serves the three stores, so a failure set for one store also holds for the next.
TEST(TokenStore, HalfALogoutIsAWarningBothHalvesAnError) {
    auto& logs = capture();
    TempRoot root;
    // A regular file where the "auth" folder should be: the marker cannot be
    // made, even as root.
    std::ofstream(root.path / "auth") << "x";
    auto secrets = std::make_shared<FakeSecretStore>();
    TokenStore store(secrets, root.path);
    ASSERT_TRUE(secrets->set(token_entry, "l", "t"));
    logs.take();

    ASSERT_TRUE(store.deactivate());
    EXPECT_FALSE(secrets->peek(token_entry));
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, because the rest of the line is the system's own error text.
    EXPECT_TRUE(
        lines[0].starts_with("WARN brindlecourt_lib::plugins::auth::token_store [auth] logout marker was not "
                             "written, but credentials were deleted: failed to create auth logout marker "
                             "directory " +
                             (root.path / "auth").string() + ": "))
        << lines[0];

    secrets->fail(FakeSecretStore::Op::Remove,
                  SecretError{SecretErrorKind::Unavailable, Failure("Secret Service is unavailable: gone")});
    auto both = store.deactivate();
    ASSERT_FALSE(both);
    EXPECT_TRUE(
        both.error().to_string().starts_with("failed to persist logout: marker error: failed to create auth "
                                             "logout marker directory "));
    EXPECT_TRUE(both.error().to_string().ends_with(
        "; credential error: failed to delete auth tokens from keyring: Secret Service is unavailable: gone"));

    TempRoot good;
    // A fresh root lets the marker be written, while removal from the shared fake still fails.
    TokenStore durable(secrets, good.path);
    ASSERT_TRUE(durable.deactivate());
    EXPECT_EQ(logs.take(), std::vector<std::string>{
                               "WARN brindlecourt_lib::plugins::auth::token_store [auth] credentials were not deleted, "
                               "but logout marker is durable: failed to delete auth tokens from keyring: Secret "
                               "Service is unavailable: gone"});
    ASSERT_TRUE(secrets->set(token_entry, "l", "t"));
    // The entry cannot be deleted, yet the load succeeds with no tokens: the marker decides, and
    // the failed cleanup is only logged.
    auto blocked = durable.load_active();
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(*blocked);
    EXPECT_EQ(logs.take().size(), 1u);  // the cleanup failure under the marker

    TokenStore unresolved(secrets, std::string("no data folder"));
    // Without a path the store cannot tell whether a logout marker exists, so the load fails and
    // does not go on to the entry.
    auto load = unresolved.load_active();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().to_string(), "failed to resolve auth logout marker path: no data folder");
    secrets->fail(FakeSecretStore::Op::Remove, std::nullopt);
    ASSERT_TRUE(unresolved.deactivate());
    EXPECT_EQ(logs.take(), std::vector<std::string>{
                               "WARN brindlecourt_lib::plugins::auth::token_store [auth] logout marker was not "
                               "written, but credentials were deleted: failed to resolve auth logout marker path: no "
                               "data folder"});
}

TEST(TokenStore, AgainstGnomeKeyringWithTheCollectionLocked) {
    if (!keychain::testing::TestKeyring::available()) GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
    auto keyring = keychain::testing::TestKeyring::start("pw");
    ASSERT_TRUE(keyring) << keyring.error().to_string();
    TempRoot root;
    TokenStore store(keychain::make_secret_service_store({.bus_address = (*keyring)->bus_address()}), root.path);
    ASSERT_TRUE(store.save_active(sample_tokens()));

    // The wrong password leaves the collection locked. That has to surface as an error, since an
    // empty answer would look like an account that was never signed in.
    ASSERT_TRUE((*keyring)->restart("wrong"));
    auto locked = store.load_active();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), "failed to read auth tokens from keyring: Secret Service item is locked");

    // The same store object reads the tokens again, so neither the restarts nor the refused load
    // lost them.
    ASSERT_TRUE((*keyring)->restart("pw"));
    auto loaded = store.load_active();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, sample_tokens());
}

}  // namespace
}  // namespace bc::plugins::auth
