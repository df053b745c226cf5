/*
 * Checks the connection code at three levels: the parser and parameter builders on plain strings,
 * the fetch against an in-process TLS peer, and the fetch against the Node backend peer with its
 * injected faults. reply_with supplies the body for nearly all of them, a valid reply in which one
 * field can be replaced. The fetch tests read a Retry from the outcome's error and a Disabled from
 * the captured log, because that is where each leaves its reason. The capture logger is global, so
 * it is put back after use.
 */
#include "plugins/rclone/connection.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net/http/testing/peer.hpp"
#include "plugins/rclone/testing_files.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::rclone::connection {
namespace {

using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// Replaces or adds a single string field; an empty key leaves the reply valid. The default URL has
// capitals in its host and an explicit 443, so that even the plain reply exercises normalisation.
std::string reply_with(std::string_view key, std::string_view value) {
    nlohmann::json object = {{"type", "seafile"},
                             {"url", "https://Files.Example.org:443/seafile/"},
                             {"user", "ann@example.org"},
                             {"libraryId", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                             {"libraryName", "Team"}};
    if (!key.empty()) object[std::string(key)] = value;
    return object.dump();
}

TEST(RcloneConnection, ParsesAndNormalisesAValidReply) {
    auto parsed = parse_rclone_connection(reply_with("", ""));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->url, "https://files.example.org/seafile/");
    EXPECT_EQ(parsed->user, "ann@example.org");
    EXPECT_EQ(parsed->library_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // The dump is compared as text, which works because nlohmann::json keeps object keys sorted.
    // "_root" comes first since the underscore sorts before the lower-case letters.
    EXPECT_EQ(
        parsed->fs("tok", "").dump(),
        R"({"_root":"","auth_token":"tok","library":"Team","type":"seafile","url":"https://files.example.org/seafile/","user":"ann@example.org"})");
    EXPECT_EQ(
        parsed->remote_parameters("tok").dump(),
        R"({"auth_token":"tok","library":"Team","url":"https://files.example.org/seafile/","user":"ann@example.org"})");
    EXPECT_EQ(library_fs("ctx/a"), "brindlecourt-library:ctx/a");
}

TEST(RcloneConnection, SftpParametersTakeTheHostAndPortOfTheUrlAndTheTokenAsPassword) {
    struct Case {
        std::string url;
        std::string parameters;
    };
    // The port is expected as a JSON string, not a number, and the IPv6 host without the brackets
    // it has in the URL.
    const std::vector<Case> cases = {
        {"https://127.0.0.1:40022/", R"({"host":"127.0.0.1","pass":"tok","port":"40022","user":"ann@example.org"})"},
        // The default port of https says nothing about SFTP's.
        {"https://Files.Example.org:443/seafile/",
         R"({"host":"files.example.org","pass":"tok","user":"ann@example.org"})"},
        {"https://[::1]:2222/", R"({"host":"::1","pass":"tok","port":"2222","user":"ann@example.org"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_rclone_connection(reply_with("url", c.url));
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->sftp_parameters("tok").dump(), c.parameters);
    }
}

TEST(RcloneConnection, EachRuleOfTheReplyHasItsError) {
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
    };
    // One byte over the limit, 65537 spaces. This is not valid JSON either, so the expected
    // message also shows that the size is checked before parsing.
    const std::string big(max_settings_bytes + 1, ' ');
    // Each body breaks one rule, so the message shows which check caught it. The neighbours mark
    // the borders: surrounding spaces are fine for the type but not for the ID, an ID without
    // hyphens and in capitals is accepted, unknown fields are ignored, and a URL without a path
    // passes where "/seafile" without its final slash does not.
    const std::vector<Case> cases = {
        {R"({"type":"seafile","type":"seafile","url":"https://a/","user":"u","libraryId":"67e55044-10b1-426f-9247-bb680e5fe0c8","libraryName":"n"})",
         "failed to decode rclone connection config: duplicate field `type`"},
        {reply_with("type", "Seafile"), "unsupported rclone backend type"},
        {reply_with("type", "sftp"), "unsupported rclone backend type"},
        {reply_with("type", "  seafile "), ""},
        {reply_with("user", "ann\tb"), "rclone connection user is invalid"},
        {reply_with("user", "ann\n"), "rclone connection user is invalid"},
        {reply_with("user", "ann\xc2\x85"), "rclone connection user is invalid"},
        {reply_with("user", "   "), "rclone connection user is invalid"},
        {reply_with("libraryId", " 67e55044-10b1-426f-9247-bb680e5fe0c8"),
         "rclone connection library ID is invalid: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ` ` at 1"},
        {reply_with("libraryId", "67E5504410B1426F9247BB680E5FE0C8"), ""},
        {reply_with("libraryName", ""), "rclone connection library name is invalid"},
        {reply_with("url", "https://user@files.example.org/seafile/"),
         "rclone connection URL is not a valid service URL"},
        {reply_with("url", "https://files.example.org/seafile/?"), "rclone connection URL is not a valid service URL"},
        {reply_with("url", "https://files.example.org/seafile/#"), "rclone connection URL is not a valid service URL"},
        {reply_with("url", "http://files.example.org/seafile/"), "rclone connection URL must use HTTPS"},
        {reply_with("url", "https://files.example.org/seafile"), "rclone connection URL is not a service base URL"},
        {reply_with("url", "https://files.example.org"), ""},
        {reply_with("extra", "x"), ""},
        {R"({"type":"seafile"})", "failed to decode rclone connection config: missing field `url`"},
        {"[1]", "failed to decode rclone connection config: expected a JSON object"},
        {big, "failed to decode rclone connection config: the reply exceeds 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 200));
        auto parsed = parse_rclone_connection(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << parsed.error().to_string();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().to_string(), c.error);
        }
    }
    // The byte 0xFF can't occur in UTF-8. Only the leading context is compared, which leaves the
    // parser's own wording free to change.
    auto invalid_utf8 = parse_rclone_connection("{\"type\":\"seafile\xff\"}");
    ASSERT_FALSE(invalid_utf8);
    EXPECT_EQ(invalid_utf8.error().contexts().front(), "failed to decode rclone connection config");
}

// Runs the fetch against a local HTTPS peer whose certificate comes from a test authority. The
// peer's callback notes the target and the authorization header and then calls m_handler, so a
// test must set m_handler before any fetch that reaches the peer. GoogleTest builds a new fixture
// for each test, so the recorded requests start empty.
class RcloneFetch : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = rclone::testing::capture_log();
        m_authority = net::http::testing::make_test_authority();
        // The authority has to exist by now: the peer is given a pointer to it, and fetch() hands
        // its certificate to the client as the extra one to accept.
        m_peer = Peer::start(
            [this](const PeerRequest& request, PeerResponse& response) {
                m_targets.push_back(request.target);
                m_auth = request.header("authorization").value_or("");
                m_handler(request, response);
            },
            &m_authority);
    }
    void TearDown() override {
        // Ends the wait of a handler that is still holding its answer, which could otherwise go on
        // for up to 30 s while the peer shuts down.
        m_release = true;
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // The default base has a path of its own, "/base/", so that the recorded target shows whether
    // the endpoint replaced it. The cancel sender stays in scope and is never fired.
    FetchOutcome fetch(std::string base = "") {
        if (base.empty()) base = m_peer->origin() + "/base/";
        FetchSettings settings{[base]() -> Result<std::string> { return base; }, m_authority.ca_pem};
        auto [sender, slot] = make_cancel();
        return fetch_rclone_connection(settings, "sentinel-token", slot);
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    net::http::testing::TestAuthority m_authority;
    // Lets a held answer go. A member ahead of the peer: the peer's worker
    // may still read it after the test's body has returned.
    std::atomic<bool> m_release{false};
    std::function<void(const PeerRequest&, PeerResponse&)> m_handler;
    std::vector<std::string> m_targets;
    std::string m_auth;
    std::unique_ptr<Peer> m_peer;
};

TEST_F(RcloneFetch, FetchesFromTheBackendsRootPathWithTheBearerToken) {
    m_handler = [](const PeerRequest&, PeerResponse& r) {
        r.send(200, {{"content-type", "application/json"}}, reply_with("", ""));
    };
    auto outcome = fetch();
    ASSERT_EQ(outcome.kind, FetchOutcome::Kind::Ready);
    EXPECT_EQ(outcome.connection->library_name, "Team");
    // Compares the whole list, so a second request would fail the test as well as a wrong path.
    EXPECT_EQ(m_targets, std::vector<std::string>{"/api/storage/rclone-config"});
    EXPECT_EQ(m_auth, "Bearer sentinel-token");
}

TEST_F(RcloneFetch, StatusClassesDecideBetweenRetryAndDisabled) {
    struct Case {
        int status;
        FetchOutcome::Kind kind;
        std::string text;
    };
    // The 302 case carries a location header like the others; ending as "rejected with HTTP 302"
    // shows that the redirect is reported and not followed.
    const std::vector<Case> cases = {
        {401, FetchOutcome::Kind::Disabled, "[rclone] connection config rejected with HTTP 401 Unauthorized"},
        {404, FetchOutcome::Kind::Disabled, "[rclone] connection config rejected with HTTP 404 Not Found"},
        {302, FetchOutcome::Kind::Disabled, "[rclone] connection config rejected with HTTP 302 Found"},
        {408, FetchOutcome::Kind::Retry, "rclone connection config returned retryable HTTP 408 Request Timeout"},
        {429, FetchOutcome::Kind::Retry, "rclone connection config returned retryable HTTP 429 Too Many Requests"},
        {503, FetchOutcome::Kind::Retry, "rclone connection config returned retryable HTTP 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        (void)m_log->take();
        m_handler = [&](const PeerRequest&, PeerResponse& r) {
            r.send(c.status, {{"location", "https://elsewhere.example/"}}, "x");
        };
        auto outcome = fetch();
        EXPECT_EQ(outcome.kind, c.kind);
        // A Retry is told by its error and a Disabled by its log line. The log is compared as a
        // whole list, so an additional line would fail too.
        if (c.kind == FetchOutcome::Kind::Retry) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->to_string(), c.text);
        } else {
            EXPECT_EQ(m_log->take(),
                      std::vector<std::string>{"WARN brindlecourt_lib::plugins::rclone::connection " + c.text});
        }
    }
}

TEST_F(RcloneFetch, AnUnsafeBaseUrlOrAnInvalidBodyDisables) {
    // The limit can trip in the transport or in the parser; both word it alike, so the expected
    // line does not depend on which comes first.
    m_handler = [](const PeerRequest&, PeerResponse& r) { r.send(200, {}, std::string(max_settings_bytes + 1, ' ')); };
    EXPECT_EQ(fetch().kind, FetchOutcome::Kind::Disabled);
    EXPECT_EQ(
        m_log->take(),
        std::vector<std::string>{
            "ERROR brindlecourt_lib::plugins::rclone::connection [rclone] invalid connection config: failed to decode rclone connection config: "
            "the reply exceeds 65536 bytes"});
    // Port 1 needs no listener, since the scheme is refused before a connection is tried.
    EXPECT_EQ(fetch("http://127.0.0.1:1").kind, FetchOutcome::Kind::Disabled);
    EXPECT_EQ(
        m_log->take(),
        std::vector<std::string>{
            "ERROR brindlecourt_lib::plugins::rclone::connection [rclone] connection config is disabled: backend API URL must use HTTPS"});
    EXPECT_EQ(fetch(m_peer->origin() + "/?").kind, FetchOutcome::Kind::Disabled);
    EXPECT_EQ(
        m_log->take(),
        std::vector<std::string>{
            "ERROR brindlecourt_lib::plugins::rclone::connection [rclone] connection config is disabled: backend API URL is not a valid service URL"});
}

// A cancel ends the fetch whenever it comes: before the call, or while the
// server holds its answer back.
TEST_F(RcloneFetch, ACancelBeforeOrDuringTheRequestEndsItAsCancelled) {
    m_handler = [this](const PeerRequest&, PeerResponse& r) {
        // Holds the answer for at most 3000 waits of 10 ms, 30 s in all. That is longer than the
        // fetch's own 20 s limit, so a cancel that does nothing shows up as a Retry instead of
        // being hidden by a late answer.
        for (int i = 0; i < 3000 && !m_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r.send(200, {}, reply_with("", ""));
    };
    const std::string base = m_peer->origin() + "/";
    // Built here and not through fetch(), because this test needs the sender in its own hands.
    FetchSettings settings{[base]() -> Result<std::string> { return base; }, m_authority.ca_pem};
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> after;  // none: fired before the call
    };
    // The order matters: m_targets is not cleared between the cases, so the one that expects no
    // request has to run before the one that makes one.
    const std::vector<Case> cases = {
        {"before the call", std::nullopt},
        {"while the answer is held", std::chrono::milliseconds(200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, slot] = make_cancel();
        if (!c.after) sender.send();
        // The sender moves into the thread, while `c` is captured by reference, so the join below
        // must come before the loop goes on to the next case. In the first case this send is a
        // second one on a sender that has already fired.
        std::thread cancel([&, s = std::move(sender)]() mutable {
            if (c.after) std::this_thread::sleep_for(*c.after);
            s.send();
        });
        auto outcome = fetch_rclone_connection(settings, "t", slot);
        cancel.join();
        // A lost cancel would end the fetch only at its own 20 s limit, as a retry.
        EXPECT_EQ(outcome.kind, FetchOutcome::Kind::Cancelled);
        // Nothing is asked once cancelled (no connection exists to race with).
        if (!c.after) {
            EXPECT_TRUE(m_targets.empty());
        }
    }
}

}  // namespace
}  // namespace bc::plugins::rclone::connection

#include "plugins/sync/testing/backend_peer.hpp"

namespace bc::plugins::rclone::connection {
namespace {

// The backend peer's storage route, with its faults.
TEST(RcloneBackendPeer, TheStorageRouteAnswersEachUserAndItsFaults) {
    // The peer runs on Node, so without it the test is skipped and not failed.
    if (!db::sync::testing::BackendPeer::available()) GTEST_SKIP() << "node is not installed";
    auto started = db::sync::testing::BackendPeer::start();
    ASSERT_TRUE(started) << started.error().to_string();
    auto& peer = **started;
    const std::string user = "aaaaaaaa-0000-4000-8000-000000000001";
    // Both tokens belong to a user, but only the first user has storage. That separates a token
    // nobody owns (401) from a known user without a library (404).
    ASSERT_TRUE(peer.control(Json{{"settings",
                                   {{"tokens", {{"tok-a", user}, {"tok-b", "aaaaaaaa-0000-4000-8000-000000000002"}}},
                                    {"storage", {{user, Json::parse(reply_with("", ""))}}}}}}));
    auto log = rclone::testing::capture_log();
    FetchSettings settings{[origin = peer.origin()]() -> Result<std::string> { return origin + "/base/"; },
                           peer.ca_pem()};
    const auto fetch = [&](const std::string& token) {
        auto [sender, slot] = make_cancel();
        return fetch_rclone_connection(settings, token, slot);
    };
    // A plain success first, showing that the route and the certificate work before the faults are
    // tried; it is also the one extra request in the count at the end.
    auto ready = fetch("tok-a");
    ASSERT_EQ(ready.kind, FetchOutcome::Kind::Ready);
    EXPECT_EQ(ready.connection->user, "ann@example.org");

    struct Case {
        const char* name;
        Json fault;
        std::string token;
        FetchOutcome::Kind kind;
        std::string text;
    };
    // The two cases without a fault stand first, so no fault set for another case can reach them.
    // "cut" expects the message for reading the body, which means the status line had already
    // arrived when the connection broke.
    const std::vector<Case> cases = {
        {"unknown token", nullptr, "tok-x", FetchOutcome::Kind::Disabled,
         "WARN brindlecourt_lib::plugins::rclone::connection [rclone] connection config rejected with HTTP 401 Unauthorized"},
        {"no storage", nullptr, "tok-b", FetchOutcome::Kind::Disabled,
         "WARN brindlecourt_lib::plugins::rclone::connection [rclone] connection config rejected with HTTP 404 Not Found"},
        {"429", Json{{"storage", true}, {"kind", "status"}, {"status", 429}}, "tok-a", FetchOutcome::Kind::Retry,
         "rclone connection config returned retryable HTTP 429 Too Many Requests"},
        {"redirect", Json{{"storage", true}, {"kind", "redirect"}}, "tok-a", FetchOutcome::Kind::Disabled,
         "WARN brindlecourt_lib::plugins::rclone::connection [rclone] connection config rejected with HTTP 302 Found"},
        {"cut", Json{{"storage", true}, {"kind", "cut"}}, "tok-a", FetchOutcome::Kind::Retry,
         "failed to read rclone connection config"},
        {"not json", Json{{"storage", true}, {"kind", "raw"}, {"raw", "<html>"}, {"contentType", "text/html"}}, "tok-a",
         FetchOutcome::Kind::Disabled,
         "ERROR brindlecourt_lib::plugins::rclone::connection [rclone] invalid connection config: failed to decode rclone connection config"},
        {"64 KiB + 1", Json{{"storage", true}, {"kind", "raw"}, {"raw", std::string(max_settings_bytes + 1, ' ')}},
         "tok-a", FetchOutcome::Kind::Disabled,
         "ERROR brindlecourt_lib::plugins::rclone::connection [rclone] invalid connection config: failed to decode rclone connection config: the reply exceeds 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)log->take();
        if (!c.fault.is_null()) {
            ASSERT_TRUE(peer.control(Json{{"faults", Json::array({c.fault})}}));
        }
        auto outcome = fetch(c.token);
        EXPECT_EQ(outcome.kind, c.kind);
        // The text to compare is the outcome's error if there is one, otherwise the last line
        // logged.
        std::string seen;
        if (outcome.error)
            seen = outcome.error->to_string();
        else if (auto lines = log->take(); !lines.empty())
            seen = lines.back();
        // Only the beginning is compared, because for "cut" and "not json" the rest comes from the
        // transport or the JSON parser. Text shorter than expected still fails.
        EXPECT_EQ(seen.substr(0, c.text.size()), c.text);
    }
    // Seven cases and the first success make eight requests. A redirect that was followed back to
    // this route, or a retry inside the fetch, would raise the number.
    EXPECT_EQ(peer.count("/api/storage/rclone-config"), cases.size() + 1);
    log::testing::replace_logger(nullptr, log::Level::Off);
}

}  // namespace
}  // namespace bc::plugins::rclone::connection
