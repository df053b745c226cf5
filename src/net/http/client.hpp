#pragma once

// The application's HTTP client over libcurl: HTTP/1.1 and HTTP/2, TLS,
// connect and total time-outs, response bodies streamed with bounded
// buffering, an optional body cap. It never follows a redirect: a 3xx is
// answered like any other response, so a caller that follows redirects sees
// (and tests) every hop. Sensitive headers (Authorization, Cookie, Set-Cookie,
// Proxy-Authorization) never reach a log.
//
// Threads: each Client runs its transfers on one thread of its own (a libcurl
// multi handle), started with the first request. Client, Exchange and their
// functions are safe to call from any thread; waits block the caller, so call
// them from a blocking pool thread, never the main thread. While a reader
// leaves more than `buffer_bytes` unread, the transfer is paused and the peer
// is held back by TCP, so a slow reader costs memory of one buffer only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/url.hpp"
#include "util/failure.hpp"

namespace bc::net::http {

using Header = std::pair<std::string, std::string>;

inline constexpr std::size_t max_request_headers = 128;
inline constexpr std::size_t max_request_header_bytes = 64 * 1024;
inline constexpr std::size_t max_response_headers = 256;
inline constexpr std::size_t max_response_header_bytes = 256 * 1024;

struct ClientOptions {
    // PEM certificates trusted in addition to the system's authorities (the
    // tests' per-run authority), by this client only. Nothing else widens
    // trust.
    std::string extra_ca_pem{};
    // libcurl's connect-to mappings, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT":
    // the URL (and TLS name) stay as written while the connection goes to the
    // mapped address.
    std::vector<std::string> connect_to{};
    // Bytes a transfer buffers before it pauses for its reader.
    std::size_t buffer_bytes = 1024 * 1024;
    std::string user_agent = "brindlecourt";
    // The whole-exchange limit of every request that sets none of its own;
    // zero for none.
    std::chrono::milliseconds total_timeout{0};
};

struct Request {
    std::string method = "GET";
    Url url;
    std::vector<Header> headers{};
    // Header names whose values never reach a log, besides the standard
    // credentials (is_sensitive_header).
    std::vector<std::string> sensitive_headers{};
    std::string body{};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // The whole exchange, body included; zero for the client's limit.
    std::chrono::milliseconds total_timeout{0};
    // Fails the exchange ("request timed out") when nothing moves for this
    // long, waiting for the head included; a transfer paused for its reader
    // is not stalled. Zero for none.
    std::chrono::seconds stall_timeout{0};
    // A response body longer than this fails the exchange with
    // "response body exceeds {} bytes".
    std::optional<std::uint64_t> max_body_bytes{};
    // Never through a proxy, whatever http_proxy and no_proxy say (for hosts
    // on this machine or its network, which a proxy must not see).
    bool no_proxy = false;
};

struct ResponseHead {
    long status = 0;
    // The reason phrase of HTTP/1.x; empty over HTTP/2.
    std::string status_text;
    // In arrival order, names as sent.
    std::vector<Header> headers;
    // 11 for HTTP/1.1, 20 for HTTP/2.
    int http_version = 0;

    // The first value of a header, by case-insensitive name.
    std::optional<std::string_view> header(std::string_view name) const;
};

namespace detail {
struct Engine;
struct ExchangeState;
}  // namespace detail

// One request on its way: its response head, then its body in chunks.
// Dropping the last reference cancels it.
class Exchange {
public:
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();

    // Waits for the final response head. Failures: "request cancelled",
    // "request timed out", "response body exceeds {} bytes" (a declared
    // length over the cap), "response headers exceed ...", and libcurl's
    // text for a failed connection, as "failed to reach {origin}: {why}".
    Result<const ResponseHead*> head();
    // The next chunk of at most `max_bytes` (at least one byte), or nullopt
    // at the end. After a failure the buffered bytes are dropped and the
    // failure is answered.
    Result<std::optional<std::string>> read(std::size_t max_bytes);
    // read() that appends the chunk to `out` in place, sparing a stream
    // gathered whole a copy of every byte; answers its length, 0 at the end.
    Result<std::size_t> read_into(std::string& out, std::size_t max_bytes);
    // Hands the rest of the body to `sink` piece by piece as it arrives,
    // on the client's thread, with no hand-over per piece and no buffer in
    // between; what arrived before is handed over here first, in order.
    // Waits for the end; a failure of the sink ends the exchange with it.
    // Once this returns, or the exchange is dropped, no call of the sink
    // runs. The sink must not block on this exchange.
    Result<void> stream_to(std::function<Result<void>(std::string_view)> sink);
    // Whether read() would answer at once: bytes are buffered, the answer
    // has ended or the exchange failed. Never waits.
    bool ready() const;
    // The URL being fetched: the request's own parsed handle.
    const Url& url() const;
    // Whether the exchange failed because the answer broke a limit (body
    // cap, header limits) rather than for want of an answer.
    bool oversized() const;
    // Ends the exchange from any thread; waiting and later calls fail with
    // "request cancelled". Idempotent.
    void cancel();

private:
    friend class Client;
    explicit Exchange(std::shared_ptr<detail::ExchangeState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ExchangeState> m_state;
};

struct Response {
    ResponseHead head;
    std::string body;
};

// How a request failed to bring back a whole answer.
enum class FetchFailureKind {
    // Refused before sending (check_method/check_headers).
    Refused,
    // Nothing usable came back: connect, TLS, a time-out, a cancel, a
    // connection closed before or during the answer.
    NoAnswer,
    // An answer came but broke a limit: body cap, header limits.
    Oversized,
};

struct FetchFailure {
    FetchFailureKind kind;
    Failure failure;
};

// Codes of transfer failures that callers word their own way.
inline constexpr std::string_view timed_out_code = "timed out";
inline constexpr std::string_view body_too_large_code = "body too large";
// The connection closed before the answer's announced end.
inline constexpr std::string_view cut_short_code = "cut short";

class Client {
public:
    // Fails with "invalid extra CA: {why}" when extra_ca_pem holds no
    // certificate or a broken one.
    static Result<std::unique_ptr<Client>> make(ClientOptions options = {});
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Cancels every exchange still running and joins the thread.
    ~Client();

    // Checks the request and hands it to the client's thread. Fails with
    // "invalid method {}", "invalid header name {}", "invalid value of
    // header {}", "too many request headers: at most 128" and "request
    // headers exceed 65536 bytes"; an exchange's own failures come from it.
    Result<std::unique_ptr<Exchange>> start(Request request);

    // start(), head() and the whole body (use max_body_bytes).
    Result<Response> fetch(Request request);
    // fetch() that tells a missing answer from an oversized one.
    std::expected<Response, FetchFailure> fetch_classified(Request request);

private:
    explicit Client(std::shared_ptr<detail::Engine> engine) : m_engine(std::move(engine)) {}
    std::shared_ptr<detail::Engine> m_engine;
};

// The checks start() makes, for callers that refuse early: "invalid method
// {}", and for headers those listed at start().
Result<void> check_method(std::string_view method);
Result<void> check_headers(const std::vector<Header>& headers);

// Whether a header's value must never be logged.
bool is_sensitive_header(std::string_view name);

// The request's headers as one loggable line, sensitive values redacted.
std::string describe_headers(const Request& request);

// Exchanges whose state is still alive, in the caller's hands or the
// client's thread; any thread. Tests use it to see that none leaks.
std::size_t open_exchanges();

namespace testing {
// Where the system's authorities are read from, in place of libcurl's
// built-in bundle file and folder (empty for none), for tests that change
// them; restore_system_authorities() goes back to the built-in ones.
void set_system_authorities(std::string file, std::string folder);
void restore_system_authorities();
}  // namespace testing

}  // namespace bc::net::http
