/*
 * Turns the backend's description of the user's cloud library into a checked RcloneConnection,
 * then into the parameter objects rclone takes. fetch_rclone_connection looks for a fired cancel,
 * builds the endpoint, starts one GET and hands the exchange to read_rclone_config_reply, which
 * sorts the answer and passes a complete body to parse_rclone_connection. Each fetch ends in one
 * of four outcomes: Retry carries its Failure to the caller, while Disabled carries none because
 * its reason has already been logged. parse_secure_service_url applies the same URL rules to the
 * backend's address and to the library's.
 */
#include "plugins/rclone/connection.hpp"

#include <expected>
#include <random>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "net/http/client.hpp"
#include "plugins/rclone/client.hpp"
#include "plugins/rclone/strict_json.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::rclone::connection {
namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::rclone::connection";

// The result is a view into the argument, so the text must outlive it. With "  seafile " first is
// 2 and last is 8, which gives the 7 characters of "seafile". Text of nothing but white space
// returns an empty view before `last` is looked up.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Below U+0020, U+007F, and U+0080 to U+009F (0xC2 0x80-0x9F in UTF-8).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte such as 0xC2 would be negative and pass the `< 0x20` test,
        // so without the cast every non-ASCII name would count as holding a control character.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // The two bytes 0xC2 0x85 (U+0085) are refused here, while 0xC2 0xA0 (a no-break space)
        // passes.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Changes ASCII letters only and does not depend on the process locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A coin toss for the moment when a cancel and a successful answer are both there. The engine is
// per thread, so it needs no lock and is seeded once for each thread that gets here.
bool cancel_wins_tie() {
    thread_local std::minstd_rand bits{std::random_device{}()};
    return (bits() & 1u) != 0;
}

// Carries no Failure, so a caller has to log the reason before returning this.
FetchOutcome disabled() { return {FetchOutcome::Kind::Disabled, std::nullopt, std::nullopt}; }
FetchOutcome retry(Failure error) { return {FetchOutcome::Kind::Retry, std::nullopt, std::move(error)}; }

}  // namespace

nlohmann::json RcloneConnection::fs(const std::string& auth_token, const std::string& root) const {
    nlohmann::json object = nlohmann::json::object();
    object["type"] = backend_type;
    object["url"] = url;
    object["user"] = user;
    object["auth_token"] = auth_token;
    object["library"] = library_name;
    object["_root"] = root;
    return object;
}

// Derived from `fs` so that both describe the same library: a key added there also reaches the
// registered remote unless it is erased here.
nlohmann::json RcloneConnection::remote_parameters(const std::string& auth_token) const {
    auto object = fs(auth_token, "");
    object.erase("_root");
    object.erase("type");
    return object;
}

nlohmann::json RcloneConnection::sftp_parameters(const std::string& auth_token) const {
    nlohmann::json object = nlohmann::json::object();
    // `url` was parsed and serialised by parse_rclone_connection.
    if (auto parsed = boost::urls::parse_uri(url)) {
        object["host"] = parsed->host_address();  // an IPv6 address without its brackets
        if (parsed->has_port()) object["port"] = std::string(parsed->port());
    }
    object["user"] = user;
    object["pass"] = auth_token;
    return object;
}

std::string library_fs(std::string_view root) { return fmt::format("{}:{}", library_remote_name, root); }

Result<std::string> parse_secure_service_url(std::string_view text, std::string_view label) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(Failure(parsed.error().message()).context(fmt::format("{} URL is invalid", label)));
    // The parse result only refers to `text`; this copy owns its characters, which normalize()
    // below needs in order to change them.
    boost::urls::url url(*parsed);
    if (lower(url.scheme()) != "https") return fail("{} URL must use HTTPS", label);
    const bool service = url.has_authority() && !url.encoded_host().empty() && url.encoded_user().empty() &&
                         !url.has_password() && !url.has_query() && !url.has_fragment();
    if (!service) return fail("{} URL is not a valid service URL", label);
    url.normalize();
    std::string out = "https://" + lower(url.encoded_host());
    if (url.has_port() && url.port() != "443" && !url.port().empty()) out += ":" + std::string(url.port());
    const auto path = std::string(url.encoded_path());
    out += path.empty() ? "/" : path;
    return out;
}

Result<RcloneConnection> parse_rclone_connection(std::string_view body) {
    const auto decode_failed = [](Failure f) {
        return fail(std::move(f).context("failed to decode rclone connection config"));
    };
    // The fetch has its own limit of the same size on the transport; this one holds for a body
    // that comes from anywhere else, and it runs before the parser sees the text.
    if (body.size() > max_settings_bytes) {
        return decode_failed(Failure(fmt::format("the reply exceeds {} bytes", max_settings_bytes)));
    }
    auto object = parse_strict_object(body);
    if (!object) return decode_failed(std::move(object).error());
    std::string fields[5];
    // The order here must match the structured binding below, which names the same five slots by
    // position.
    const char* names[5] = {"type", "url", "user", "libraryId", "libraryName"};
    for (int i = 0; i < 5; ++i) {
        const auto it = object->find(names[i]);
        if (it == object->end()) return decode_failed(Failure(fmt::format("missing field `{}`", names[i])));
        if (!it->is_string()) return decode_failed(Failure(fmt::format("invalid type of field `{}`", names[i])));
        fields[i] = it->get<std::string>();
    }
    const auto& [type, url_text, user_text, id_text, name_text] = fields;
    if (trim(type) != "seafile") return fail("unsupported rclone backend type");
    // Control characters are looked for in the untrimmed text. Trimming first would quietly accept
    // "ann\n", because the newline would be gone before the check.
    if (has_control(user_text) || trim(user_text).empty()) return fail("rclone connection user is invalid");
    auto id = uuid::parse_canonical(id_text);
    if (!id) return fail(std::move(id).error().context("rclone connection library ID is invalid"));
    if (has_control(name_text) || trim(name_text).empty()) return fail("rclone connection library name is invalid");
    auto url = BC_TRY(parse_secure_service_url(trim(url_text), "rclone connection"));
    const auto scheme_end = url.find("://") + 3;
    const auto path_at = url.find('/', scheme_end);
    if (path_at == std::string::npos || url.back() != '/')
        return fail("rclone connection URL is not a service base URL");
    // The values follow the member order of RcloneConnection, where the name comes before the ID,
    // unlike in `names`. The members are all strings, so the compiler would not notice name and ID
    // being swapped.
    return RcloneConnection{"seafile", std::move(url), std::string(trim(user_text)), std::string(trim(name_text)),
                            std::move(*id)};
}

FetchSettings production_fetch_settings() {
    // Start-up puts the configured backend here (the settings live above
    // the plugins); until then there is nothing to fetch from.
    return {[]() -> Result<std::string> { return fail("the backend's address is not set"); }, {}};
}

namespace {

// The configuration endpoint under the backend's API address, or the outcome
// that ends the fetch before any request is made.
std::expected<net::http::Url, FetchOutcome> rclone_config_endpoint(const FetchSettings& settings) {
    // An address that is not set or breaks the URL rules ends as Disabled, not Retry: asking again
    // at once would meet the same setting.
    auto api = settings.api_url();
    if (!api) {
        log::error(log_target, "[rclone] connection config is disabled: {}", api.error().to_string());
        return std::unexpected(disabled());
    }
    auto base = parse_secure_service_url(*api, "backend API");
    if (!base) {
        log::error(log_target, "[rclone] connection config is disabled: {}", base.error().to_string());
        return std::unexpected(disabled());
    }
    // The parsed view points into the string held by `base`, which therefore has to stay alive
    // until the endpoint is resolved.
    auto base_url = boost::urls::parse_uri(*base);
    boost::urls::url endpoint;
    if (!base_url) {
        return std::unexpected(
            retry(Failure(base_url.error().message()).context("failed to build rclone connection config endpoint")));
    }
    if (auto resolved = boost::urls::resolve(*base_url, boost::urls::url_view("/api/storage/rclone-config"), endpoint);
        !resolved) {
        return std::unexpected(
            retry(Failure(resolved.error().message()).context("failed to build rclone connection config endpoint")));
    }
    auto url = net::http::Url::parse(std::string(endpoint.buffer()));
    if (!url) {
        return std::unexpected(
            retry(std::move(url).error().context("failed to build rclone connection config endpoint")));
    }
    return std::move(*url);
}

// Once a cancel has fired, a failed transport step is always taken as Cancelled, since the cancel
// itself aborts the exchange. If the step succeeded, the toss decides, so a caller can still
// receive Ready after cancelling.
bool rclone_fetch_cancelled(CancelSlot& cancel, bool transport_failed) {
    return cancel.cancellation_requested() && (transport_failed || cancel_wins_tie());
}

// The started exchange's answer: its status, then its body read to the end
// and decoded.
FetchOutcome read_rclone_config_reply(net::http::Exchange& exchange, CancelSlot& cancel) {
    using Kind = FetchOutcome::Kind;
    auto head = exchange.head();
    if (rclone_fetch_cancelled(cancel, !head)) return {Kind::Cancelled, std::nullopt, std::nullopt};
    const auto invalid = [](const Failure& f) {
        log::error(log_target, "[rclone] invalid connection config: {}", f.to_string());
        return disabled();
    };
    const auto oversized = [] {
        return Failure(fmt::format("the reply exceeds {} bytes", max_settings_bytes))
            .context("failed to decode rclone connection config");
    };
    // The size limit is checked before the general failure. An oversized reply would be oversized
    // again, so it disables the library, while other transport errors are worth a retry.
    if (!head) {
        if (exchange.oversized()) return invalid(oversized());
        return retry(std::move(head).error().context("failed to request rclone connection config"));
    }
    const long status = (*head)->status;
    // Timeouts, rate limits and server errors may pass, so they are retried. Everything else
    // outside 200 to 299 is final, including redirects such as 302.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        return retry(
            Failure(fmt::format("rclone connection config returned retryable HTTP {}", client::status_text(status))));
    }
    if (status < 200 || status > 299) {
        log::warn(log_target, "[rclone] connection config rejected with HTTP {}", client::status_text(status));
        return disabled();
    }
    std::string body;
    for (;;) {
        auto chunk = exchange.read(16 * 1024);
        if (!chunk) {
            if (rclone_fetch_cancelled(cancel, true)) return {Kind::Cancelled, std::nullopt, std::nullopt};
            if (exchange.oversized()) return invalid(oversized());
            return retry(std::move(chunk).error().context("failed to read rclone connection config"));
        }
        // A successful read without a chunk marks the end of the body; a connection that breaks
        // off is a failed read and never gets this far, so a partial body is not parsed.
        if (!*chunk) break;
        body += **chunk;
    }
    if (rclone_fetch_cancelled(cancel, false)) return {Kind::Cancelled, std::nullopt, std::nullopt};
    auto connection = parse_rclone_connection(body);
    if (!connection) return invalid(connection.error());
    return {Kind::Ready, std::move(*connection), std::nullopt};
}

}  // namespace

FetchOutcome fetch_rclone_connection(const FetchSettings& settings, const std::string& access_token,
                                     CancelSlot& cancel) {
    using Kind = FetchOutcome::Kind;
    // Comes before the endpoint is built, so a cancel that has already fired causes neither a
    // request nor a log line about the settings.
    if (cancel.cancellation_requested()) return {Kind::Cancelled, std::nullopt, std::nullopt};
    auto url = rclone_config_endpoint(settings);
    if (!url) return std::move(url).error();
    auto http = net::http::Client::make({.extra_ca_pem = settings.extra_ca_pem});
    if (!http) {
        log::error(log_target, "[rclone] connection config is disabled: {}",
                   std::move(http).error().context("failed to build rclone backend client").to_string());
        return disabled();
    }
    net::http::Request request{.method = "GET", .url = std::move(*url)};
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    request.connect_timeout = std::chrono::seconds(20);
    request.total_timeout = std::chrono::seconds(20);
    // The same constant that parse_rclone_connection checks, so the transport stops an oversized
    // reply before it is collected in full.
    request.max_body_bytes = max_settings_bytes;

    auto started = (*http)->start(std::move(request));
    if (!started) return retry(std::move(started).error().context("failed to request rclone connection config"));
    auto exchange = std::move(*started);
    auto* raw = exchange.get();
    // The callback holds a bare pointer to the exchange. Locals are destroyed in reverse order, so
    // `hook` goes before `exchange`; declaring them the other way round would let the hook outlive
    // what it points to.
    auto hook = cancel.on_fire([raw] { raw->cancel(); });
    return read_rclone_config_reply(*exchange, cancel);
}

}  // namespace bc::plugins::rclone::connection
