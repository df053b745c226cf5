/*
 * Drives the sync HTTP transport and its parsing helpers, and pins down both what goes on the wire
 * and how answers become values or errors. Tests that need a server start a local peer with a
 * lambda as its handler, build a client that trusts the peer's test authority, wrap it in a
 * transport and then issue requests. The handler records what it received or picks its answer from
 * locals captured by reference, so those locals must be set before the request that uses them.
 * URL, Retry-After and body decoding rules are checked without a peer, mostly through tables of
 * cases.
 */
#include "plugins/sync/transport.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/testing/peer.hpp"

namespace bc::plugins::db::sync {
namespace {

using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// Built on first use and then shared for the rest of the run. Peers and clients must get the same
// authority: a client that trusts another one would refuse the peer's certificate, and the answer
// tests would see connection errors instead.
const net::http::testing::TestAuthority& transport_test_authority() {
    static const auto authority = net::http::testing::make_test_authority();
    return authority;
}

// A build failure is recorded with EXPECT, which does not stop the test, so a default client is
// returned to give the caller a value. The timeout is fixed here at build time; a test that wants
// a shorter one needs a client of its own.
SyncHttpClient transport_test_client(std::chrono::milliseconds timeout = sync_request_timeout) {
    auto client = build_sync_http_client({.extra_ca_pem = transport_test_authority().ca_pem}, timeout);
    EXPECT_TRUE(client) << client.error().to_string();
    return client ? *client : SyncHttpClient{};
}

// The token set here is the one the bearer check expects back as "Bearer tok-1".
SyncHttpTransport transport_test_transport(const Peer& peer, const SyncHttpClient& client) {
    auto transport = SyncHttpTransport::authenticated(client, peer.origin(), std::string("tok-1"));
    EXPECT_TRUE(transport) << transport.error().to_string();
    return *transport;
}

// Folds a result into one string so that a table row can check kind, message and retry delay
// together. A 408 with "retry-after: 2" reads "retryable Request timeout 2000"; without a delay
// the last word is "none". A success shows just the number of messages.
std::string transport_test_describe(const std::expected<ShapeResponse, SyncTransportError>& result) {
    if (result) return fmt::format("ok {} messages", result->messages.size());
    return fmt::format("{} {} {}", transport_error_kind(result.error()), result.error().message,
                       result.error().retry_after_ms ? std::to_string(*result.error().retry_after_ms) : "none");
}

// The order shows in the first rows: "not a url" without a token reports the token, so the URL was
// not judged yet.
TEST(SyncTransport, AuthenticatedChecksTheTokenFirstThenTheUrl) {
    auto client = transport_test_client();
    struct Case {
        std::string url;
        std::optional<std::string> token;
        std::string outcome;
    };
    // A token of spaces counts as missing, and a URL of spaces and slashes is trimmed down to
    // nothing, so it reports "not configured" rather than a bad scheme. In the last row the outer
    // spaces and all three trailing slashes go, while the path "/base" stays.
    const std::vector<Case> cases = {
        {"not a url", std::nullopt, "sync auth token is not configured"},
        {"not a url", std::string("   "), "sync auth token is not configured"},
        {"  ///  ", std::string("t"), "backend URL is not configured"},
        {"", std::string("t"), "backend URL is not configured"},
        {"http://127.0.0.1:9", std::string("t"),
         "backend URL must use HTTPS, except local loopback URLs in debug builds"},
        {"ftp://example.com", std::string("t"),
         "backend URL must use HTTPS, except local loopback URLs in debug builds"},
        {"  https://api.example.com/base///  ", std::string(" t "), "https://api.example.com/base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto transport = SyncHttpTransport::authenticated(client, c.url, c.token);
        // One column serves both results: the accepted base URL or the error text.
        EXPECT_EQ(transport ? transport->base_url() : transport.error().to_string(), c.outcome);
    }
    // The space inside the host makes the URL unparsable. The check compares the error's contexts,
    // which leaves the wording of the underlying cause free to change.
    auto invalid = SyncHttpTransport::authenticated(client, "https://exa mple.com", std::string("t"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().contexts(), std::vector<std::string>{"backend URL is invalid"});
}

TEST(SyncTransport, ShapeUrlsJoinWithOneSlashAndKeepTheQueryOrder) {
    auto client = transport_test_client();
    // The base ends in a slash on purpose. The endpoints below come with and without a leading
    // one, and both must join to "/api/sync" with neither a double nor a missing slash.
    auto transport = *SyncHttpTransport::authenticated(client, "https://b.example/api/", std::string("t"));
    EXPECT_EQ(transport.shape_url({.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"}),
              "https://b.example/api/sync/shapes/context?offset=-1");
    // With no optional field set the URL has no query, not even a bare "?".
    EXPECT_EQ(transport.shape_url({.table_key = "context", .endpoint = "sync/shapes/context"}),
              "https://b.example/api/sync/shapes/context");
    // The order is offset, handle, cursor, live. Values are form-encoded: the space in "h 1&x"
    // becomes "+", "&" becomes "%26" so that it cannot start a new parameter, and "/" in the
    // cursor becomes "%2F".
    EXPECT_EQ(transport.shape_url({.table_key = "context",
                                   .endpoint = "/sync/shapes/context",
                                   .handle = "h 1&x",
                                   .offset = "3_0",
                                   .cursor = "c/9",
                                   .live = true}),
              "https://b.example/api/sync/shapes/context?offset=3_0&handle=h+1%26x&cursor=c%2F9&live=true");
}

TEST(SyncTransport, ShapeGetSendsTheBearerAndReadsHeadersAndMessages) {
    std::vector<std::string> authorizations;
    // The handler runs while get_shape waits for the answer, so it is on another thread than the
    // test body.
    std::mutex mutex;
    auto peer = Peer::start(
        [&](const PeerRequest& request, PeerResponse& response) {
            {
                std::lock_guard lock(mutex);
                authorizations.push_back(request.header("authorization").value_or("-"));
            }
            // Three of these headers probe an edge: the cursor holds a control byte, the schema is
            // empty and the up-to-date flag is in capitals.
            response.send(
                200,
                {{"content-type", "application/json; charset=utf-8"},
                 {"electric-handle", "h-1"},
                 {"electric-offset", "5_2"},
                 {"electric-cursor", "c\x01"},
                 {"electric-schema", ""},
                 {"electric-up-to-date", "TRUE"}},
                R"([{"headers":{"operation":"insert"},"key":"k","value":{"id":"a"}},{"headers":{"control":"up-to-date"}}])");
        },
        &transport_test_authority());
    auto client = transport_test_client();
    auto transport = transport_test_transport(*peer, client);
    // No cursor is given, so the request seen by the peer must have no "cursor" parameter, while
    // the other fields keep their places.
    auto shape = transport.get_shape(
        {.table_key = "context", .endpoint = "/sync/shapes/context", .handle = "h-0", .offset = "1_0", .live = true});
    ASSERT_TRUE(shape) << shape.error().message;
    EXPECT_EQ(peer->seen(), std::vector<std::string>{"GET /sync/shapes/context?offset=1_0&handle=h-0&live=true"});
    EXPECT_EQ(authorizations, std::vector<std::string>{"Bearer tok-1"});
    EXPECT_EQ(shape->table_key, "context");
    EXPECT_EQ(shape->headers.handle, "h-1");
    EXPECT_EQ(shape->headers.offset, "5_2");
    // A byte outside visible ASCII makes the header absent.
    EXPECT_EQ(shape->headers.cursor, std::nullopt);
    // An empty header is present with an empty value, unlike the cursor above, which is absent.
    EXPECT_EQ(shape->headers.schema, "");
    // The flag was sent as "TRUE", so its comparison ignores case.
    EXPECT_TRUE(shape->headers.up_to_date);
    ASSERT_EQ(shape->messages.size(), 2u);
    EXPECT_EQ(shape->messages[0].headers, Json({{"operation", "insert"}}));
    EXPECT_EQ(shape->messages[0].key, Json("k"));
    EXPECT_EQ(shape->messages[0].value, Json({{"id", "a"}}));
    // The second message has no "value" member. That must stay distinct from a JSON null, hence
    // nullopt.
    EXPECT_EQ(shape->messages[1].value, std::nullopt);
}

TEST(SyncTransport, AnswersAreClassifiedByStatusAndBody) {
    // The outcome is written in the form that transport_test_describe produces, with the retry
    // delay or "none" at the end.
    struct Case {
        int status;
        std::vector<net::http::testing::PeerHeader> headers;
        std::string body;
        std::string outcome;
    };
    const std::string json = "application/json";
    // With status 200 an empty body means no messages and a bare object counts as one message, but
    // a number or HTML is refused. Duplicate members are refused at the message level and inside
    // "value" alike. For other statuses the body's text replaces the default when usable: a blank
    // "message" does not count, and a "message" that is not a string gives the default even though
    // "error" is filled. Retry-After is kept for 408 and 429 but dropped for 401, and "soon" is
    // ignored.
    const std::vector<Case> cases = {
        {200, {{"content-type", json}}, "", "ok 0 messages"},
        {200, {{"content-type", json}}, R"({"headers":{"control":"up-to-date"}})", "ok 1 messages"},
        {200, {{"content-type", json}}, "[1]", "terminal Invalid shape response: shape message must be an object none"},
        {200, {{"content-type", json}}, "7", "terminal Invalid shape response: shape message must be an object none"},
        {200,
         {{"content-type", "text/html"}},
         "<html>",
         "terminal Invalid shape response: shape message must be an object none"},
        {200,
         {{"content-type", json}},
         R"([{"headers":{},"headers":{}}])",
         "terminal Invalid shape response: duplicate field `headers` none"},
        {200,
         {{"content-type", json}},
         R"([{"value":{"id":"a","id":"b"}}])",
         "terminal Invalid shape response: duplicate field `id` none"},
        {409, {{"content-type", json}}, R"({"message":"handle rotated"})", "must_refetch handle rotated none"},
        {409, {}, "", "must_refetch Shape offset is no longer valid none"},
        {400, {}, "", "terminal Invalid request none"},
        {401, {{"retry-after", "5"}}, "", "unauthorized Unauthorized none"},
        {403, {}, "", "terminal Forbidden none"},
        {404, {{"content-type", json}}, R"({"error":"no such shape"})", "terminal no such shape none"},
        {408, {{"retry-after", "2"}}, "", "retryable Request timeout 2000"},
        {429, {{"retry-after", "+5"}}, "", "retryable Rate limited 5000"},
        {503, {{"content-type", json}}, R"({"message":"  "})", "retryable Server error none"},
        {503, {{"content-type", json}}, R"({"error":"down for a bit"})", "retryable down for a bit none"},
        {503, {{"content-type", json}}, R"({"message":3,"error":"x"})", "retryable Server error none"},
        {500, {{"content-type", "text/html"}}, R"(<html>{"message":"x"}</html>)", "retryable Server error none"},
        {502,
         {{"content-type", "text/html"}, {"retry-after", "soon"}},
         "<h1>Bad gateway</h1>",
         "retryable Server error none"},
        {302, {{"location", "/elsewhere"}}, "", "terminal HTTP error none"},
        {418, {}, "", "terminal HTTP error none"},
    };
    // One peer serves all rows. The handler reads through this pointer, so it must point at a row
    // before the request is sent; it is null until the loop sets it.
    const Case* current = nullptr;
    auto peer =
        Peer::start([&](const PeerRequest&,
                        PeerResponse& response) { response.send(current->status, current->headers, current->body); },
                    &transport_test_authority());
    auto client = transport_test_client();
    auto transport = transport_test_transport(*peer, client);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        current = &c;
        EXPECT_EQ(transport_test_describe(
                      transport.get_shape({.table_key = "context", .endpoint = "/s", .offset = "-1"})),
                  c.outcome);
    }
    // The redirect was not followed: nothing asked for its target.
    for (const auto& seen : peer->seen()) EXPECT_EQ(seen, "GET /s?offset=-1");
}

// Separates failures worth another attempt from those that are final: a cut body, a timeout and a
// refused connection are retryable, an oversized answer is terminal.
TEST(SyncTransport, BrokenOrOversizedAnswersAndSlowPeers) {
    enum class Mode { CutMidBody, DeclaredOverCap, Slow };
    // Captured by reference, so changing it between requests changes how the same peer answers
    // next.
    Mode mode = Mode::CutMidBody;
    auto peer = Peer::start(
        [&](const PeerRequest&, PeerResponse& response) {
            switch (mode) {
                // Declares 100 bytes but sends 12 before closing. The client has to notice the
                // short body itself and must not treat it as malformed JSON, which would be
                // terminal.
                case Mode::CutMidBody:
                    response.send_head(200, {{"content-type", "application/json"}, {"content-length", "100"}});
                    response.write("[{\"headers\":");
                    response.close();
                    return;
                // Declares one byte over the cap, 67108865, and sends no body at all. The expected
                // error can therefore come from the declared length alone; if that were not
                // checked first, the close would look like a cut body and be retryable.
                case Mode::DeclaredOverCap:
                    response.send_head(200, {{"content-type", "application/json"},
                                             {"content-length", std::to_string(max_shape_body_bytes + 1)}});
                    response.close();
                    return;
                // The 600 ms sleep is well above the 150 ms timeout of the client used for this
                // mode, and well below a normal test's patience.
                case Mode::Slow:
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
                    response.send(200, {}, "");
                    return;
            }
        },
        &transport_test_authority());
    auto client = transport_test_client();
    auto transport = transport_test_transport(*peer, client);
    const ShapeRequest request{.table_key = "context", .endpoint = "/s", .offset = "-1"};

    auto cut = transport.get_shape(request);
    ASSERT_FALSE(cut);
    EXPECT_EQ(transport_error_kind(cut.error()), "retryable");

    mode = Mode::DeclaredOverCap;
    EXPECT_EQ(transport_test_describe(transport.get_shape(request)),
              "terminal Invalid shape response: response body exceeds 67108864 bytes none");

    mode = Mode::Slow;
    // This runs as the peer's last case, because its handler may still be asleep when the client
    // has already given up.
    auto quick = transport_test_client(std::chrono::milliseconds(150));
    auto slow = transport_test_transport(*peer, quick).get_shape(request);
    ASSERT_FALSE(slow);
    EXPECT_EQ(transport_error_kind(slow.error()), "retryable");
    EXPECT_EQ(slow.error().message, "request timed out");

    // Nothing listening: no answer, retryable.
    auto gone = *SyncHttpTransport::authenticated(client, "https://127.0.0.1:1", std::string("t"));
    auto refused = gone.get_shape(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(transport_error_kind(refused.error()), "retryable");
}

// Unlike get_shape, which turns a 409 into an error, post_json returns the reply with its status
// and leaves the verdict to the caller. An error here would mean that no usable answer came back.
TEST(SyncTransport, PostJsonSendsTheBodyAndHandsBackAnyStatus) {
    std::string seen_body, seen_type;
    auto peer = Peer::start(
        [&](const PeerRequest& request, PeerResponse& response) {
            // Both strings are stored before the answer is sent, so they are filled by the time
            // post_json returns.
            seen_body = request.body;
            seen_type = request.header("content-type").value_or("-");
            response.send(409, {{"content-type", "application/json"}}, R"({"message":"busy"})");
        },
        &transport_test_authority());
    auto client = transport_test_client();
    auto reply = transport_test_transport(*peer, client).post_json("/sync/writes", Json{{"a", 1}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(peer->seen(), std::vector<std::string>{"POST /sync/writes"});
    EXPECT_EQ(seen_body, R"({"a":1})");
    EXPECT_EQ(seen_type, "application/json");
    EXPECT_EQ(reply->status, 409);
    // The same status gives "must_refetch" for a shape request. Here classify_status yields
    // Terminal, so the special meaning of 409 belongs to shapes and not to writes. The message
    // still comes from the body.
    EXPECT_EQ(classify_status(reply->status, reply->body, std::nullopt),
              (SyncTransportError{SyncTransportErrorKind::Terminal, "busy", std::nullopt}));
}

TEST(SyncTransport, PostJsonWritesTheCanonicalFormWhateverTheMemberOrder) {
    std::vector<std::string> bodies;
    auto peer = Peer::start(
        [&](const PeerRequest& request, PeerResponse& response) {
            bodies.push_back(request.body);
            response.send(200, {{"content-type", "application/json"}}, "{}");
        },
        &transport_test_authority());
    auto client = transport_test_client();
    auto transport = transport_test_transport(*peer, client);
    // Both values hold the same data with members inserted in opposite orders, at the top level,
    // in the mutation and in "values". Any dependence on insertion order would make the two bodies
    // differ.
    Json first = Json::object();
    first["mutations"] = Json::array({Json{{"values", {{"z", 1.0}, {"a", "\u00e9"}}}, {"op", "insert"}}});
    first["client_batch_id"] = "b";
    Json second = Json::object();
    second["client_batch_id"] = "b";
    second["mutations"] = Json::array({Json{{"op", "insert"}, {"values", {{"a", "\u00e9"}, {"z", 1.0}}}}});
    ASSERT_TRUE(transport.post_json("/sync/writes", first));
    ASSERT_TRUE(transport.post_json("/sync/writes", second));
    ASSERT_EQ(bodies.size(), 2u);
    // Members are sorted at each level and there is no white space. 1.0 keeps its fraction rather
    // than becoming 1, and the accented letter goes out as UTF-8, not as an escape.
    EXPECT_EQ(
        bodies[0],
        "{\"client_batch_id\":\"b\",\"mutations\":[{\"op\":\"insert\",\"values\":{\"a\":\"\u00e9\",\"z\":1.0}}]}");
    EXPECT_EQ(bodies[1], bodies[0]);
}

TEST(SyncTransport, RetryAfterTakesSecondsOrAnHttpDate) {
    // Sun, 06 Nov 1994 08:49:37 GMT, plus a quarter of a second.
    const auto now = SystemClock::from_time_t(784111777) + std::chrono::milliseconds(250);
    struct Case {
        std::string value;
        std::optional<std::uint64_t> ms;
    };
    // The three date spellings that HTTP knows give the same delay, and a past date gives 0 rather
    // than a negative number. A zone other than GMT or a one-digit day is refused. The largest
    // 64-bit number of seconds still parses, but times 1000 it would overflow, so it is held at
    // the maximum; one more no longer parses and gives nothing.
    const std::vector<Case> cases = {
        {"120", 120000},
        {" +5 ", 5000},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"soon", std::nullopt},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"Sun, 06 Nov 1994 08:50:37 GMT", 59750},
        {"Sunday, 06-Nov-94 08:50:37 GMT", 59750},
        {"Sun Nov  6 08:50:37 1994", 59750},
        {"Sun, 06 Nov 1994 08:48:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"5\x01", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retry_after_header_ms({{"Retry-After", c.value}}, now), c.ms);
    }
    // A missing header gives the same result as an unreadable one.
    EXPECT_EQ(retry_after_header_ms({}, now), std::nullopt);
}

TEST(SyncTransport, BodiesDecodeByCharsetAndContentType) {
    struct Case {
        std::string type;
        std::string body;
        Json value;
    };
    // The UTF-16 rows pass a length because their bytes include zeros, at which a plain literal
    // would end. In the second, "\000" is written in full so that the digit 1 after it is not read
    // as part of the escape. That row names no charset, so the byte order mark decides. An unknown
    // charset is read as UTF-8. Text that fails to parse, or whose content type is not readable as
    // JSON, comes back as a JSON string.
    const std::vector<Case> cases = {
        {"application/json", "", Json()},
        {"application/json", R"({"a":1})", Json{{"a", 1}}},
        {"Application/JSON; charset=UTF-8", R"([1])", Json::array({1})},
        {"application/json", "\xEF\xBB\xBF[2]", Json::array({2})},
        {"application/json; charset=iso-8859-1", "[\"\xE9\"]", Json::array({"\xC3\xA9"})},
        {"application/json; charset=utf-16le", std::string("[\0\"\0\xE9\0\"\0]\0", 10), Json::array({"\xC3\xA9"})},
        {"application/json", std::string("\xFE\xFF\0[\0001\0]", 8), Json::array({1})},
        {"application/json; charset=klingon", "[3]", Json::array({3})},
        // Ill-formed UTF-8 becomes U+FFFD, never a failure.
        {"application/json", "[\"a\xFF\"]", Json::array({"a\xEF\xBF\xBD"})},
        {"application/json", "{broken", Json("{broken")},
        {"text/plain", R"({"a":1})", Json(R"({"a":1})")},
        {"application/json\x01", R"({"a":1})", Json(R"({"a":1})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.body);
        EXPECT_EQ(response_body_json({{"Content-Type", c.type}}, c.body), c.value);
    }
    // Without a content type the body is not parsed and comes back as a string.
    EXPECT_EQ(response_body_json({}, "x"), Json("x"));
}

}  // namespace
}  // namespace bc::plugins::db::sync
