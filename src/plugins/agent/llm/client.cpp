/*
 * Sends requests to a model provider over HTTP and turns each answer into a ModelReply, a model
 * list or a failure with one readable text. respond_text() first finishes what is left of an
 * earlier answer, then reads the head and takes one of three paths: an error status, a whole JSON
 * answer, or an event stream fed to EventReader until the completed event. The address, key and
 * limits are set in make() and only read afterwards. Failure texts of a request go through
 * failure_text(), which takes the key out, so a new failure path has to use it too.
 */
#include "plugins/agent/llm/client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "net/http/client.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace bc::plugins::agent::llm {

// The one place that spells the code, so setting and comparing agree: 401 gives "http 401".
std::string answered_status_code(long status) { return fmt::format("http {}", status); }

// What the requests of a client have in common. `local` is worked out once from the host of `base`
// and decides whether a proxy may be used.
struct ProviderClient::State {
    std::shared_ptr<net::http::Client> http;
    std::string base;
    SecretBuffer key;
    Limits limits;
    bool local = false;

    // A provider text may repeat the key (some say which key was refused).
    std::string redact(std::string text) const {
        const std::string_view secret = key.view();
        // An empty text is found at every position, so without this check the loop below would
        // keep inserting and not end.
        if (secret.empty()) return text;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "[redacted]");
            // The search goes on behind the replacement. A key that is itself part of
            // "[redacted]", such as "act", would otherwise be found in it again and again.
            at += std::strlen("[redacted]");
        }
        return text;
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// Wraps a text as a failure after redaction. Texts from the provider, the parser and the transport
// can all contain what was sent, so none is returned directly.
std::unexpected<Failure> failure_text(const ProviderClient::State& state, std::string text) {
    return std::unexpected(Failure(state.redact(std::move(text))));
}

// Rounds down: 2900 ms gives 2.
long long whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What a transport failure means to the caller, told apart by the time spent.
std::string transport_text(const ProviderClient::State& state, const Failure& failure, Clock::time_point start,
                           bool answer_started, std::uint64_t cap) {
    const std::string& code = failure.code();
    // One code covers more than one kind of timeout, so the elapsed time has to decide which limit
    // is named.
    if (code == net::http::timed_out_code) {
        const auto spent = Clock::now() - start;
        // The 500 ms allow for a timer and this clock not agreeing exactly. With a total of 60 s,
        // a timeout after 59.6 s counts as the total, one after 20 s as a stall.
        if (spent + std::chrono::milliseconds(500) >= state.limits.total) {
            return fmt::format("the request took longer than {} s", whole_seconds(state.limits.total));
        }
        return fmt::format("no data from the provider for {} s", state.limits.stall.count());
    }
    // The cap is passed in because an answer and a model list have different ones.
    if (code == net::http::body_too_large_code) {
        return fmt::format("the answer is larger than {} bytes", cap);
    }
    // A response had begun, whether or not its head had reached us yet.
    if (answer_started || code == net::http::cut_short_code) {
        return "the answer ended before it was complete";
    }
    // Left for failures before any answer, such as a refused connection; here the transport's own
    // text is the useful part.
    return "connection failed: " + failure.to_string();
}

net::http::Request make_request(const ProviderClient::State& state, std::string method, net::http::Url url) {
    net::http::Request request{.method = std::move(method), .url = std::move(url)};
    std::string bearer = "Bearer ";
    bearer += state.key.view();
    request.headers.emplace_back("Authorization", std::move(bearer));
    request.connect_timeout = state.limits.connect;
    request.total_timeout = state.limits.total;
    request.stall_timeout = state.limits.stall;
    // A proxy named in the environment usually can't reach a loopback or private address, so such
    // a provider is contacted directly.
    request.no_proxy = state.local;
    return request;
}

// "provider answered {status}: {message}" from an error answer's body.
std::string status_text(long status, std::string_view body) {
    std::string message;
    // The message is used only if "error" is an object with a text "message". Any other shape,
    // including a body that isn't JSON, falls through to the raw body.
    if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            const auto text = error->find("message");
            if (text != error->end() && text->is_string()) message = text->get<std::string>();
        }
    }
    if (message.empty()) {
        // Long bodies are cut to 500 bytes. If a three-byte character takes bytes 499 to 501, byte
        // 500 is inside it, so the cut steps back to 499 and drops the character whole.
        std::size_t cut = std::min<std::size_t>(body.size(), 500);
        // Not inside a UTF-8 sequence.
        while (cut > 0 && cut < body.size() && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        message = std::string(body.substr(0, cut));
    }
    return fmt::format("provider answered {}: {}", status, message);
}

// Adds the status as a code next to the text, so that callers can tell a refused key from other
// errors.
std::unexpected<Failure> status_failure(const ProviderClient::State& state, long status, std::string_view body) {
    auto failure = failure_text(state, status_text(status, body));
    failure.error().with_code(answered_status_code(status));
    return failure;
}

// Reads at most `cap` bytes of the body; true when it was longer.
Result<bool> read_bounded(net::http::Exchange& exchange, std::size_t cap, std::string& out) {
    while (true) {
        // A failed read returns from here, but `out` keeps what had arrived, which the caller can
        // still use for an error text.
        auto chunk = BC_TRY(exchange.read(64 * 1024));
        // No chunk, as opposed to a failure, is the regular end of the body.
        if (!chunk) return false;
        // A body of exactly `cap` bytes is not too long. With a cap of 10, 8 bytes held and 5
        // arriving, 2 are added and the result is true.
        if (out.size() + chunk->size() > cap) {
            out.append(*chunk, 0, cap - out.size());
            return true;
        }
        out += *chunk;
    }
}

// Missing, of another type, or not in an object at all: each gives "", so callers handle malformed
// answers without checks of their own.
std::string string_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// Collects text and calls from the response's "output" and passes over what it doesn't know. A
// response without a usable output gives an empty reply, not a failure.
ModelReply reply_of(const Json& response) {
    ModelReply reply;
    if (!response.is_object()) return reply;
    const auto output = response.find("output");
    if (output == response.end() || !output->is_array()) return reply;
    for (const auto& item : *output) {
        const std::string type = string_member(item, "type");
        if (type == "message") {
            // The item is known to be an object here, since string_member() found a type in it;
            // find() needs that.
            const auto content = item.find("content");
            if (content == item.end() || !content->is_array()) continue;
            for (const auto& part : *content) {
                // Parts are joined without a separator, across several messages as well, because
                // the text is one answer split up.
                if (string_member(part, "type") == "output_text") reply.text += string_member(part, "text");
            }
        } else if (type == "function_call") {
            FunctionCall call;
            call.call_id = string_member(item, "call_id");
            call.name = string_member(item, "name");
            const auto arguments = item.find("arguments");
            if (arguments != item.end()) {
                // Arguments should be a string holding JSON. If a provider sends the JSON itself,
                // it is written out, so tools get text either way.
                call.arguments = arguments->is_string() ? arguments->get<std::string>() : json::dump(*arguments);
            }
            // A call without a name or id is kept, with empty strings, so it doesn't vanish
            // unanswered.
            reply.calls.push_back(std::move(call));
        }
    }
    return reply;
}

std::string failed_text(const Json& response) {
    // For a response that isn't an object, end() stands for "not found", so the next line needs
    // only one test.
    const auto error = response.is_object() ? response.find("error") : response.end();
    std::string message = error != response.end() ? string_member(*error, "message") : std::string();
    return "the response failed: " + (message.empty() ? std::string("no reason given") : message);
}

// Works like failed_text(), with the reason in place of an error message: "max_output_tokens" when
// the answer ran into its limit.
std::string incomplete_text(const Json& response) {
    const auto details = response.is_object() ? response.find("incomplete_details") : response.end();
    std::string reason = details != response.end() ? string_member(*details, "reason") : std::string();
    return "the response is incomplete: " + (reason.empty() ? std::string("no reason given") : reason);
}

// Reads an event's text the way json::parse does (the same grammar and
// depth bound) but builds nothing: it only keeps the top-level "type" text,
// the last one written, as the parse keeps it.
class EventTypeScan {
public:
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }
    bool string(Json::string_t& value) {
        // Only a text directly after a "type" key of the outermost object counts. Depth 1 is
        // inside that object, so types of nested items are passed over.
        if (m_depth == 1 && m_at_type) m_type = std::move(value);
        return scalar();
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        if (m_depth == 1) {
            m_at_type = name == "type";
            // A repeated key starts afresh, because the last one wins. If its value isn't a text,
            // the type stays empty and doesn't fall back to the earlier one.
            if (m_at_type) m_type.clear();
        }
        return true;
    }
    // Returning false makes sax_parse() report failure. The error's text isn't kept, as dispatch()
    // gets it from json::parse().
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::string take_type() { return std::move(m_type); }

private:
    bool scalar() {
        // A value at depth 1 is the one belonging to the last key, so the wait for the type's
        // value ends with it.
        if (m_depth == 1) m_at_type = false;
        return true;
    }
    bool open() {
        // Stops at the depth json::parse() allows. Without it, an event the parse refuses would
        // pass as checked.
        if (m_depth >= json::max_json_depth) return false;
        // Before the depth goes up, so that an array or object counts as the value of the key in
        // front of it. For "type":["x"] the flag is down when "x" is read.
        scalar();
        ++m_depth;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    // Number of open arrays and objects; 0 is outside the outermost value.
    std::size_t m_depth = 0;
    bool m_at_type = false;
    std::string m_type;
};

// The event's type ("" when it has none as a text), or nothing when the text
// is not JSON json::parse would read.
std::optional<std::string> scan_event_type(std::string_view data) {
    EventTypeScan scan;
    try {
        // By default the parser also wants the text to end after the value, so `{...} tail` is
        // refused.
        if (!Json::sax_parse(data, &scan)) return std::nullopt;
    } catch (const std::exception&) {
        // No result only means "take the full parse", which then decides whether there is an error
        // and words it.
        return std::nullopt;
    }
    return scan.take_type();
}

// The events whose content the reader needs: the end of the answer, one way
// or another.
bool is_final_event(std::string_view type) {
    // An event of any other type is dropped before it is built, so a type that dispatch() is to
    // handle must be listed here as well.
    return type == "response.completed" || type == "response.failed" || type == "response.incomplete" ||
           type == "error";
}

// The server-sent events of one answer, fed in chunks. Only
// response.completed is success.
class EventReader {
public:
    // Keeps a reference, so the limits must outlive the reader.
    explicit EventReader(const Limits& limits) : m_limits(limits) {}

    // Failure text, or nothing; done() once the answer is complete.
    std::optional<std::string> feed(std::string_view chunk) {
        // Chunks end anywhere, even inside a line or a character. What follows the last newline
        // waits here for the next chunk.
        m_pending.append(chunk);
        std::size_t start = 0;
        // Stops at the completed event; lines behind it in the same chunk are not looked at.
        while (!m_done) {
            const std::size_t end = m_pending.find('\n', start);
            if (end == std::string::npos) break;
            // The line is a view into m_pending, which therefore must not change until the loop is
            // over.
            std::string_view line(m_pending.data() + start, end - start);
            start = end + 1;
            // Lines may end in CR LF or in LF alone.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto failed = take_line(line)) return failed;
        }
        // Finished lines are removed once per chunk, not one by one, which would shift the rest of
        // the buffer each time.
        m_pending.erase(0, start);
        // Bounds a line that goes on without a newline. take_line() checks the cap only for lines
        // that are complete.
        if (m_pending.size() > m_limits.max_event_bytes) return too_large_event();
        return std::nullopt;
    }

    bool done() const { return m_done; }
    ModelReply take_reply() { return std::move(m_reply); }

private:
    std::string too_large_event() const {
        return fmt::format("the answer is larger than {} bytes", m_limits.max_event_bytes);
    }

    std::optional<std::string> take_line(std::string_view line) {
        // A blank line ends an event; until then its data lines are only collected.
        if (line.empty()) return dispatch();
        // Lines beginning with a colon are comments, often sent to keep the connection alive.
        if (line.front() == ':') return std::nullopt;
        const std::size_t colon = line.find(':');
        const std::string_view field = line.substr(0, colon);
        // A line without a colon is a field name with an empty value.
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        // Only one space belongs to the syntax; further ones are part of the value.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // The "event" field is ignored along with the rest, because the type is taken from the
        // JSON.
        if (field != "data") return std::nullopt;
        // Several data lines make up one text, joined by newlines, as the event stream format
        // defines.
        if (m_has_data) m_data.push_back('\n');
        m_data.append(value);
        // Kept apart from the text, because an event may have a data line that is empty.
        m_has_data = true;
        if (m_data.size() > m_limits.max_event_bytes) return too_large_event();
        return std::nullopt;
    }

    std::optional<std::string> dispatch() {
        // Blank lines in a row, or after a comment, are not events.
        if (!m_has_data) return std::nullopt;
        // Swapped, not moved: both buffers keep their room for the next event.
        m_event.swap(m_data);
        // After the swap this holds the text of the event before, which must not run into the next
        // one.
        m_data.clear();
        m_has_data = false;
        const std::string& data = m_event;
        // An end mark some providers send, which is not JSON. It doesn't count as success: a
        // stream with this mark and no completed event still fails.
        if (data == "[DONE]") return std::nullopt;
        // Most events (deltas, progress) matter only for their type: they are
        // checked and their type read without building them.
        if (const auto scanned = scan_event_type(data); scanned && !is_final_event(*scanned)) return std::nullopt;
        // Reached by the final events and by text the scan refused, which gets its error message
        // here.
        auto event = json::parse(data);
        if (!event) return "the answer is not valid JSON: " + event.error().to_string();
        const std::string type = string_member(*event, "type");
        const auto response = event->is_object() ? event->find("response") : event->end();
        const Json none;
        // A missing response reads as null, which the functions below accept: a completed event
        // without one gives an empty reply.
        const Json& body = response != event->end() ? *response : none;
        if (type == "response.completed") {
            m_reply = reply_of(body);
            // Set for this type alone. The other final events return a failure text instead, which
            // ends the reading in respond_text().
            m_done = true;
        } else if (type == "response.failed") {
            return failed_text(body);
        } else if (type == "response.incomplete") {
            return incomplete_text(body);
        } else if (type == "error") {
            std::string message = string_member(*event, "message");
            // Providers put the message either in the event itself or in an "error" object inside
            // it.
            if (message.empty() && event->contains("error")) message = string_member((*event)["error"], "message");
            return "the provider reported an error: " + (message.empty() ? std::string("no message") : message);
        }
        return std::nullopt;
    }

    const Limits& m_limits;
    std::string m_pending;
    std::string m_data;
    std::string m_event;
    bool m_has_data = false;
    bool m_done = false;
    ModelReply m_reply;
};

// Takes the four bytes in network order. The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, but 32
// & 0xF0 is 32. The ranges are loopback, private and link-local.
bool is_local_v4(const unsigned char* a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

}  // namespace

bool is_local_host(std::string_view host) {
    // An IPv6 host in an address is written in brackets, which inet_pton() doesn't accept.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Names are judged by their spelling and not looked up, so another name that resolves to a
    // private address is not local.
    if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
    // inet_pton() needs a terminated string, which a view doesn't promise.
    const std::string text(host);
    // Room for either family; an IPv4 address fills the first four bytes only.
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return is_local_v4(bytes.data());
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
    static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == loopback) return true;
    // fc00::/7, the private range, and fe80::/10, link-local. For fd00::1 the first test gives
    // 0xFD & 0xFE, which is 0xFC.
    if ((bytes[0] & 0xFE) == 0xFC || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80)) return true;
    // The form ::ffff:a.b.c.d: ten zero bytes, two of 0xFF and the IPv4 address in the last four,
    // which is judged by the IPv4 rules.
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        bytes[10] == 0xFF && bytes[11] == 0xFF;
    return mapped && is_local_v4(bytes.data() + 12);
}

Result<ProviderClient> ProviderClient::make(std::string_view base_url, SecretBuffer api_key, Limits limits) {
    std::string base(base_url);
    if (base.ends_with('/')) base.pop_back();
    // A malformed address fails here, when the client is made, and not at the first request.
    const auto url = BC_TRY(net::http::Url::parse(base));
    auto http = BC_TRY(net::http::Client::make());
    auto state = std::make_shared<State>();
    state->http = std::move(http);
    state->base = std::move(base);
    state->key = std::move(api_key);
    state->limits = limits;
    state->local = is_local_host(url.host());
    return ProviderClient(std::move(state));
}

const std::string& ProviderClient::base_url() const { return m_state->base; }
const Limits& ProviderClient::limits() const { return m_state->limits; }

namespace {

// About the compact text's size: exact for strings without escapes.
std::size_t written_size(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
        case nlohmann::json::value_t::object: {
            std::size_t size = 2;
            // The 4 stands for the key's two quotes, the colon and a comma.
            for (const auto& [key, item] : value.items()) size += key.size() + 4 + written_size(item);
            return size;
        }
        case nlohmann::json::value_t::array: {
            std::size_t size = 2;
            for (const auto& item : value) size += 1 + written_size(item);
            return size;
        }
        default: return 24;
    }
}

}  // namespace

// Writes compact JSON straight into a string that already has its room, which matters for inputs
// with large files. The serializer is in the library's detail namespace, so its interface has to
// be checked when the library is updated.
std::string write_body(const nlohmann::json& body) {
    std::string out;
    out.reserve(written_size(body));
    // Invalid UTF-8 becomes the replacement character; the library's default would throw, and one
    // odd byte in a tool's output would end the chat.
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                        nlohmann::json::error_handler_t::replace);
    writer.dump(body, false, false, 0);
    return out;
}

Result<ModelReply> ProviderClient::respond(const nlohmann::json& body) const { return respond_text(write_body(body)); }

Result<ModelReply> ProviderClient::respond_text(std::string body) const {
    // For a caller without a following request: the rest of the answer is held only until this
    // returns.
    AnswerRest rest;
    return respond_text(std::move(body), rest);
}

void AnswerRest::finish() {
    if (!m_exchange) return;
    // Taken out of the member first, so a second finish() finds nothing to do. Ownership is shared
    // so that the timer below can hold a weak reference.
    std::shared_ptr<net::http::Exchange> rest_of = std::move(m_exchange);
    std::size_t after = 0;
    // Mostly the answer has ended by now: what is there is read without
    // arming a timer.
    while (after <= 64 * 1024 && rest_of->ready()) {
        auto more = rest_of->read(64 * 1024);
        // The answer has ended or failed, and nothing is left to cancel.
        if (!more || !*more) return;
        after += (*more)->size();
    }
    // A provider that keeps sending, or holds the answer open, loses the
    // connection after a moment.
    runtime::TimerHandle give_up = runtime::run_after(std::chrono::milliseconds(500), [weak = std::weak_ptr(rest_of)] {
        // The weak reference means that the timer doesn't keep the exchange alive.
        if (auto open = weak.lock()) open->cancel();
    });
    bool ended = false;
    // `after` carries on from the first loop, so the 64 KiB bound holds for both together and a
    // provider that keeps sending can't hold up the next request.
    while (after <= 64 * 1024) {
        auto more = rest_of->read(64 * 1024);
        if (!more) break;
        if (!*more) {
            ended = true;
            break;
        }
        after += (*more)->size();
    }
    // Waits for a callback that may be running, so it can't cancel while the code below decides
    // about the exchange.
    give_up.cancel_and_wait();
    // Only an answer read to its end leaves a connection in a known state; after a failure, the
    // timer or too much data it is given up.
    if (!ended) rest_of->cancel();
}

Result<ModelReply> ProviderClient::respond_text(std::string body, AnswerRest& rest) const {
    // Comes before the new request is started, so that the earlier answer no longer occupies its
    // connection.
    rest.finish();
    const State& state = *m_state;
    auto url = net::http::Url::parse(state.base + "/responses");
    if (!url) return failure_text(state, "connection failed: " + url.error().to_string());
    auto request = make_request(state, "POST", std::move(*url));
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "text/event-stream");
    request.body = std::move(body);
    // The transport gets the same cap that is checked while reading, so either may notice it
    // first, and both lead to the same text.
    request.max_body_bytes = state.limits.max_stream_bytes;
    // Taken before the request starts, because transport_text() compares the time since then with
    // the total limit.
    const auto start = Clock::now();
    const std::uint64_t cap = state.limits.max_stream_bytes;

    auto exchange = state.http->start(std::move(request));
    if (!exchange) return failure_text(state, "connection failed: " + exchange.error().to_string());
    auto head = (*exchange)->head();
    if (!head) return failure_text(state, transport_text(state, head.error(), start, false, cap));
    const long status = (*head)->status;
    // Redirects end here as well, so a 302 is reported as an error and its target is not
    // contacted.
    if (status < 200 || status > 299) {
        std::string text;
        // A cut error body still says what it can.
        (void)read_bounded(**exchange, state.limits.max_error_body_bytes, text);
        return status_failure(state, status, text);
    }

    const auto type = (*head)->header("Content-Type");
    // Some providers answer with the whole response although a stream was asked for. Only the
    // start is compared, as a charset may follow.
    if (type && type->starts_with("application/json")) {
        std::string text;
        auto over = read_bounded(**exchange, cap, text);
        if (!over) return failure_text(state, transport_text(state, over.error(), start, true, cap));
        if (*over) return failure_text(state, fmt::format("the answer is larger than {} bytes", cap));
        auto parsed = json::parse(text);
        if (!parsed) return failure_text(state, "the answer is not valid JSON: " + parsed.error().to_string());
        const std::string status_field = string_member(*parsed, "status");
        // A response can fail although its HTTP status is 200. A status other than these two, or
        // none, is taken as complete.
        if (status_field == "failed") return failure_text(state, failed_text(*parsed));
        if (status_field == "incomplete") return failure_text(state, incomplete_text(*parsed));
        return reply_of(*parsed);
    }

    EventReader reader(state.limits);
    std::uint64_t total = 0;
    while (!reader.done()) {
        auto chunk = (*exchange)->read(64 * 1024);
        // The answer has started, so a lost connection is reported as an incomplete answer and not
        // as a failed connection.
        if (!chunk) return failure_text(state, transport_text(state, chunk.error(), start, true, cap));
        // The stream ended without its completed event. Text from the deltas is not returned,
        // since it may be only a part.
        if (!*chunk) return failure_text(state, "the answer ended before it was complete");
        // Counts the whole stream, while the reader bounds single events; many small events stay
        // below that bound.
        total += (*chunk)->size();
        if (total > cap) return failure_text(state, fmt::format("the answer is larger than {} bytes", cap));
        if (auto failed = reader.feed(**chunk)) return failure_text(state, std::move(*failed));
    }
    // The end of the stream has not been read yet. The exchange goes to the caller, so it can use
    // the reply at once and read the rest before its next request.
    rest.m_exchange = std::move(*exchange);
    return reader.take_reply();
}

Result<std::vector<ProviderModel>> ProviderClient::list_models() const {
    const State& state = *m_state;
    auto url = net::http::Url::parse(state.base + "/models");
    if (!url) return failure_text(state, "connection failed: " + url.error().to_string());
    auto request = make_request(state, "GET", std::move(*url));
    request.headers.emplace_back("Accept", "application/json");
    const std::uint64_t cap = state.limits.max_model_list_bytes;
    request.max_body_bytes = cap;
    const auto start = Clock::now();

    auto exchange = state.http->start(std::move(request));
    if (!exchange) return failure_text(state, "connection failed: " + exchange.error().to_string());
    auto head = (*exchange)->head();
    if (!head) return failure_text(state, transport_text(state, head.error(), start, false, cap));
    const long status = (*head)->status;
    std::string text;
    // An error answer gets the smaller cap, since only its message is wanted.
    auto over =
        read_bounded(**exchange, status >= 200 && status <= 299 ? cap : state.limits.max_error_body_bytes, text);
    // The status is checked before the result of reading, so an error answer that broke off is
    // still reported by its status.
    if (status < 200 || status > 299) return status_failure(state, status, text);
    if (!over) return failure_text(state, transport_text(state, over.error(), start, true, cap));
    if (*over) return failure_text(state, fmt::format("the answer is larger than {} bytes", cap));
    auto parsed = json::parse(text);
    if (!parsed) return failure_text(state, "the answer is not valid JSON: " + parsed.error().to_string());
    const auto data = parsed->is_object() ? parsed->find("data") : parsed->end();
    if (data == parsed->end() || !data->is_array()) return failure_text(state, "the model list has no \"data\" array");
    std::vector<ProviderModel> models;
    for (const auto& entry : *data) {
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        // An entry without a text id is skipped and the others are kept, so one odd entry doesn't
        // cost the whole list.
        if (id == entry.end() || !id->is_string()) continue;
        ProviderModel model{id->get<std::string>(), std::nullopt};
        if (const auto name = entry.find("display_name"); name != entry.end() && name->is_string()) {
            model.display_name = name->get<std::string>();
        }
        models.push_back(std::move(model));
    }
    return models;
}

}  // namespace bc::plugins::agent::llm
