// The transport against the backend peer: the peer's own HTTP stack and JSON
// make a misreading of the wire that our code shares with itself show up.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/sync/transport.hpp"

namespace bc::plugins::db::sync {
namespace {

using testing::BackendPeer;

// The token table in SetUp and the user_id of the seeded rows both use this id, so the rows belong
// to the user behind "tok-a". Change it in one place only and the two stay in step.
constexpr std::string_view peer_user = "5c3ef5a4-1a2b-4c3d-8e4f-0a1b2c3d4e5f";
constexpr std::string_view peer_context = "6d4f06b5-2b3c-4d4e-9f50-1b2c3d4e5f60";

// The peer comes from a shared instance while the client is built anew for each test. Tests that
// need a failure queue it through control() just before the read that should meet it.
class SyncTransportPeer : public ::testing::Test {
protected:
    // The null check must come first, since every later step goes through m_peer. GTEST_SKIP
    // returns from SetUp, and the test body then does not run.
    void SetUp() override {
        m_peer = BackendPeer::shared();
        if (m_peer == nullptr) GTEST_SKIP() << "node is not installed";
        // A page size of 2 against the three seeded rows is what forces a second snapshot page.
        // "tok-a" is the one known token, so another one, such as "tok-unknown", is refused.
        ASSERT_TRUE(m_peer->control(Json{{"settings", {{"tokens", {{"tok-a", peer_user}}}, {"pageSize", 2}}}}));
        m_client = client_with(sync_request_timeout);
    }

    SyncHttpClient client_with(std::chrono::milliseconds timeout) {
        // The peer's own CA is added to the client's trust. The time-out is a parameter so that
        // one test can use a client that gives up early.
        auto client = build_sync_http_client({.extra_ca_pem = m_peer->ca_pem()}, timeout);
        EXPECT_TRUE(client) << client.error().to_string();
        // A function that returns a value cannot use ASSERT, so a failed build is recorded by the
        // EXPECT above and an empty client is returned, whose inner pointer is null.
        return client ? *client : SyncHttpClient{};
    }

    // Builds a new transport for each read, so the token and the client can differ from call to
    // call. A null `client` means the fixture's own.
    std::expected<ShapeResponse, SyncTransportError> get(const ShapeRequest& request, std::string token = "tok-a",
                                                         const SyncHttpClient* client = nullptr) {
        auto transport = SyncHttpTransport::authenticated(client ? *client : m_client, m_peer->origin(), token);
        EXPECT_TRUE(transport) << transport.error().to_string();
        return transport->get_shape(request);
    }

    // Three contexts of the user.
    void seed_contexts() {
        Json ops = Json::array();
        for (int i = 0; i < 3; ++i) {
            std::string id(peer_context);
            // Replaces the last character of the base id with the loop digit, giving ids that end
            // in 60, 61 and 62. One digit is enough only up to ten rows.
            id.back() = static_cast<char>('0' + i);
            ops.push_back({{"op", "insert"},
                           {"table", "context"},
                           {"row", {{"id", id}, {"user_id", peer_user}, {"title", fmt::format("C{}", i)}}}});
        }
        // All three inserts go to the peer in one call. A fatal failure here leaves this helper,
        // not the test that called it.
        ASSERT_TRUE(m_peer->apply(ops));
    }

    BackendPeer* m_peer = nullptr;
    SyncHttpClient m_client;
};

// Flattens a result to one comparable line: kind, message, then the delay in milliseconds or
// "none". A delay of zero prints as "0", so it stays distinct from an absent one.
std::string peer_test_describe(const std::expected<ShapeResponse, SyncTransportError>& result) {
    if (result) return fmt::format("ok {} messages", result->messages.size());
    return fmt::format("{} {} {}", transport_error_kind(result.error()), result.error().message,
                       result.error().retry_after_ms ? std::to_string(*result.error().retry_after_ms) : "none");
}

TEST_F(SyncTransportPeer, PagedSnapshotThenLogThenHeldLiveRead) {
    seed_contexts();
    // Offset "-1" without a handle asks for the shape from its beginning.
    ShapeRequest request{.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"};
    auto first = get(request);
    ASSERT_TRUE(first) << peer_test_describe(first);
    EXPECT_EQ(first->messages.size(), 2u);
    // These are copied into the next request, so the test stops here if one is absent.
    ASSERT_TRUE(first->headers.handle && first->headers.offset && first->headers.cursor && first->headers.schema);
    EXPECT_FALSE(first->headers.up_to_date);
    EXPECT_EQ(first->messages[0].headers.value("operation", ""), "insert");

    // Handle, offset and cursor carry the position of the first page forward.
    request.handle = first->headers.handle;
    request.offset = first->headers.offset;
    request.cursor = first->headers.cursor;
    auto last = get(request);
    ASSERT_TRUE(last) << peer_test_describe(last);
    EXPECT_TRUE(last->headers.up_to_date);
    // One row is left of the three, and the closing control message makes two.
    ASSERT_EQ(last->messages.size(), 2u);
    EXPECT_EQ(last->messages.back().headers.value("control", ""), "up-to-date");

    // The query goes out in the order offset, handle, cursor, live.
    request.offset = last->headers.offset;
    // The handle is not renewed here: the one from the first page stays valid while the same shape
    // is read on.
    request.cursor = last->headers.cursor;
    request.live = true;
    const auto started = std::chrono::steady_clock::now();
    auto held = get(request);
    ASSERT_TRUE(held) << peer_test_describe(held);
    // With nothing new to send, a live read is held open by the peer. The lower bound tells that
    // apart from an immediate answer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_TRUE(held->headers.up_to_date);
    auto seen = m_peer->requests();
    ASSERT_TRUE(seen);
    // `request` was not updated from `held`, so it still has the values that the live read sent.
    EXPECT_EQ(seen->back().get<std::string>(),
              fmt::format("/sync/shapes/context?offset={}&handle={}&cursor={}&live=true", *request.offset,
                          *request.handle, *request.cursor));
}

TEST_F(SyncTransportPeer, TheProtocolsRefusalsAreClassified) {
    seed_contexts();
    auto first = get({.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"});
    ASSERT_TRUE(first) << peer_test_describe(first);
    // The rotation falls between the two reads, so `first` keeps a handle that is now stale and
    // `fresh` gets a current one.
    ASSERT_TRUE(m_peer->control(Json{{"rotate", true}}));
    auto fresh = get({.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"});
    ASSERT_TRUE(fresh && fresh->headers.handle);
    struct Case {
        ShapeRequest request;
        std::string token;
        std::string outcome;
    };
    // The first case sends the stale handle, the second a current handle with an offset the peer
    // does not accept; both mean must-refetch. "7-x" also lacks a handle, yet is reported as
    // malformed, while the well-formed "1_0" gets the handle message. The unknown shape is named
    // after the endpoint, not after table_key.
    const std::vector<Case> cases = {
        {{.table_key = "context",
          .endpoint = "/sync/shapes/context",
          .handle = first->headers.handle,
          .offset = first->headers.offset,
          .cursor = first->headers.cursor},
         "tok-a",
         "must_refetch Shape offset is no longer valid none"},
        {{.table_key = "context",
          .endpoint = "/sync/shapes/context",
          .handle = fresh->headers.handle,
          .offset = "99_0"},
         "tok-a",
         "must_refetch Shape offset is no longer valid none"},
        {{.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "7-x"},
         "tok-a",
         "terminal malformed offset 7-x none"},
        {{.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "1_0"},
         "tok-a",
         "terminal handle is required with an offset none"},
        {{.table_key = "x", .endpoint = "/sync/shapes/nothing", .offset = "-1"},
         "tok-a",
         "terminal unknown shape nothing none"},
        {{.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"},
         "tok-unknown",
         "unauthorized Unauthorized none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        EXPECT_EQ(peer_test_describe(get(c.request, c.token)), c.outcome);
    }
}

TEST_F(SyncTransportPeer, StatusesAndRetryAfterForms) {
    const ShapeRequest request{.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"};
    struct Case {
        Json fault;
        std::string outcome;
    };
    // "7" seconds becomes 7000 ms, a date in the past becomes 0, and "soon" yields no delay at
    // all. The blank "message" exists, so "error" is not consulted and the fallback text is used;
    // the 403 has only "error", so its text is shown.
    const std::vector<Case> cases = {
        {{{"kind", "status"}, {"status", 503}, {"retryAfter", "7"}}, "retryable Server error 7000"},
        {{{"kind", "status"}, {"status", 429}, {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         "retryable Rate limited 0"},
        {{{"kind", "status"}, {"status", 500}, {"retryAfter", "soon"}}, "retryable Server error none"},
        {{{"kind", "status"}, {"status", 503}, {"body", {{"message", "   "}, {"error", "x"}}}},
         "retryable Server error none"},
        {{{"kind", "status"}, {"status", 403}, {"body", {{"error", "no entry"}}}}, "terminal no entry none"},
        {{{"kind", "html502"}}, "retryable Server error none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // One fault is queued for one read, so each case meets its own.
        ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({c.fault})}}));
        EXPECT_EQ(peer_test_describe(get(request)), c.outcome);
    }
}

TEST_F(SyncTransportPeer, BadAnswersAreTerminalAndRedirectsAreNeverFollowed) {
    const ShapeRequest request{.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"};
    const Json json_type = {{"content-type", "application/json"}, {"electric-handle", "h"}, {"electric-offset", "0_0"}};
    struct Case {
        Json fault;
        std::string outcome;
    };
    // The body "5" parses to a number and the HTML becomes a JSON string; neither is an object, so
    // both end in the same message. The third body is one byte over the cap of 64 * 1024 * 1024 =
    // 67108864 bytes.
    const std::vector<Case> cases = {
        {{{"kind", "raw"}, {"headers", json_type}, {"body", "5"}},
         "terminal Invalid shape response: shape message must be an object none"},
        {{{"kind", "raw"}, {"headers", {{"content-type", "text/html"}}}, {"body", "<html>hi</html>"}},
         "terminal Invalid shape response: shape message must be an object none"},
        {{{"kind", "overCap"}, {"bytes", max_shape_body_bytes + 1}},
         "terminal Invalid shape response: response body exceeds 67108864 bytes none"},
        {{{"kind", "redirect"}, {"location", "/sync/shapes/redirect-target"}}, "terminal HTTP error none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({c.fault})}}));
        EXPECT_EQ(peer_test_describe(get(request)), c.outcome);
    }
    // The bearer token never went where the 302 pointed.
    EXPECT_EQ(m_peer->count("/sync/shapes/redirect-target"), 0u);
    // One request per case: neither a failure nor the redirect made the transport send a second
    // one.
    EXPECT_EQ(m_peer->count("/sync/shapes/context"), cases.size());
}

TEST_F(SyncTransportPeer, AHeaderByteOutsideVisibleAsciiIsAbsent) {
    // The handle ends in two bytes above ASCII and is dropped, while the tab inside the cursor is
    // kept. The dropped header does not fail the read.
    Json headers = {{"content-type", "application/json"},
                    {"electric-handle", "h\xc3\xa9"},
                    {"electric-offset", "0_0"},
                    {"electric-cursor", "c\t1"}};
    ASSERT_TRUE(
        m_peer->control(Json{{"faults", Json::array({{{"kind", "raw"}, {"headers", headers}, {"body", "[]"}}})}}));
    auto answer = get({.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"});
    ASSERT_TRUE(answer) << peer_test_describe(answer);
    EXPECT_FALSE(answer->headers.handle);
    EXPECT_EQ(answer->headers.offset, "0_0");
    EXPECT_EQ(answer->headers.cursor, "c\t1");
    EXPECT_TRUE(answer->messages.empty());
}

TEST_F(SyncTransportPeer, ACutBodyAndASlowPeerAreRetryable) {
    seed_contexts();
    const ShapeRequest request{.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"};
    // The peer breaks off its answer, which must count as a passing fault and not as an invalid
    // shape response.
    ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({{{"kind", "cut"}}})}}));
    auto cut = get(request);
    ASSERT_FALSE(cut);
    EXPECT_EQ(transport_error_kind(cut.error()), "retryable");

    ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({{{"kind", "delay"}, {"ms", 2500}}})}}));
    // The peer waits 2500 ms and this client gives up after 1000 ms. The fixture's 35 s client
    // would have outlasted the delay.
    const auto quick = client_with(std::chrono::seconds(1));
    auto slow = get(request, "tok-a", &quick);
    EXPECT_EQ(peer_test_describe(slow), "retryable request timed out none");
    // The next read of the same position is answered.
    EXPECT_TRUE(get(request));
}

}  // namespace
}  // namespace bc::plugins::db::sync
