/*
 * Carries sync traffic to the backend: it checks the address and token once, sends shape reads and
 * JSON writes, and turns what comes back into messages or classified errors. Both kinds of request
 * go through transport_exchange, which keeps a failure before the head apart from one inside the
 * body. get_shape then judges the status itself and decodes the messages, while post_json hands
 * status and body to its caller. Header values, charsets and retry delays are read by free
 * functions that keep no state.
 */
#include "plugins/sync/transport.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "plugins/sync/json.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::sync {

namespace {

// Plain http to a loopback host is for debug builds only (set by CMake).
#ifdef BC_SYNC_ALLOW_LOOPBACK_HTTP
constexpr bool transport_allows_loopback_http = true;
#else
constexpr bool transport_allows_loopback_http = false;
#endif

// Bytes asked for per read. The total is bounded by max_body_bytes of the request, not by this.
constexpr std::size_t transport_read_chunk = 256 * 1024;

// Accepts tab and 0x20 to 0x7E. The cast matters where char is signed: a byte such as 0xC3 would
// otherwise be negative.
bool transport_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::string transport_lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// `name` must be given in lower case, since only the header's own name is folded. The first match
// wins. The result points into `headers` and must not outlive them.
std::optional<std::string_view> transport_header(const std::vector<net::http::Header>& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && transport_lower(key) == name) return std::string_view(value);
    }
    return std::nullopt;
}

// A value with a byte outside visible ASCII counts as an absent header, so callers have one case
// to handle instead of two.
std::optional<std::string> transport_text_header(const std::vector<net::http::Header>& headers, std::string_view name) {
    auto value = transport_header(headers, name);
    if (!value || !transport_visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

bool transport_is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    return host.starts_with("127.");
}

// application/x-www-form-urlencoded.
std::string transport_form_encode(std::string_view text) {
    // Works on bytes, so a UTF-8 character becomes several escapes: "a/b é" gives "a%2Fb+%C3%A9",
    // where 0xC3 splits into the digits C and 3.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

// ---- HTTP dates (IMF-fixdate, RFC 850, asctime) ----

int transport_month(std::string_view name) {
    // Counts from 0, as tm_mon does, and matches case exactly; -1 stands for an unknown name.
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < months.size(); ++i) {
        if (months[i] == name) return static_cast<int>(i);
    }
    return -1;
}

bool transport_digits(std::string_view text, int& out) {
    // std::from_chars alone would accept a minus sign and stop quietly at the first other
    // character, so the whole text is checked first. A number too large for int still fails below.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

// Takes exactly HH:MM:SS. Second 60 is let through for leap seconds, and timegm carries it into
// the next minute. On failure some fields may already be set, so the caller must drop `tm`.
bool transport_clock(std::string_view text, std::tm& tm) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    return transport_digits(text.substr(0, 2), tm.tm_hour) && transport_digits(text.substr(3, 2), tm.tm_min) &&
           transport_digits(text.substr(6, 2), tm.tm_sec) && tm.tm_hour <= 23 && tm.tm_min <= 59 && tm.tm_sec <= 60;
}

// Runs of spaces count as one separator, which the asctime form needs: "Nov  6" pads a one-digit
// day. The words are views into `text`.
std::vector<std::string_view> transport_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        const auto start = at;
        while (at < text.size() && text[at] != ' ') ++at;
        if (at > start) out.push_back(text.substr(start, at - start));
    }
    return out;
}

// Checks that the name is a weekday, not that it fits the date.
bool transport_weekday(std::string_view name, bool full) {
    static constexpr std::array<std::string_view, 7> shorts = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 7> longs = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                              "Friday", "Saturday", "Sunday"};
    const auto& names = full ? longs : shorts;
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The three forms differ in their number of words, 6, 4 and 5, so the count and the weekday choose
// the branch. Once a branch is entered, a bad field ends the parse without trying the others.
std::optional<std::time_t> transport_http_date(std::string_view text, SystemClock::time_point now) {
    std::tm tm{};
    const auto words = transport_words(text);
    if (words.size() == 6 && words[0].size() == 4 && words[0].back() == ',' &&
        transport_weekday(words[0].substr(0, 3), false) && words[5] == "GMT") {
        // Sun, 06 Nov 1994 08:49:37 GMT
        tm.tm_mon = transport_month(words[2]);
        if (words[1].size() != 2 || !transport_digits(words[1], tm.tm_mday) || tm.tm_mon < 0 || words[3].size() != 4 ||
            !transport_digits(words[3], tm.tm_year) || !transport_clock(words[4], tm))
            return std::nullopt;
        // tm_year counts from 1900, so 1994 becomes 94.
        tm.tm_year -= 1900;
    } else if (words.size() == 4 && words[0].size() > 1 && words[0].back() == ',' &&
               transport_weekday(words[0].substr(0, words[0].size() - 1), true) && words[3] == "GMT") {
        // Sunday, 06-Nov-94 08:49:37 GMT
        const auto date = words[1];
        int year = 0;
        if (date.size() != 9 || date[2] != '-' || date[6] != '-' || !transport_digits(date.substr(0, 2), tm.tm_mday) ||
            !transport_digits(date.substr(7, 2), year) || !transport_clock(words[2], tm))
            return std::nullopt;
        tm.tm_mon = transport_month(date.substr(3, 3));
        if (tm.tm_mon < 0) return std::nullopt;
        // A two-digit year more than 50 years ahead is in the past century.
        const std::time_t now_t = SystemClock::to_time_t(now);
        std::tm now_tm{};
        ::gmtime_r(&now_t, &now_tm);
        // Puts the two digits into the current century first. With now in 2030, year 94 gives
        // 2094, which is past 2080 and becomes 1994; year 40 stays 2040.
        int full = (now_tm.tm_year + 1900) / 100 * 100 + year;
        if (full > now_tm.tm_year + 1900 + 50) full -= 100;
        tm.tm_year = full - 1900;
    } else if (words.size() == 5 && transport_weekday(words[0], false)) {
        // Sun Nov  6 08:49:37 1994
        tm.tm_mon = transport_month(words[1]);
        // The day may have one digit here, while the other two forms insist on two.
        if (tm.tm_mon < 0 || words[2].size() > 2 || !transport_digits(words[2], tm.tm_mday) ||
            !transport_clock(words[3], tm) || words[4].size() != 4 || !transport_digits(words[4], tm.tm_year))
            return std::nullopt;
        tm.tm_year -= 1900;
    } else {
        return std::nullopt;
    }
    // timegm normalises fields that are out of range instead of refusing them, so day 0 or day 45
    // has to be stopped here.
    if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone. It reports
    // an error as -1.
    const std::time_t at = ::timegm(&tm);
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    return at;
}

// ---- body decoding ----

std::string transport_decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    // Joins the two bytes at `at`; the caller must have checked that both exist.
    auto unit = [&](std::size_t at) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    };
    while (i + 1 < bytes.size()) {
        char32_t c = unit(i);
        i += 2;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                const char32_t low = unit(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    // The unit after a lone high surrogate is not consumed; the next round decodes
                    // it on its own, so one broken unit costs one character.
                    c = util::text::replacement_character;
                }
            } else {
                c = util::text::replacement_character;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = util::text::replacement_character;
        }
        util::text::append_utf8(out, c);
    }
    // An odd byte left at the end cannot form a unit and becomes one replacement character.
    if (i < bytes.size()) util::text::append_utf8(out, util::text::replacement_character);
    return out;
}

std::string transport_decode_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // In Latin-1 the byte is the code point, so 0xE9 becomes the UTF-8 bytes C3 A9. Without the
    // cast a signed char would give a wrong, huge code point.
    for (char c : bytes) util::text::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

// Expects a content type already in lower case. The first charset parameter wins and its quotes
// are removed: `text/plain; charset="utf-8"` gives utf-8. Without one the result is empty.
std::string transport_charset(std::string_view content_type) {
    std::size_t at = 0;
    while ((at = content_type.find(';', at)) != std::string_view::npos) {
        ++at;
        // For the last parameter find gives npos, and the large count that results is cut by
        // substr to the end of the text.
        auto param = util::text::trim(content_type.substr(at, content_type.find(';', at) - at));
        if (!param.starts_with("charset=")) continue;
        auto value = param.substr(8);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(util::text::trim(value));
    }
    return {};
}

// The body as UTF-8 text by its BOM, else its charset, else UTF-8.
std::string transport_decode_body(std::string_view content_type, std::string_view body) {
    // A byte order mark beats the declared charset and is removed from the text. A charset that is
    // not listed below is read as UTF-8.
    if (body.starts_with("\xEF\xBB\xBF")) return util::text::to_valid_utf8(body.substr(3));
    if (body.starts_with("\xFE\xFF")) return transport_decode_utf16(body.substr(2), true);
    if (body.starts_with("\xFF\xFE")) return transport_decode_utf16(body.substr(2), false);
    const std::string charset = transport_charset(content_type);
    // UTF-16 without a BOM is big-endian.
    if (charset == "utf-16be" || charset == "utf-16") return transport_decode_utf16(body, true);
    if (charset == "utf-16le") return transport_decode_utf16(body, false);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" || charset == "l1")
        return transport_decode_latin1(body);
    return util::text::to_valid_utf8(body);
}

SyncTransportError transport_error(SyncTransportErrorKind kind, std::string message,
                                   std::optional<std::uint64_t> retry_after = std::nullopt) {
    return SyncTransportError{kind, std::move(message), retry_after};
}

// Sorting brings equal names side by side, so one pass finds them; with several duplicates the
// smallest name is reported. It looks at the object's own members, not at nested ones, and finds
// nothing in a value that is not an object.
std::optional<std::string_view> transport_duplicate_member(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    std::vector<std::string_view> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.emplace_back(it.key());
    std::sort(keys.begin(), keys.end());
    auto dup = std::adjacent_find(keys.begin(), keys.end());
    if (dup == keys.end()) return std::nullopt;
    return *dup;
}

// Exactly one of body and body_failure is set once transport_exchange returns, so a caller that
// finds no body may dereference the failure.
struct TransportReply {
    net::http::ResponseHead head;
    // The body text, or nothing when reading it failed.
    std::optional<std::string> body;
    std::optional<net::http::FetchFailure> body_failure;
};

// One exchange: its head and its whole body (up to the request's cap). A
// failure before the head is the answer; a failure while reading the body is
// kept beside the head.
std::expected<TransportReply, net::http::FetchFailure> transport_exchange(const SyncHttpClient& client,
                                                                          net::http::Request request) {
    // Refused is later classified as terminal, so a missing client is not retried.
    if (!client.client)
        return std::unexpected(
            net::http::FetchFailure{net::http::FetchFailureKind::Refused, Failure("sync HTTP client is missing")});
    // Replaces whatever timeout the request carried, so the limit of the SyncHttpClient holds for
    // every exchange.
    request.total_timeout = client.request_timeout;
    auto started = client.client->start(std::move(request));
    if (!started)
        return std::unexpected(
            net::http::FetchFailure{net::http::FetchFailureKind::Refused, std::move(started).error()});
    auto& exchange = **started;
    // Asks the exchange at the moment of failure whether the cap was hit. The distinction decides
    // on a retry: Oversized ends as terminal, NoAnswer as retryable.
    auto failure_of = [&](Failure failure) {
        return net::http::FetchFailure{exchange.oversized() ? net::http::FetchFailureKind::Oversized
                                                            : net::http::FetchFailureKind::NoAnswer,
                                       std::move(failure)};
    };
    auto head = exchange.head();
    if (!head) return std::unexpected(failure_of(std::move(head).error()));
    TransportReply reply{**head, std::string(), std::nullopt};
    for (;;) {
        auto chunk = exchange.read(transport_read_chunk);
        if (!chunk) {
            // Drops the part already read, so that a cut-off body is never parsed as if it were
            // whole.
            reply.body.reset();
            reply.body_failure = failure_of(std::move(chunk).error());
            break;
        }
        // A read that succeeds without a chunk marks the end of the body.
        if (!*chunk) break;
        reply.body->append(**chunk);
    }
    return reply;
}

// A failed shape exchange; an oversized answer is an invalid shape response.
SyncTransportError transport_shape_failure(const net::http::FetchFailure& failure) {
    auto error = classify_request_error(failure);
    if (failure.kind == net::http::FetchFailureKind::Oversized)
        error.message = "Invalid shape response: " + error.message;
    return error;
}

}  // namespace

// The timeout goes both into the client and beside it, because transport_exchange sets it again on
// each request. The shared pointer lets copies of the result use one client.
Result<SyncHttpClient> build_sync_http_client(net::http::ClientOptions options, std::chrono::milliseconds timeout) {
    options.total_timeout = timeout;
    auto client = BC_TRY(net::http::Client::make(std::move(options)));
    return SyncHttpClient{std::shared_ptr<net::http::Client>(std::move(client)), timeout};
}

std::string_view transport_error_kind(const SyncTransportError& error) {
    switch (error.kind) {
        case SyncTransportErrorKind::Retryable: return "retryable";
        case SyncTransportErrorKind::MustRefetch: return "must_refetch";
        case SyncTransportErrorKind::Unauthorized: return "unauthorized";
        case SyncTransportErrorKind::Terminal: return "terminal";
    }
    // For a value outside the enum; the switch has no default, so a compiler can warn when a new
    // kind is not handled.
    return "terminal";
}

Result<SyncHttpTransport> SyncHttpTransport::authenticated(const SyncHttpClient& client, std::string_view backend_url,
                                                           const std::optional<std::string>& token) {
    if (!token || util::text::trim(*token).empty()) return fail("sync auth token is not configured");
    std::string_view url = util::text::trim(backend_url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.empty()) return fail("backend URL is not configured");
    // The scheme is judged before the URL parser, which knows only http(s).
    const auto colon = url.find(':');
    const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                            std::isalpha(static_cast<unsigned char>(url[0])) &&
                            std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                            });
    const std::string scheme = has_scheme ? transport_lower(url.substr(0, colon)) : std::string();
    const auto https_only = [] {
        return fail("backend URL must use HTTPS, except local loopback URLs in debug builds");
    };
    if (has_scheme && scheme != "http" && scheme != "https" && url.substr(colon).starts_with("://"))
        return https_only();
    auto parsed = net::http::Url::parse(url);
    if (!parsed) return std::unexpected(std::move(parsed).error().context("backend URL is invalid"));
    // Plain http passes when both the build flag and a loopback host allow it; neither is enough
    // alone.
    if (parsed->scheme() != "https") {
        if (!(transport_allows_loopback_http && parsed->scheme() == "http" &&
              transport_is_loopback_host(parsed->host())))
            return https_only();
    }
    return SyncHttpTransport(std::string(url), *token, client);
}

std::string SyncHttpTransport::shape_url(const ShapeRequest& request) const {
    std::string url = m_base_url;
    if (!request.endpoint.starts_with("/")) url += '/';
    url += request.endpoint;
    std::string query;
    auto add = [&query](std::string_view name, std::string_view value) {
        if (!query.empty()) query += '&';
        query += name;
        query += '=';
        query += transport_form_encode(value);
    };
    if (request.offset) add("offset", *request.offset);
    if (request.handle) add("handle", *request.handle);
    if (request.cursor) add("cursor", *request.cursor);
    if (request.live) add("live", "true");
    if (!query.empty()) {
        // The endpoint may bring a query of its own, which is then extended with '&'.
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += query;
    }
    return url;
}

std::expected<ShapeResponse, SyncTransportError> SyncHttpTransport::get_shape(const ShapeRequest& request) const {
    auto url = net::http::Url::parse(shape_url(request));
    if (!url) return std::unexpected(transport_error(SyncTransportErrorKind::Terminal, url.error().to_string()));
    net::http::Request http{.method = "GET", .url = std::move(*url)};
    http.headers = {{"authorization", "Bearer " + m_token}};
    // Names the header that carries the token as sensitive to the HTTP client.
    http.sensitive_headers = {"authorization"};
    http.max_body_bytes = max_shape_body_bytes;
    auto reply = transport_exchange(m_client, std::move(http));
    if (!reply) return std::unexpected(transport_shape_failure(reply.error()));
    const auto& head = reply->head;
    const bool success = head.status >= 200 && head.status <= 299;
    // A lost body is fatal only to a successful answer, whose content is needed. For other
    // statuses the status still tells the kind, and the body is taken as null.
    if (!reply->body && success) return std::unexpected(transport_shape_failure(*reply->body_failure));
    ShapeResponse response;
    response.headers = shape_headers(head.headers);
    response.table_key = request.table_key;
    Json body = reply->body ? response_body_json(head.headers, *reply->body) : Json();
    // Must come before classify_status, which calls 409 terminal. For a shape it means that the
    // offset is no longer valid and the shape has to be fetched anew.
    if (head.status == 409)
        return std::unexpected(transport_error(SyncTransportErrorKind::MustRefetch,
                                               response_message(body, "Shape offset is no longer valid")));
    if (!success) return std::unexpected(classify_status(head.status, body, response.headers.retry_after_ms));
    // One bad element fails the whole response, so the caller never gets a part of a batch.
    auto decode = [&](const Json& element) -> std::optional<SyncTransportError> {
        auto message = decode_shape_message(element);
        if (!message) {
            return transport_error(SyncTransportErrorKind::Terminal,
                                   "Invalid shape response: " + message.error().to_string());
        }
        response.messages.push_back(std::move(*message));
        return std::nullopt;
    };
    // Takes an array of messages or a single one; a null body, as from an empty reply, gives a
    // response without messages. A body kept as plain text reaches decode and fails, since it is
    // not an object.
    if (body.is_array()) {
        response.messages.reserve(body.size());
        for (const auto& element : body) {
            if (auto error = decode(element)) return std::unexpected(std::move(*error));
        }
    } else if (!body.is_null()) {
        if (auto error = decode(body)) return std::unexpected(std::move(*error));
    }
    return response;
}

// An error status is not a failure here: the reply comes back with its status for the caller to
// judge. The error side is left for a bad URL, a failed exchange or a successful answer whose body
// was lost.
std::expected<SyncJsonReply, SyncTransportError> SyncHttpTransport::post_json(std::string_view path,
                                                                              const Json& value) const {
    std::string text = m_base_url;
    if (!path.starts_with("/")) text += '/';
    text += path;
    auto url = net::http::Url::parse(text);
    if (!url) return std::unexpected(transport_error(SyncTransportErrorKind::Terminal, url.error().to_string()));
    net::http::Request http{.method = "POST", .url = std::move(*url)};
    http.headers = {{"authorization", "Bearer " + m_token}, {"content-type", "application/json"}};
    http.sensitive_headers = {"authorization"};
    http.body = stable_json_string(value);
    http.max_body_bytes = max_write_reply_body_bytes;
    auto reply = transport_exchange(m_client, std::move(http));
    if (!reply) return std::unexpected(classify_request_error(reply.error()));
    const bool success = reply->head.status >= 200 && reply->head.status <= 299;
    if (!reply->body && success) return std::unexpected(classify_request_error(*reply->body_failure));
    SyncJsonReply out;
    out.status = reply->head.status;
    out.body = reply->body ? response_body_json(reply->head.headers, *reply->body) : Json();
    // Moved last, because decoding the body above still reads the content type from these headers.
    out.headers = std::move(reply->head.headers);
    return out;
}

ElectricShapeHeaders shape_headers(const std::vector<net::http::Header>& headers, SystemClock::time_point now) {
    ElectricShapeHeaders out;
    out.retry_after_ms = retry_after_header_ms(headers, now);
    out.handle = transport_text_header(headers, "electric-handle");
    out.offset = transport_text_header(headers, "electric-offset");
    out.cursor = transport_text_header(headers, "electric-cursor");
    out.schema = transport_text_header(headers, "electric-schema");
    auto up_to_date = transport_text_header(headers, "electric-up-to-date");
    // A missing header, or a value other than "true" in any case, means not up to date.
    out.up_to_date = up_to_date && transport_lower(*up_to_date) == "true";
    return out;
}

// Accepts seconds or an HTTP date: "120" gives 120000. Nothing is returned when the header is
// absent or unreadable, which differs from 0, a moment already reached.
std::optional<std::uint64_t> retry_after_header_ms(const std::vector<net::http::Header>& headers,
                                                   SystemClock::time_point now) {
    auto raw = transport_text_header(headers, "retry-after");
    if (!raw) return std::nullopt;
    std::string_view text = util::text::trim(*raw);
    std::string_view digits = text;
    // std::from_chars does not take a plus sign, so it is removed here.
    if (digits.starts_with("+")) digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec != std::errc())
            return std::nullopt;  // more than 64 bits
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        // Stays at the largest value instead of wrapping round when the product does not fit in 64
        // bits.
        return seconds > max / 1000 ? max : seconds * 1000;
    }
    auto date = transport_http_date(text, now);
    if (!date) return std::nullopt;
    const auto at = SystemClock::from_time_t(*date);
    // Also keeps the difference below from being negative, which the unsigned cast would turn into
    // a huge delay.
    if (at <= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count());
}

// Does not fail: an empty body gives null, and text that is not declared as JSON or does not parse
// comes back as a JSON string. The type is lowered once, for both the charset lookup and the
// search below.
Json response_body_json(const std::vector<net::http::Header>& headers, std::string_view body) {
    auto type = transport_header(headers, "content-type");
    const std::string content_type = type && transport_visible_ascii(*type) ? transport_lower(*type) : std::string();
    std::string text = transport_decode_body(content_type, body);
    if (text.empty()) return Json();
    // A search rather than a comparison, because parameters such as "; charset=utf-8" may follow.
    // "application/problem+json" does not match and stays text.
    if (content_type.find("application/json") != std::string::npos) {
        // Members given twice are kept, so that the shape decoder can refuse them.
        if (auto parsed = json::parse_keep_duplicates(text)) return std::move(*parsed);
    }
    return Json(std::move(text));
}

std::string response_message(const Json& body, std::string_view fallback) {
    if (body.is_object()) {
        for (const char* name : {"message", "error", "detail"}) {
            auto it = body.find(name);
            if (it == body.end()) continue;
            if (it->is_string() && !util::text::trim(it->get_ref<const std::string&>()).empty())
                return it->get<std::string>();
            // The first of the three names that is present decides. If its value is blank or not a
            // string, the later names are not tried and the fallback is used.
            break;
        }
    }
    return std::string(fallback);
}

SyncTransportError classify_status(long status, const Json& body, std::optional<std::uint64_t> retry_after_ms) {
    using K = SyncTransportErrorKind;
    // The server's own message takes precedence over the fallback. The delay is passed on just for
    // the statuses that ask for it, so a terminal error never carries one.
    auto make = [&](K kind, std::string_view fallback, bool delay = false) {
        return transport_error(kind, response_message(body, fallback), delay ? retry_after_ms : std::nullopt);
    };
    switch (status) {
        case 400: return make(K::Terminal, "Invalid request");
        case 401: return make(K::Unauthorized, "Unauthorized");
        case 403: return make(K::Terminal, "Forbidden");
        case 404: return make(K::Terminal, "Not found");
        case 408: return make(K::Retryable, "Request timeout", true);
        case 409: return make(K::Terminal, "Conflict");
        case 429: return make(K::Retryable, "Rate limited", true);
        default: break;
    }
    // The 5xx range is retryable as a whole; what is left, such as 302 or 418, is terminal.
    if (status >= 500 && status <= 599) return make(K::Retryable, "Server error", true);
    return make(K::Terminal, "HTTP error");
}

SyncTransportError classify_request_error(const net::http::FetchFailure& failure) {
    // No answer may be a passing network state, so it alone is worth another try. A refused or
    // oversized exchange would end the same way again.
    const auto kind = failure.kind == net::http::FetchFailureKind::NoAnswer ? SyncTransportErrorKind::Retryable
                                                                            : SyncTransportErrorKind::Terminal;
    return transport_error(kind, failure.failure.to_string());
}

// Missing and null members are treated alike and leave the field at its default. The key may be
// any JSON value; headers must be an object.
Result<ElectricShapeMessage> decode_shape_message(const Json& element) {
    if (!element.is_object()) return fail("shape message must be an object");
    // Checked before any lookup, because find gives one of two equal members and would hide the
    // other.
    if (auto dup = transport_duplicate_member(element)) return std::unexpected(json::duplicate_field(*dup));
    ElectricShapeMessage message;
    if (auto headers = element.find("headers"); headers != element.end() && !headers->is_null()) {
        if (!headers->is_object()) return fail("shape message headers must be an object");
        if (auto dup = transport_duplicate_member(*headers)) return std::unexpected(json::duplicate_field(*dup));
        message.headers = *headers;
    }
    if (auto key = element.find("key"); key != element.end() && !key->is_null()) message.key = *key;
    if (auto value = element.find("value"); value != element.end() && !value->is_null()) {
        // A value that is not an object passes this check unchanged, since it has no members to
        // repeat.
        if (auto dup = transport_duplicate_member(*value)) return std::unexpected(json::duplicate_field(*dup));
        message.value = *value;
    }
    return message;
}

}  // namespace bc::plugins::db::sync
