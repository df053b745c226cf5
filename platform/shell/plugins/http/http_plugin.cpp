/*
 * Fetches URLs for a page in separate calls linked by resource ids: `fetch` checks the arguments
 * and stores a PreparedFetch, `fetch_send` runs it once and swaps it for a BodyStream, and
 * `fetch_read_body` hands out the body in chunks until it ends. These three run on the blocking
 * pool under a limit for each web view, while the two cancel commands run directly on the caller's
 * thread. Cancelling hangs on the resources' destructors: dropping one cancels the exchange it
 * still holds. A `data:` URL takes the same path with its bytes already in memory.
 */
#include "platform/shell/plugins/http/http_plugin.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/resources.hpp"
#include "platform/shell/url_pattern/url_pattern.hpp"
#include "runtime/runtime.hpp"
#include "util/base64.hpp"
#include "util/data_url.hpp"

namespace bc::platform::shell {
namespace {

using net::http::Header;
using net::http::Url;

constexpr std::size_t max_data_url_length = 16 * 1024 * 1024;
constexpr std::size_t max_request_body = 16 * 1024 * 1024;
// Counted before base64, which makes the text sent to the page about a third longer.
constexpr std::size_t body_chunk_bytes = 256 * 1024;
// Redirects followed, not requests made: one fetch may send up to 11 requests.
constexpr int max_redirects = 10;
// Counted for each web view, not for the whole app.
constexpr int max_waiting_calls = 128;
constexpr std::uint64_t max_timeout_ms = 24ull * 3600 * 1000;
// A peer that sends nothing for this long ends the request, so no call waits
// for ever on a silent server.
constexpr std::chrono::seconds stall_timeout{120};

// ---- base64 as data: URLs and request bodies may carry it (lenient) ----

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes base64, ASCII white space skipped, padding optional.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // `bits` gathers 6 bits from each character and is emptied after every fourth, so it never
    // holds more than 24.
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        // After the first `=` only white space and more `=` may follow: "TQ==TQ==" is refused, not
        // read as two texts joined.
        if (padding > 0) return std::nullopt;
        const std::size_t value = base64_alphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += char(bits >> 16);
            out += char((bits >> 8) & 0xff);
            out += char(bits & 0xff);
            bits = 0;
            count = 0;
        }
    }
    // One character left over holds 6 bits, less than a byte, so the text is refused. Two leave 12
    // bits and three leave 18, of which the low 4 or 2 are dropped. "TWE" gathers 79236, which
    // yields 77 and 97, "Ma", the same as "TWE=".
    if (count == 1 || padding > 2) return std::nullopt;
    if (count == 2) out += char((bits >> 4) & 0xff);
    if (count == 3) {
        out += char((bits >> 10) & 0xff);
        out += char((bits >> 2) & 0xff);
    }
    return out;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
    // Folds A to Z only, whatever the locale, which is what method and header names need.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The scheme of a URL text as the URL standard reads it (lower case), or
// empty when the text has none.
std::string scheme_of(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    std::string scheme;
    for (char c : text) {
        if (c == ':') return scheme;
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(later && !scheme.empty())) return {};
        scheme += alpha ? char(c | 0x20) : c;
    }
    return {};
}

// "data:[<media type>][;base64],<data>", read as browsers read it.
Result<util::data_url::DataUrl> decode_data_url(std::string_view text) {
    // As scheme_of reads it: leading controls and spaces are no part of it.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    auto decoded = util::data_url::decode(text, max_data_url_length);
    if (decoded) return decoded;
    // Any other failure is reported as bad base64; `prepare` has already turned away text over the
    // length limit.
    if (decoded.error().code() == util::data_url::no_comma_code) return fail("invalid data URL: it has no \",\"");
    return fail("invalid data URL: its data is not base64");
}

// ---- scopes ----

struct UrlScope {
    std::vector<UrlPattern> allow;
    std::vector<UrlPattern> deny;

    bool admits(const Url& url) const {
        const UrlParts parts{url.scheme(), url.username(), url.password(), url.host(),
                             url.port(),   url.path(),     url.query(),    url.fragment()};
        // Deny is tested first and wins over any allow. With an empty allow list nothing is
        // admitted.
        if (std::ranges::any_of(deny, [&](const UrlPattern& p) { return p.matches(parts); })) return false;
        return std::ranges::any_of(allow, [&](const UrlPattern& p) { return p.matches(parts); });
    }
    Result<void> check(const Url& url) const {
        if (!admits(url)) return fail("url not allowed on the configured scope: {}", url.text());
        return {};
    }
};

Result<UrlScope> scope_of(const CallScopes& scopes) {
    UrlScope out;
    // One pattern that does not parse fails the whole call. Skipping it instead would, for a deny
    // entry, silently widen the scope.
    for (std::string_view value : scopes.allow("url")) out.allow.push_back(BC_TRY(UrlPattern::parse(value)));
    for (std::string_view value : scopes.deny("url")) out.deny.push_back(BC_TRY(UrlPattern::parse(value)));
    return out;
}

// ---- resources ----

// What a fetch prepared; shared by its resource and a running send.
struct PreparedFetch {
    // The fields above the mutex are filled by `prepare` before the object is shared. After that
    // only the single `run` that `sent` lets through touches them, so they need no lock.
    std::string method;
    // `prepare` sets exactly one of `url` and `data`; `run` picks its path by which one it finds.
    std::optional<Url> url;                       // http and https
    std::optional<util::data_url::DataUrl> data;  // data:
    std::string data_url_text;
    std::vector<Header> headers;
    std::string body;
    std::optional<std::chrono::milliseconds> timeout;
    UrlScope scope;

    std::mutex mutex;
    bool sent = false;                          // guarded by mutex
    bool cancelled = false;                     // guarded by mutex
    // The exchange a cancel must reach: set for each hop, and emptied once the body has taken it
    // over.
    std::shared_ptr<net::http::Exchange> live;  // guarded by mutex

    void cancel() {
        std::shared_ptr<net::http::Exchange> exchange;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            // The pointer is copied under the lock and used after it, so the mutex is not held
            // while the exchange is cancelled. When no exchange is live yet, the flag alone
            // carries the cancel to `run`.
            exchange = live;
        }
        if (exchange) exchange->cancel();
    }
};

// Ties the request to its id: once the table lets go of this object, a send still running is
// cancelled. `send` therefore keeps the PreparedFetch and not this resource.
struct FetchResource final : Resource {
    explicit FetchResource(std::shared_ptr<PreparedFetch> f) : fetch(std::move(f)) {}
    ~FetchResource() override { fetch->cancel(); }
    std::shared_ptr<PreparedFetch> fetch;
};

// A response body: a live exchange, or the bytes of a data: URL.
struct BodyStream {
    // Null for a `data:` URL, whose content is in `bytes`.
    std::shared_ptr<net::http::Exchange> exchange;
    std::string bytes;
    std::size_t offset = 0;
    std::mutex read_mutex;  // one read at a time, in order

    Result<std::optional<std::string>> next() {
        // Held through the whole read, so calls made at the same time get successive chunks.
        // Cancelling does not take this lock and so need not wait for a slow read.
        std::lock_guard lock(read_mutex);
        if (exchange) return exchange->read(body_chunk_bytes);
        // An empty optional marks the end. A body of 614400 bytes comes as 262144, 262144 and
        // 90112 bytes and then the end; an empty body ends on the first read.
        if (offset >= bytes.size()) return std::optional<std::string>();
        std::string chunk = bytes.substr(offset, body_chunk_bytes);
        offset += chunk.size();
        return std::optional<std::string>(std::move(chunk));
    }
};

// Dropping the resource cancels the exchange even while a read is using it; that read's own
// pointer keeps the stream alive until it returns.
struct BodyResource final : Resource {
    explicit BodyResource(std::shared_ptr<BodyStream> s) : stream(std::move(s)) {}
    ~BodyResource() override {
        if (stream->exchange) stream->exchange->cancel();
    }
    std::shared_ptr<BodyStream> stream;
};

bool is_redirect(long status) {
    // The statuses that `run` follows; others in the 300s, such as 304, go to the page as they
    // are.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Json headers_json(const std::vector<Header>& headers) {
    // Pairs in an array, not an object, keep the order and let a name such as `set-cookie` appear
    // more than once.
    Json out = Json::array();
    for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
    return out;
}

// Calls of each web view on the blocking pool, so one page cannot take the
// pool from the others.
class WaitingCalls {
public:
    bool enter(const std::string& owner) {
        std::lock_guard lock(m_mutex);
        // Creates the entry at zero for an owner not seen yet. A refused call adds nothing to the
        // count, so `leave` must be called only after an `enter` that returned true.
        int& count = m_counts[owner];
        if (count >= max_waiting_calls) return false;
        ++count;
        return true;
    }
    void leave(const std::string& owner) {
        std::lock_guard lock(m_mutex);
        // The entry goes when its count reaches zero, so the map holds only web views with calls
        // under way.
        if (auto found = m_counts.find(owner); found != m_counts.end() && --found->second <= 0) m_counts.erase(found);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, int, std::less<>> m_counts;  // guarded by m_mutex
};

// ---- the plugin ----

class HttpPlugin final : public Plugin {
public:
    explicit HttpPlugin(HttpPluginOptions options) : m_options(std::move(options)) {}

    std::string_view name() const override { return "http"; }

    Result<void> setup(const AppHandle&) override {
        auto made = net::http::Client::make(m_options.client);
        if (!made) return fail(std::move(made).error().context("failed to set up the http plugin"));
        // Left null when setup fails; `waiting` tests for that, so `send` is never run without a
        // client.
        m_client = std::shared_ptr<net::http::Client>(std::move(*made));
        return {};
    }

    bool invoke(Invoke call) override {
        const std::string& command = call.command();
        if (command == "fetch") {
            // Off the caller's thread too: a data: URL may take a while to decode.
            waiting(std::move(call), [](const Invoke& c) { return prepare(c); });
        } else if (command == "fetch_send") {
            waiting(std::move(call), [client = m_client](const Invoke& c) { return send(*client, c); });
        } else if (command == "fetch_read_body") {
            waiting(std::move(call), [](const Invoke& c) { return read_body(c); });
        } else if (command == "fetch_cancel") {
            // Cancels skip the pool and its limit, so a web view whose 128 places are all taken by
            // slow calls can still free them.
            std::move(call.resolver).respond(cancel<FetchResource>(call));
        } else if (command == "fetch_cancel_body") {
            std::move(call.resolver).respond(cancel<BodyResource>(call));
        } else {
            return false;
        }
        return true;
    }

private:
    // Runs a call on the blocking pool, within the bound of calls waiting
    // there at once (most wait on the network).
    template <class F>
    void waiting(Invoke call, F work) {
        if (!m_client) {
            std::move(call.resolver).reject_message("the http plugin is not set up");
            return;
        }
        // Copied out first, because the call is moved into the task and the count must be given
        // back under the same name.
        const std::string owner = call.webview().token();
        if (!m_waiting->enter(owner)) {
            std::move(call.resolver)
                .reject_message(fmt::format("too many http calls waiting at once: at most {}", max_waiting_calls));
            return;
        }
        // The receiver is dropped: the call answers through its resolver.
        (void)runtime::spawn_blocking(
            [count = m_waiting, owner, call = std::make_shared<Invoke>(std::move(call)), work]() mutable {
                auto result = work(*call);
                // The place is given back before the answer goes out, so a page that calls again
                // on getting it finds the place free. The task holds its own pointer to the
                // counter, which may thus outlive the plugin.
                count->leave(owner);
                std::move(call->resolver).respond(std::move(result));
            });
    }

    static Result<Json> prepare(const Invoke& call) {
        auto fetch = std::make_shared<PreparedFetch>();
        const std::string url_text = BC_TRY(call.arg<std::string>("url"));
        const std::string scheme = scheme_of(url_text);
        // A `data:` URL is decoded here and contacts no host, so the URL scope is not consulted
        // for it.
        if (scheme == "data") {
            if (url_text.size() > max_data_url_length) return fail("URL is longer than {} bytes", max_data_url_length);
            fetch->data = BC_TRY(decode_data_url(url_text));
            fetch->data_url_text = url_text;
        } else if (scheme.empty() || scheme == "http" || scheme == "https") {
            Url url = BC_TRY(Url::parse(url_text));
            // With no scope configured nothing is allowed, and the page sees the same message as
            // for a URL that no pattern admits.
            if (call.scopes.empty()) return fail("url not allowed on the configured scope: {}", url.text());
            fetch->scope = BC_TRY(scope_of(call.scopes));
            BC_TRY(fetch->scope.check(url));
            fetch->url.emplace(std::move(url));
        } else {
            return fail("scheme {} not supported", scheme);
        }

        std::string method = BC_TRY(call.arg<std::string>("method"));
        // The listed names are put in upper case, so "patch" is sent as "PATCH". Other methods
        // keep the case they were given.
        for (std::string_view standard : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"}) {
            if (same_ascii_case(method, standard)) method = standard;
        }
        // Compared without regard to case, since the loop above does not fold these names: "trace"
        // is refused like "TRACE".
        for (std::string_view forbidden : {"CONNECT", "TRACE", "TRACK"}) {
            if (same_ascii_case(method, forbidden)) return fail("method {} is not allowed", method);
        }
        BC_TRY(net::http::check_method(method));
        fetch->method = std::move(method);

        const Json* headers = BC_TRY(call.argument_value("headers"));
        // Absent and null both mean no extra headers.
        if (headers != nullptr && !headers->is_null()) {
            if (!headers->is_array()) {
                return fail(invalid_args("headers", call.command(), "expected an array of [name, value] pairs"));
            }
            if (headers->size() > net::http::max_request_headers) {
                return fail("too many request headers: at most {}", net::http::max_request_headers);
            }
            for (const Json& pair : *headers) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                    return fail(invalid_args("headers", call.command(), "expected an array of [name, value] pairs"));
                }
                fetch->headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
            BC_TRY(net::http::check_headers(fetch->headers));
        }
        const auto data = BC_TRY(call.arg<std::optional<std::string>>("data"));
        if (data) {
            // Tested on the encoded text, before any decoding: 16777216 / 3 * 4 + 4 is 22369624
            // characters, the padded length of a 16 MiB body. White space in the text counts
            // towards it.
            if (data->size() > max_request_body / 3 * 4 + 4) {
                return fail("request body is larger than {} bytes", max_request_body);
            }
            auto decoded = base64_decode(*data);
            if (!decoded) return fail(invalid_args("data", call.command(), "expected base64 or null"));
            fetch->body = std::move(*decoded);
        }
        const auto timeout = BC_TRY(call.arg<std::optional<std::uint64_t>>("timeout_ms"));
        // Cut down to a day before the conversion, so a huge value cannot turn negative in the
        // signed milliseconds or overflow the deadline added up in `run`.
        if (timeout) fetch->timeout = std::chrono::milliseconds(std::min(*timeout, max_timeout_ms));

        // Nothing has been contacted yet; the page gets an id that only its own web view can send
        // or cancel.
        const ResourceId rid =
            BC_TRY(call.app().resources().add(call.webview(), std::make_shared<FetchResource>(fetch)));
        return Json(rid);
    }

    static Result<Json> send(net::http::Client& client, const Invoke& call) {
        const ResourceId rid = BC_TRY(call.arg<ResourceId>("rid"));
        ResourceTable& table = call.app().resources();
        // Copies the shared PreparedFetch out of the resource, so it stays valid if a cancel
        // closes the id during the send.
        const std::shared_ptr<PreparedFetch> fetch = BC_TRY(table.get<FetchResource>(call.webview(), rid))->fetch;
        {
            std::lock_guard lock(fetch->mutex);
            if (fetch->sent) return fail("request {} was already sent", rid);
            // Claimed under the lock, so of two sends racing on one id only one goes on. `run`
            // relies on this, as it moves the URL or the data out of the fetch.
            fetch->sent = true;
        }
        // For a network request this returns once the final response head is in; the body is still
        // to be read.
        auto answered = run(client, *fetch);
        // The request is used up either way; a cancel may have closed it first.
        (void)table.close(call.webview(), rid);
        // A failure is passed on only after the close above, so a failed request gives up its id
        // too.
        auto [reply, stream] = BC_TRY(std::move(answered));
        const ResourceId body = BC_TRY(table.add(call.webview(), std::make_shared<BodyResource>(std::move(stream))));
        // This is the body's id, a new one; the request's id is no longer valid.
        reply["rid"] = body;
        return reply;
    }

    // The exchange with its redirects, each hop tested before it is contacted.
    static Result<std::pair<Json, std::shared_ptr<BodyStream>>> run(net::http::Client& client, PreparedFetch& fetch) {
        auto stream = std::make_shared<BodyStream>();
        if (fetch.data) {
            stream->bytes = std::move(fetch.data->body);
            // A `data:` URL has no server, so the reply is made up: status 200, the media type as
            // its one header, and the URL text as the page gave it.
            Json reply = {{"status", 200},
                          {"statusText", "OK"},
                          {"headers", headers_json({{"content-type", fetch.data->media_type}})},
                          {"url", fetch.data_url_text}};
            return std::pair{std::move(reply), std::move(stream)};
        }
        const bool has_deadline = fetch.timeout.has_value();
        // One deadline covers all hops: with a timeout of 5000 ms and 3000 ms spent on the first
        // hop, the second gets about 2000. The value is used only if a timeout was given.
        const auto deadline = std::chrono::steady_clock::now() + fetch.timeout.value_or(std::chrono::milliseconds(0));
        Url url = std::move(*fetch.url);
        std::string method = fetch.method;
        std::vector<Header> headers = fetch.headers;
        std::string body = fetch.body;
        for (int redirects = 0;; ++redirects) {
            // Taken before the URL is moved into the request, as the reply must name the URL that
            // answered last.
            const std::string url_text = url.text();
            // The tested URL itself goes out: its parsed handle moves into the request.
            net::http::Request request{.method = method, .url = std::move(url), .headers = headers, .body = body};
            request.stall_timeout = stall_timeout;
            if (has_deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // A timeout of 0 ends here, before the first request goes out.
                if (left.count() <= 0) return fail("request timed out");
                request.total_timeout = left;
            }
            std::shared_ptr<net::http::Exchange> exchange = BC_TRY(client.start(std::move(request)));
            {
                std::lock_guard lock(fetch.mutex);
                // A cancel that came while the request was starting, or between two hops, found no
                // new exchange to stop and only set the flag. Testing it under the lock that
                // publishes `live` leaves no gap: the cancel is either seen here or finds the
                // exchange.
                if (fetch.cancelled) return fail("request cancelled");
                fetch.live = exchange;
            }
            const net::http::ResponseHead* head = BC_TRY(exchange->head());
            const auto location = head->header("location");
            // A redirect status without a `location` header has nowhere to go and is handed to the
            // page as a normal response.
            if (!is_redirect(head->status) || !location) {
                Json reply = {{"status", head->status},
                              {"statusText", head->status_text},
                              {"headers", headers_json(head->headers)},
                              {"url", url_text}};
                {
                    // From here the body owns the exchange: closing the used-up
                    // request must not cancel it.
                    std::lock_guard lock(fetch.mutex);
                    fetch.live.reset();
                }
                stream->exchange = std::move(exchange);
                return std::pair{std::move(reply), std::move(stream)};
            }
            // Tested after the answer is in: the tenth redirect is still followed, and an eleventh
            // fails.
            if (redirects == max_redirects) return fail("too many redirects: at most {}", max_redirects);
            const Url& current = exchange->url();
            // Resolved against the URL that answered, so a relative location such as "/b" stays on
            // that host.
            Url next = BC_TRY(current.resolve(*location));
            BC_TRY(fetch.scope.check(next));
            // This response's body is not wanted. `head` and `current` are still read below, so
            // `exchange` must stay in scope until the end of the turn.
            exchange->cancel();
            // As browsers do: 303 turns into GET, and so do 301 and 302 after POST.
            if ((head->status == 303 && method != "GET" && method != "HEAD") ||
                ((head->status == 301 || head->status == 302) && method == "POST")) {
                // A POST answered with 302 goes on as GET without its body, and the headers
                // describing that body go too. A PUT answered with 302, or anything answered with
                // 307 or 308, keeps its method and body.
                method = "GET";
                body.clear();
                std::erase_if(headers, [](const Header& h) {
                    return same_ascii_case(h.first, "content-type") || same_ascii_case(h.first, "content-encoding") ||
                           same_ascii_case(h.first, "content-language") || same_ascii_case(h.first, "content-location");
                });
            }
            // The headers are removed from the list that later hops use, so a redirect back to the
            // first origin does not bring them back.
            if (next.origin() != current.origin()) {
                // Credentials meant for one origin never travel to another.
                std::erase_if(headers, [](const Header& h) { return net::http::is_sensitive_header(h.first); });
            }
            url = std::move(next);
        }
    }

    static Result<Json> read_body(const Invoke& call) {
        const ResourceId rid = BC_TRY(call.arg<ResourceId>("rid"));
        ResourceTable& table = call.app().resources();
        // Holds the stream itself, so a cancel may drop the resource while the read below is
        // waiting.
        const std::shared_ptr<BodyStream> stream = BC_TRY(table.get<BodyResource>(call.webview(), rid))->stream;
        auto chunk = stream->next();
        // The id is closed on an error as well as at the end, so the page need not cancel a body
        // it has read to the end, and a further read fails on the id.
        if (!chunk || !*chunk) {
            (void)table.close(call.webview(), rid);  // ended; a cancel may have closed it first
        }
        if (!chunk) return fail(std::move(chunk).error());
        if (!*chunk) return Json{{"done", true}};
        return Json{{"data", util::base64::encode(**chunk)}};
    }

    template <class R>
    static Result<Json> cancel(const Invoke& call) {
        const ResourceId rid = BC_TRY(call.arg<ResourceId>("rid"));
        ResourceTable& table = call.app().resources();
        // Only its own kind: a body id does not cancel as a request.
        BC_TRY(table.get<R>(call.webview(), rid));
        // Closing is the whole cancel: once the table drops the resource, its destructor stops the
        // exchange.
        BC_TRY(table.close(call.webview(), rid));
        return Json(nullptr);
    }

    HttpPluginOptions m_options;
    // Shared with each running send, so the client lives until the last of them is done.
    std::shared_ptr<net::http::Client> m_client;
    std::shared_ptr<WaitingCalls> m_waiting = std::make_shared<WaitingCalls>();
};

}  // namespace

std::unique_ptr<Plugin> http_plugin(HttpPluginOptions options) {
    return std::make_unique<HttpPlugin>(std::move(options));
}

}  // namespace bc::platform::shell
