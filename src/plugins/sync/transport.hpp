#pragma once

// The HTTP side of server sync: the one sync client (35 s per exchange), the
// per-tick authenticated transport, the shape GET and the JSON POST, the
// shape headers and messages, and the classification of every failure into
// retryable, must-refetch, unauthorized or terminal.
//
// Redirects are never followed (a 3xx is an answer, "HTTP error"), so the
// bearer token goes to the configured backend only. Bodies are read up to a
// cap (64 MiB for a shape, 16 MiB for a write reply) and never buffered past
// it. The authorization header is sensitive and never logged.
//
// Threads: the client may be shared by many requests at once; get_shape and
// post_json block the calling thread until the exchange ends (call them from
// the blocking pool). Transports are plain values.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/client.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

// The sync client's overall request time-out.
inline constexpr std::chrono::seconds sync_request_timeout{35};
inline constexpr std::uint64_t max_shape_body_bytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t max_write_reply_body_bytes = 16ull * 1024 * 1024;

// The one HTTP client of server sync; copies share it and its pool.
struct SyncHttpClient {
    std::shared_ptr<net::http::Client> client;
    std::chrono::milliseconds request_timeout = sync_request_timeout;
};

// The client with the 35 s time-out; `options` adds trust or mappings (its
// own time-out is replaced).
Result<SyncHttpClient> build_sync_http_client(net::http::ClientOptions options = {},
                                              std::chrono::milliseconds timeout = sync_request_timeout);

enum class SyncTransportErrorKind { Retryable, MustRefetch, Unauthorized, Terminal };

struct SyncTransportError {
    SyncTransportErrorKind kind;
    std::string message;
    // Retryable only.
    std::optional<std::uint64_t> retry_after_ms{};

    friend bool operator==(const SyncTransportError&, const SyncTransportError&) = default;
};

// "retryable", "must_refetch", "unauthorized" or "terminal".
std::string_view transport_error_kind(const SyncTransportError& error);

struct ShapeRequest {
    std::string table_key;
    std::string endpoint;
    std::optional<std::string> handle{};
    std::optional<std::string> offset{};
    std::optional<std::string> cursor{};
    bool live = false;
};

struct ElectricShapeHeaders {
    std::optional<std::uint64_t> retry_after_ms{};
    std::optional<std::string> handle{};
    std::optional<std::string> offset{};
    std::optional<std::string> cursor{};
    std::optional<std::string> schema{};
    bool up_to_date = false;
};

struct ElectricShapeMessage {
    // Always an object (empty when the message has none).
    Json headers = Json::object();
    std::optional<Json> key;
    std::optional<Json> value;
};

struct ShapeResponse {
    ElectricShapeHeaders headers;
    std::string table_key;
    std::vector<ElectricShapeMessage> messages;
};

// A reply to the JSON POST, whatever its status.
struct SyncJsonReply {
    long status = 0;
    std::vector<net::http::Header> headers;
    Json body;
};

using SystemClock = std::chrono::system_clock;

class SyncHttpTransport {
public:
    // Checks in this order: "sync auth token is not configured" (missing or
    // blank), "backend URL is not configured" (empty once trimmed and its
    // trailing slashes stripped), "backend URL is invalid" (the parser's
    // error as cause), "backend URL must use HTTPS, except local loopback
    // URLs in debug builds".
    static Result<SyncHttpTransport> authenticated(const SyncHttpClient& client, std::string_view backend_url,
                                                   const std::optional<std::string>& token);

    const std::string& base_url() const { return m_base_url; }

    // The full URL of a shape GET: base, endpoint (one "/" between) and the
    // query offset, handle, cursor, live, form-encoded.
    std::string shape_url(const ShapeRequest& request) const;

    std::expected<ShapeResponse, SyncTransportError> get_shape(const ShapeRequest& request) const;
    // The POST of `value` to `path`, written in its canonical form, so that
    // a stored body sent again goes byte for byte the same. A failure before
    // a reply (or while reading it) is classified, a reply of any status is
    // answered.
    std::expected<SyncJsonReply, SyncTransportError> post_json(std::string_view path, const Json& value) const;

private:
    SyncHttpTransport(std::string base_url, std::string token, SyncHttpClient client)
        : m_base_url(std::move(base_url)), m_token(std::move(token)), m_client(std::move(client)) {}

    std::string m_base_url;
    std::string m_token;
    SyncHttpClient m_client;
};

// The Electric headers of a response.
ElectricShapeHeaders shape_headers(const std::vector<net::http::Header>& headers,
                                   SystemClock::time_point now = SystemClock::now());

// The "retry-after" delay in milliseconds: seconds, or an HTTP date (0 when
// past); nothing for anything else.
std::optional<std::uint64_t> retry_after_header_ms(const std::vector<net::http::Header>& headers,
                                                   SystemClock::time_point now = SystemClock::now());

// The body as JSON: decoded by its charset (a BOM wins; UTF-8 by default,
// ill-formed bytes become U+FFFD), null when empty, parsed when the type is
// JSON and the text parses, else the raw text as a JSON string.
Json response_body_json(const std::vector<net::http::Header>& headers, std::string_view body);

// The first of "message", "error", "detail" that exists, when it is a
// non-blank string; else `fallback`.
std::string response_message(const Json& body, std::string_view fallback);

SyncTransportError classify_status(long status, const Json& body, std::optional<std::uint64_t> retry_after_ms);

SyncTransportError classify_request_error(const net::http::FetchFailure& failure);

// One shape message from its JSON form ("Invalid shape response: ..." is
// added by the caller).
Result<ElectricShapeMessage> decode_shape_message(const Json& element);

}  // namespace bc::plugins::db::sync
