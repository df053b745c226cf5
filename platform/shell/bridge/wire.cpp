/*
 * Turns the loopback bridge's raw text and bytes into checked values and back, without touching a
 * connection itself. A request target is cut into token and rest by split_target, and route_for
 * then picks a socket, a command or a file from the rest; split_view_target does the first step
 * for pages addressed by label. Invoke bodies and socket frames are parsed into values, and
 * replies, events and channel data go back as JSON text or little-endian binary messages. For
 * HTML, inject_script reports the exact text it put in, script_hash_source hashes it, and
 * csp_allowing_script adds that hash to the page's policy. Apart from a locale made once and an
 * EventMessage's cached frame, nothing is kept between calls.
 */
#include "platform/shell/bridge/wire.hpp"

#include "platform/shell/bridge/event_message.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cwctype>
#include <locale.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace bc::platform::shell::bridge::wire {

namespace {

// ---- frame records ------------------------------------------------------------

struct WireInvokeFrameIn {
    std::uint64_t id = 0;
    std::string cmd;
    // invoke_frame_from takes the arguments out and leaves null here before reading, so this field
    // exists to make the key known to a record that denies unknown ones; its value is not used.
    std::optional<Json> args;
};

constexpr auto json_record(bc::json::Tag<WireInvokeFrameIn>) {
    using namespace bc::json;
    return record<WireInvokeFrameIn>("InvokeFrame", Unknown::Deny, field("id", &WireInvokeFrameIn::id),
                                     field("cmd", &WireInvokeFrameIn::cmd), field("args", &WireInvokeFrameIn::args));
}

// The HTTP forms of a reply carry no id, since the answer comes back on the request's own
// exchange. The frame forms further down add the id, by which a page can match answers that share
// one socket.
struct WireOkBody {
    Json ok;
};
constexpr auto json_record(bc::json::Tag<WireOkBody>) {
    using namespace bc::json;
    return record<WireOkBody>("OkBody", Unknown::Deny, field("ok", &WireOkBody::ok));
}

struct WireErrBody {
    Json err;
};
constexpr auto json_record(bc::json::Tag<WireErrBody>) {
    using namespace bc::json;
    return record<WireErrBody>("ErrBody", Unknown::Deny, field("err", &WireErrBody::err));
}

struct WireOkFrame {
    std::uint64_t id = 0;
    Json ok;
};
constexpr auto json_record(bc::json::Tag<WireOkFrame>) {
    using namespace bc::json;
    return record<WireOkFrame>("OkFrame", Unknown::Deny, field("id", &WireOkFrame::id), field("ok", &WireOkFrame::ok));
}

struct WireErrFrame {
    std::uint64_t id = 0;
    Json err;
};
constexpr auto json_record(bc::json::Tag<WireErrFrame>) {
    using namespace bc::json;
    return record<WireErrFrame>("ErrFrame", Unknown::Deny, field("id", &WireErrFrame::id),
                                field("err", &WireErrFrame::err));
}

struct WireChannelFrame {
    std::uint64_t channel = 0;
    Json data;
};
constexpr auto json_record(bc::json::Tag<WireChannelFrame>) {
    using namespace bc::json;
    return record<WireChannelFrame>("ChannelFrame", Unknown::Deny, field("channel", &WireChannelFrame::channel),
                                    field("data", &WireChannelFrame::data));
}

struct WireErrorFrame {
    // Absent when the failing frame gave no readable id; the key is then left out of the text, not
    // written as null.
    std::optional<std::uint64_t> id;
    std::string error;
};
constexpr auto json_record(bc::json::Tag<WireErrorFrame>) {
    using namespace bc::json;
    return record<WireErrorFrame>("ErrorFrame", Unknown::Deny, field("id", &WireErrorFrame::id).omit_if_absent(),
                                  field("error", &WireErrorFrame::error));
}

// ---- text helpers -------------------------------------------------------------

char wire_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The size test comes first because std::equal reads as many characters from b as a has.
bool wire_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return wire_lower(x) == wire_lower(y); });
}

// Position of `needle` in `haystack` from `from`, ignoring ASCII case.
std::size_t wire_ifind(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
    if (needle.size() > haystack.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        if (wire_iequals(haystack.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

std::string_view wire_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value 0 to 15 of a hex digit in either case, or -1, which wire_percent_decode takes as a
// malformed escape.
int wire_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The end of the start tag `<name` found at `at` (one past its '>'), or npos
// when the text there is a longer name ("<header" for "<head").
std::size_t wire_start_tag_end(std::string_view html, std::size_t at, std::size_t name_size) {
    // For "<head>" found at 0 with a name of 4 characters this is 5, the place of '>', and the
    // result is 6. A page that stops right after the name has no complete tag.
    const std::size_t after = at + 1 + name_size;
    if (after >= html.size()) return std::string_view::npos;
    const char next = html[after];
    if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '\f') {
        return std::string_view::npos;
    }
    const std::size_t close = html.find('>', after);
    return close == std::string_view::npos ? close : close + 1;
}

// The end of the first start tag `<name ...>` in the page, or npos.
std::size_t wire_find_start_tag(std::string_view html, std::string_view name) {
    const std::string open = "<" + std::string(name);
    std::size_t at = wire_ifind(html, open);
    while (at != std::string_view::npos) {
        const std::size_t end = wire_start_tag_end(html, at, name.size());
        if (end != std::string_view::npos) return end;
        // The match was a longer name, so the search goes on one character later: in
        // "<header><head>" the first hit is passed over and the second one counts.
        at = wire_ifind(html, open, at + 1);
    }
    return std::string_view::npos;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// route_for needs this to see empty segments. The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> wire_split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Words parted by any run of whitespace. csp_allowing_script passes a whole directive, so the
// first word it gets back is the directive's name.
std::vector<std::string> wire_sources(std::string_view directive_value) {
    std::vector<std::string> sources;
    std::size_t i = 0;
    while (i < directive_value.size()) {
        while (i < directive_value.size() && std::isspace(static_cast<unsigned char>(directive_value[i]))) ++i;
        std::size_t j = i;
        while (j < directive_value.size() && !std::isspace(static_cast<unsigned char>(directive_value[j]))) ++j;
        // Trailing whitespace leaves i and j both at the end; without this test it would add an
        // empty source.
        if (j > i) sources.emplace_back(directive_value.substr(i, j - i));
        i = j;
    }
    return sources;
}

// The directive's sources with the hash added, or nullopt when the directive
// already lets every inline script run.
std::optional<std::vector<std::string>> wire_sources_with_hash(std::vector<std::string> sources,
                                                               std::string_view hash_source) {
    bool unsafe_inline = false;
    bool has_nonce_or_hash = false;
    for (const auto& s : sources) {
        if (wire_iequals(s, "'unsafe-inline'")) unsafe_inline = true;
        if (wire_ifind(s, "'nonce-") == 0 || wire_ifind(s, "'sha256-") == 0 || wire_ifind(s, "'sha384-") == 0 ||
            wire_ifind(s, "'sha512-") == 0) {
            has_nonce_or_hash = true;
        }
    }
    // Browsers ignore 'unsafe-inline' as soon as a nonce or hash stands beside it, so adding our
    // hash here would stop the page's other inline scripts. With a nonce or hash already there,
    // the hash must be added for our script to run.
    if (unsafe_inline && !has_nonce_or_hash) return std::nullopt;
    // 'none' cannot stand beside another source.
    std::erase_if(sources, [](const std::string& s) { return wire_iequals(s, "'none'"); });
    sources.emplace_back(hash_source);
    return sources;
}

std::string wire_join_directive(std::string_view name, const std::vector<std::string>& sources) {
    std::string out(name);
    for (const auto& s : sources) {
        out += ' ';
        out += s;
    }
    return out;
}

}  // namespace

// ---- who may talk to us -------------------------------------------------------

bool host_allowed(std::string_view host, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// An Origin has a scheme and no path, so the whole value is compared. "null", which browsers send
// for opaque origins, and https are refused, as is another port on the same machine.
bool origin_allowed(std::string_view origin, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

// Tests the form alone, not whether such a token exists. The characters let through need no
// encoding in a path and cannot end a path segment or a cookie value.
bool token_shaped(std::string_view token) {
    if (token.empty() || token.size() > 128) return false;
    return std::ranges::all_of(token, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// ---- pages without the token ----------------------------------------------------

namespace {

constexpr std::string_view view_prefix = "/v/";

// The characters a web view's label may hold (the shell checks each label).
bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

}  // namespace

// The label as one path segment: "main/left" becomes "main~left". The swap can be undone because
// '~' is not a character a label may hold, so two labels cannot give the same segment.
std::optional<std::string> view_segment(std::string_view label) {
    if (label.empty() || label.size() > max_view_label_bytes || !std::ranges::all_of(label, label_char)) {
        return std::nullopt;
    }
    std::string segment(label);
    std::ranges::replace(segment, '/', '~');
    return segment;
}

// The view's folder with its closing slash, as in "/v/main~left/". session_cookie uses it as the
// cookie's path and view_location as the start of an address, so both must come from here to
// agree.
std::optional<std::string> view_folder(std::string_view label) {
    const auto segment = view_segment(label);
    if (!segment) return std::nullopt;
    return fmt::format("{}{}/", view_prefix, *segment);
}

// Undoes view_segment: "/v/main~left/a.html?x=1" gives the label "main/left" and the rest
// "a.html". The rest is still percent-encoded. Without a slash after the label, as in "/v/main",
// there is no target.
std::optional<ViewTarget> split_view_target(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (!target.starts_with(view_prefix)) return std::nullopt;
    target.remove_prefix(view_prefix.size());
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string label(target.substr(0, slash));
    std::ranges::replace(label, '~', '/');
    // The label is checked after '~' has become '/', by the same rule that made it. A
    // percent-encoded label fails here, as '%' is not a label character.
    if (!view_segment(label)) return std::nullopt;
    return ViewTarget{std::move(label), std::string(target.substr(slash + 1))};
}

// The query with its '?', so that view_location can append it as it is; empty when the target has
// none.
std::string_view target_query(std::string_view target) {
    const std::size_t at = target.find('?');
    return at == std::string_view::npos ? std::string_view() : target.substr(at);
}

// Browsers do not keep cookies apart by port, so the port goes into the name; otherwise two
// bridges on one host would overwrite each other's cookie under the same path.
std::string session_cookie_name(std::uint16_t port) { return fmt::format("brindlecourt-{}", port); }

// The path confines the cookie to one view's folder, so views on the same port can hold different
// tokens under one cookie name. With no expiry given it lasts as long as the browser's session.
// The token is written as it is, so it should be one that token_shaped accepts.
std::optional<std::string> session_cookie(std::uint16_t port, std::string_view label, std::string_view token) {
    const auto folder = view_folder(label);
    if (!folder) return std::nullopt;
    return fmt::format("{}={}; Path={}; HttpOnly; SameSite=Strict", session_cookie_name(port), token, *folder);
}

// `rest` goes straight after the folder's closing slash and `query` brings its own '?', so nothing
// is put between the parts. Nullopt when the label is not valid.
std::optional<std::string> view_location(std::string_view label, std::string_view rest, std::string_view query) {
    auto folder = view_folder(label);
    if (!folder) return std::nullopt;
    std::string location = std::move(*folder);
    // What the request wrote, with any byte a header or a script must not
    // hold as it is percent-encoded (it means the same there).
    for (const std::string_view part : {rest, query}) {
        for (const char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            // '%' is not in this list, so an escape already in the request is not encoded twice:
            // "a%20b" stays as it is, while a raw space becomes "%20" and a raw line feed "%0A".
            if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') {
                location += fmt::format("%{:02X}", byte);
            } else {
                location += c;
            }
        }
    }
    return location;
}

// A browser may send several cookies of one name, set for different paths, so every match is given
// in header order, up to `max_values`. The values are views into `header`, which must outlive
// them. Names are compared with their case.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name, std::size_t max_values) {
    std::vector<std::string_view> values;
    for (const std::string_view pair : wire_split(header, ';')) {
        // The limit counts values found, not pairs looked at, so other cookies before ours do not
        // use it up.
        if (values.size() >= max_values) break;
        const std::string_view trimmed = wire_trim(pair);
        // The first '=' parts name and value, so a value may hold further ones.
        const std::size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos || wire_trim(trimmed.substr(0, equals)) != name) continue;
        values.push_back(wire_trim(trimmed.substr(equals + 1)));
    }
    return values;
}

// Takes the values of the Sec-Fetch-Site header: "same-origin" is a request from our own page,
// "none" one the user started, such as a typed address. "same-site", "cross-site" and an empty
// value are refused.
bool fetch_site_allowed(std::string_view value) { return value == "same-origin" || value == "none"; }

// A page whose one script moves on to `location`. The address is written as a JSON string, which
// quotes it for the script, and then escaped so that it cannot close the script element. The
// policy lets just this script run, by its hash, so the hash must be taken from the escaped text
// that stands in the page.
BouncePage bounce_page(std::string_view location) {
    // The fragment stays with the page, as it would through a redirect.
    const std::string script =
        escape_inline_script("location.replace(" + bc::json::dump(Json(std::string(location))) + " + location.hash);");
    return BouncePage{"<!doctype html><html><head><script>" + script + "</script></head></html>",
                      "default-src 'none'; script-src " + script_hash_source(script)};
}

// ---- routes -------------------------------------------------------------------

std::optional<Target> split_target(std::string_view target) {
    // Without a '?' find gives npos, and substr then keeps the whole target.
    target = target.substr(0, target.find('?'));
    constexpr std::string_view prefix = "/w/";
    if (!target.starts_with(prefix)) return std::nullopt;
    target.remove_prefix(prefix.size());
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view token = target.substr(0, slash);
    if (!token_shaped(token)) return std::nullopt;
    // "/w/abc/invoke/save?x=1" gives the token "abc" and the rest "invoke/save". The rest stays
    // encoded, because route_for decodes it and must do so once.
    return Target{std::string(token), std::string(target.substr(slash + 1))};
}

namespace {

// How a route's text treats slashes and backslashes, written out or encoded.
enum class WireSlashes : std::uint8_t {
    // Segments of an embedded asset's path: an encoded one would hide a
    // segment from the dot-segment test.
    Refused,
    // A local file's whole path, which its host judges.
    Kept,
};

// Decodes in a single pass, so "%252e" becomes the text "%2e" and not a dot. Bytes from 0x80 up
// pass through without a UTF-8 check, and '+' stays a plus sign. Control characters are refused
// whether written out or encoded.
Result<std::string> wire_percent_decode(std::string_view text, WireSlashes slashes) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be there: in "%4" the index i + 2 equals the size and the text is
            // refused, while "%41" just fits.
            if (i + 2 >= text.size()) return fail("malformed percent-encoding in path");
            const int hi = wire_hex_value(text[i + 1]);
            const int lo = wire_hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return fail("malformed percent-encoding in path");
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
            if (slashes == WireSlashes::Refused && (c == '/' || c == '\\')) return fail("encoded slash in path");
        } else if (c == '\\' && slashes == WireSlashes::Refused) {
            return fail("backslash in path");
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return fail("control character in path");
        decoded += c;
    }
    return decoded;
}

}  // namespace

// Sorts the rest of a target into a route. The order matters: the local-file prefix is looked for
// in the raw text, all else is decoded first, and the segment tests come before any name is
// compared, so that they see "%2e%2e" as "..".
Result<Route> route_for(std::string_view rest) {
    constexpr std::string_view local_prefix = "asset/";
    // With "asset/%2Ftmp%2Fa.png" the path becomes "/tmp/a.png": its slashes are kept and the
    // segment tests below are not applied. "asset%2F" does not match this prefix and fails below
    // as an encoded slash.
    if (rest.starts_with(local_prefix)) {
        return Route{RouteKind::LocalFile,
                     BC_TRY(wire_percent_decode(rest.substr(local_prefix.size()), WireSlashes::Kept))};
    }
    std::string decoded = BC_TRY(wire_percent_decode(rest, WireSlashes::Refused));

    if (decoded.empty()) return Route{RouteKind::Asset, "index.html"};
    for (const std::string_view segment : wire_split(decoded, '/')) {
        // Catches a leading, doubled or trailing slash. "invoke/" therefore fails here, with an
        // empty second segment, and not as a missing command name.
        if (segment.empty()) return fail("empty segment in path");
        if (segment == "." || segment == "..") return fail("dot segment in path");
    }
    if (decoded == "bridge") return Route{RouteKind::Socket, {}};
    if (decoded == "invoke") return fail("missing command name");
    constexpr std::string_view invoke_prefix = "invoke/";
    if (decoded.starts_with(invoke_prefix)) {
        std::string command = decoded.substr(invoke_prefix.size());
        // A command name is one segment: "invoke/a/b" names no command.
        if (command.find('/') != std::string::npos) return fail("missing command name");
        return Route{RouteKind::Invoke, std::move(command)};
    }
    return Route{RouteKind::Asset, std::move(decoded)};
}

// ---- invoke requests ----------------------------------------------------------

Result<Json> parse_invoke_body(std::string_view body) {
    // An empty body meets this test too, since all_of holds for no characters; a command without
    // arguments can thus be posted with no body.
    if (std::ranges::all_of(body, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
        return Json::object();
    }
    // Repeated keys stay, so that the record readers refuse them as they do
    // for an in-process call ("duplicate field `k`").
    auto parsed = bc::json::parse_keep_duplicates(body);
    if (!parsed) return fail("invalid JSON body: " + parsed.error().message());
    // Any other value goes to the command as it is: its reader finds no keys
    // in it, as it would in the same value passed in-process.
    if (parsed->is_null()) return Json::object();
    return std::move(*parsed);
}

namespace {

// Builds an invoke frame from parsed JSON and takes the arguments out of `j`, which is not whole
// afterwards. An error carries the id once that has been read, so that the page can tell which
// call failed.
std::expected<InvokeFrame, FrameError> invoke_frame_from(Json& j) {
    if (!j.is_object()) {
        return std::unexpected(
            FrameError{std::nullopt, "invalid frame: " + bc::json::invalid_type(j, "a map").message()});
    }
    // The id is read on its own before the rest, because a failure in the record read would
    // otherwise leave no id to report.
    std::optional<std::uint64_t> id;
    if (const auto it = j.find("id"); it != j.end()) {
        auto read_id = bc::json::read<std::uint64_t>(*it);
        if (!read_id) return std::unexpected(FrameError{std::nullopt, "invalid frame: " + read_id.error().message()});
        id = *read_id;
    }
    // The arguments are moved out before the frame is read, so that reading
    // the frame's own fields does not copy them.
    Json args = nullptr;
    // The key stays in the object with null as its value; the record read below then has nothing
    // large to copy.
    if (const auto it = j.find("args"); it != j.end()) args = std::exchange(*it, nullptr);
    auto frame = bc::json::read<WireInvokeFrameIn>(j);
    if (!frame) return std::unexpected(FrameError{id, "invalid frame: " + frame.error().message()});
    // As for a body: a value that is not an object reaches the command,
    // whose reader finds no keys in it.
    if (args.is_null()) args = Json::object();
    if (frame->cmd.empty()) return std::unexpected(FrameError{id, "invalid frame: empty command name"});
    return InvokeFrame{frame->id, std::move(frame->cmd), std::move(args)};
}

// Letters and digits of any script by the C.UTF-8 locale's character
// classes (glibc carries the Unicode tables there).
bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    }
    // Made on the first non-ASCII character and kept for the life of the process; the language
    // makes this first run happen once even with several threads.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) {
        return true;  // without the tables, non-ASCII letters cannot be told apart
    }
    return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

}  // namespace

// Accepts letters and digits of any script and the marks '-', '/', ':' and '_'. A malformed UTF-8
// sequence refuses the name. An empty name passes, as no character fails the test.
bool is_event_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        // Every emission checks its name: ASCII, nearly all of them, without the decoder.
        if (const auto c = static_cast<unsigned char>(name[i]); c < 0x80) {
            if (!(c == '-' || c == '/' || c == ':' || c == '_' || is_alphanumeric(c))) return false;
            ++i;
            continue;
        }
        const util::text::Utf8Sequence s = util::text::decode_utf8(name, i);
        i += s.length;
        const char32_t cp = s.code_point;
        if (!s.valid || !(cp == '-' || cp == '/' || cp == ':' || cp == '_' || is_alphanumeric(cp))) return false;
    }
    return true;
}

std::expected<InvokeFrame, FrameError> parse_invoke_frame(std::string_view text) {
    // As for a body: repeated keys stay, in the arguments and in the frame.
    auto parsed = bc::json::parse_keep_duplicates(text);
    if (!parsed) return std::unexpected(FrameError{std::nullopt, "invalid JSON: " + parsed.error().message()});
    return invoke_frame_from(*parsed);
}

// A socket frame is either {"listen": name}, {"unlisten": name} or an invoke. An object with more
// than one key goes to the invoke reader even when one of them is "listen", and so does an object
// with a single other key, so its errors are worded as invoke errors.
std::expected<std::variant<InvokeFrame, ListenFrame>, FrameError> parse_page_frame(std::string_view text) {
    auto parsed = bc::json::parse_keep_duplicates(text);
    if (!parsed) return std::unexpected(FrameError{std::nullopt, "invalid JSON: " + parsed.error().message()});
    Json& j = *parsed;
    if (j.is_object() && j.size() == 1) {
        // The object's own member, not the proxy of a temporary iterator.
        const auto first = j.begin();
        const std::string& key = first.key();
        const Json& value = first.value();
        if (key == "listen" || key == "unlisten") {
            const bool listen = key == "listen";
            const std::string* name = value.get_ptr<const std::string*>();
            // The length is tested before the characters, so an overlong name is not scanned. The
            // error has no id, since these frames do not carry one.
            if (!name || name->size() > max_listen_name_bytes || !is_event_name(*name)) {
                return std::unexpected(
                    FrameError{std::nullopt, listen ? "listen: not an event name" : "unlisten: not an event name"});
            }
            return ListenFrame{listen, *name};
        }
    }
    auto invoke = BC_TRY(invoke_frame_from(j));
    return invoke;
}

// ---- replies and pushes -------------------------------------------------------

namespace {

// `head` and the ready text of a reply, closed: the bytes the records above
// write for the same value, without a copy of the value into a tree.
std::string wire_reply_around(std::string head, const bc::JsonText& text) {
    // Room for the value and the closing brace, so that adding them does not allocate again. The
    // text goes in unchecked and must be one complete JSON value.
    head.reserve(head.size() + text.str().size() + 1);
    head += text.str();
    head.push_back('}');
    return head;
}

}  // namespace

// Ready text, when there is some, wins over `value`, which is then not looked at.
std::string reply_body(const InvokeReply& reply) {
    if (reply.text) return wire_reply_around(reply.ok ? R"({"ok":)" : R"({"err":)", *reply.text);
    if (reply.ok) return bc::json::dump(bc::json::write(WireOkBody{reply.value}));
    return bc::json::dump(bc::json::write(WireErrBody{reply.value}));
}

// An opened object such as {"id":7,"ok": to which the caller must add the value and the closing
// brace. The doubled braces in the format string stand for one written brace.
std::string reply_frame_head(std::uint64_t id, bool ok) {
    return ok ? fmt::format(R"({{"id":{},"ok":)", id) : fmt::format(R"({{"id":{},"err":)", id);
}

std::string reply_frame(std::uint64_t id, const InvokeReply& reply) {
    if (reply.text) return wire_reply_around(reply_frame_head(id, reply.ok), *reply.text);
    if (reply.ok) return bc::json::dump(bc::json::write(WireOkFrame{id, reply.value}));
    return bc::json::dump(bc::json::write(WireErrFrame{id, reply.value}));
}

std::string event_frame(std::string_view name, const Json& payload) {
    // Written around the payload's text: a frame record would copy the
    // payload's tree first.
    std::string out = R"({"event":)";
    // Dumped as a JSON string, which adds the quotes and escapes what needs it.
    out += bc::json::dump(Json(std::string(name)));
    out += R"(,"payload":)";
    out += bc::json::dump(payload);
    out.push_back('}');
    return out;
}

std::string channel_frame(std::uint64_t channel_id, const Json& data) {
    return bc::json::dump(bc::json::write(WireChannelFrame{channel_id, data}));
}

std::string error_frame(const FrameError& error) {
    return bc::json::dump(bc::json::write(WireErrorFrame{error.id, error.message}));
}

// ---- pages --------------------------------------------------------------------

bool is_html(std::string_view mime_type) {
    // Parameters after ';' do not count: "text/html; charset=utf-8" is HTML, in any case of
    // letters.
    const std::string_view essence = wire_trim(mime_type.substr(0, mime_type.find(';')));
    return wire_iequals(essence, "text/html");
}

// An HTML parser ends a script element at "</script" even inside a string literal, and "<!--"
// changes how it reads what follows. Both are broken up with a backslash, which string literals
// drop again: "</script>" becomes "<\/script>". This holds for string literals alone, so a script
// must not have either sequence elsewhere in its code.
std::string escape_inline_script(std::string_view script) {
    std::string out;
    out.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '<' && i + 1 < script.size()) {
            // "<\/script" and "<\!--" mean the same inside string literals.
            if (wire_iequals(script.substr(i, 8), "</script")) {
                out += "<\\/";
                // Together with the loop's own step this passes over both characters just written,
                // '<' and '/'.
                ++i;
                continue;
            }
            if (script.substr(i, 4) == "<!--") {
                out += "<\\!";
                ++i;
                continue;
            }
        }
        out += script[i];
    }
    return out;
}

// Puts the script first inside head, ahead of the scripts the page has there, so that it runs
// before them. Without a head tag it goes after the html tag, then after a leading doctype, then
// at the very start. `inserted` may be null; otherwise it receives the escaped text.
std::string inject_script(std::string_view html, std::string_view script, std::string* inserted) {
    const std::string escaped = escape_inline_script(script);
    std::size_t at = wire_find_start_tag(html, "head");
    if (at == std::string_view::npos) at = wire_find_start_tag(html, "html");
    if (at == std::string_view::npos) {
        at = 0;
        // Keep a leading doctype first so the page stays in standards mode.
        std::size_t lead = 0;
        while (lead < html.size() && std::isspace(static_cast<unsigned char>(html[lead]))) ++lead;
        if (wire_iequals(html.substr(lead, 9), "<!doctype")) {
            const std::size_t close = html.find('>', lead);
            if (close != std::string_view::npos) at = close + 1;
        }
    }
    std::string out;
    // The 17 are the 8 characters of the opening tag and the 9 of the closing one.
    out.reserve(html.size() + escaped.size() + 17);
    out.append(html.substr(0, at));
    out += "<script>";
    out += escaped;
    out += "</script>";
    out.append(html.substr(at));
    // A browser hashes the text between the tags as it stands, so the hash must be made from this
    // escaped form and not from `script`.
    if (inserted != nullptr) *inserted = escaped;
    return out;
}

// The source as a policy writes it, quotes included. When the digest fails the result is empty,
// which csp_allowing_script takes as a sign to leave the policy alone.
std::string script_hash_source(std::string_view inserted_script) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(inserted_script.data(), inserted_script.size(), digest.data(), &digest_size, EVP_sha256(),
                   nullptr) != 1) {
        return {};
    }
    // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero that its result does not count. The 32 bytes of a SHA-256 digest give 44 characters.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
    const int size = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(size)) +
           "'";
}

// Adds the hash wherever the policy decides on inline script elements. For "default-src 'self'"
// the result is "default-src 'self'; script-src 'self' 'sha256-...'": the new directive copies the
// fallback's sources, because once script-src exists default-src no longer counts for scripts.
std::string csp_allowing_script(std::string_view policy, std::string_view hash_source) {
    if (hash_source.empty()) return std::string(policy);
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    for (const std::string_view part : wire_split(policy, ';')) {
        std::vector<std::string> words = wire_sources(part);
        if (words.empty()) continue;
        Directive d;
        d.name = words.front();
        // Directive names have no case in a policy, and lowering them lets the plain comparison in
        // `find` work. It gives the first directive of a name, the one browsers apply when a name
        // is repeated.
        std::ranges::transform(d.name, d.name.begin(), wire_lower);
        d.sources.assign(words.begin() + 1, words.end());
        directives.push_back(std::move(d));
    }
    auto find = [&](std::string_view name) {
        return std::ranges::find_if(directives, [&](const Directive& d) { return d.name == name; });
    };

    bool changed = false;
    bool has_script_directive = false;
    // Both are changed when both are there: browsers use script-src-elem for script elements and
    // script-src when that is absent.
    for (const std::string_view name : {"script-src-elem", "script-src"}) {
        const auto it = find(name);
        if (it == directives.end()) continue;
        has_script_directive = true;
        if (auto sources = wire_sources_with_hash(it->sources, hash_source)) {
            it->sources = std::move(*sources);
            changed = true;
        }
    }
    if (!has_script_directive) {
        const auto fallback = find("default-src");
        if (fallback != directives.end()) {
            // Hashing default-src itself would also restrict inline styles.
            if (auto sources = wire_sources_with_hash(fallback->sources, hash_source)) {
                directives.push_back(Directive{"script-src", std::move(*sources)});
                changed = true;
            }
        }
    }
    // Nothing needed adding, or no directive limits scripts, so the policy goes back exactly as
    // written, without the respacing done below.
    if (!changed) return std::string(policy);

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += wire_join_directive(d.name, d.sources);
    }
    return out;
}

// True when an asset's own header must not be sent on: its name is empty or has odd characters,
// its value could break the header block, or it concerns message framing, the connection, the
// content type or cross-origin access.
bool asset_header_refused(std::string_view name, std::string_view value) {
    // The length is given because the text ends in a zero byte, at which a plain literal would be
    // cut off.
    constexpr std::string_view breaking("\r\n\0", 3);
    const bool name_clean = !name.empty() && std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
    if (!name_clean || value.find_first_of(breaking) != std::string_view::npos) {
        return true;
    }
    static constexpr std::array<std::string_view, 7> refused{"content-length", "transfer-encoding", "connection",
                                                             "keep-alive",     "upgrade",           "content-type",
                                                             "trailer"};
    // Matches the whole family by its beginning, so "Access-Control-Allow-Origin" is refused too.
    if (wire_ifind(name, "access-control-") == 0) return true;
    return std::ranges::any_of(refused, [&](std::string_view r) { return wire_iequals(name, r); });
}

// ---- binary messages ----------------------------------------------------------

namespace {

// Lowest byte first, whatever the machine's own order: the 32-bit value 258 is written as the
// bytes 2, 1, 0, 0.
template <class T>
void put_le(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
    }
}

// The reverse of put_le. It does not check the length, so the caller must have made sure that
// sizeof(T) bytes are there from `at`.
template <class T>
T get_le(std::string_view in, std::size_t at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
    }
    return value;
}

}  // namespace

// One kind byte, the id in 8 bytes, then the payload from offset 9, as read_binary_message expects
// it.
std::string call_reply_message(std::uint64_t id, std::string_view bytes) {
    std::string out;
    out.reserve(9 + bytes.size());
    out.push_back(static_cast<char>(BinaryKind::CallReply));
    put_le(out, id);
    out.append(bytes);
    return out;
}

namespace {
// The kind byte and the id's length byte, then 4 bytes of width, 4 of height and 8 of sequence.
// The tab id stands between the two groups, so with the id "t1" the header takes 20 bytes.
constexpr std::size_t tab_frame_fixed_bytes = 2 + 16;

Result<void> check_tab_id(std::string_view tab_id) {
    if (tab_id.empty()) return fail("tab id is empty");
    // The length travels in a single byte, so a longer id could not be written.
    if (tab_id.size() > max_tab_id_bytes) return fail("tab id is longer than 255 bytes");
    return {};
}

// The header over the first bytes of `out`, which has room for it.
void write_tab_frame_header(std::string& out, const TabFrameHeader& header) {
    std::string head;
    head.reserve(tab_frame_fixed_bytes + header.tab_id.size());
    head.push_back(static_cast<char>(BinaryKind::TabFrame));
    head.push_back(static_cast<char>(static_cast<std::uint8_t>(header.tab_id.size())));
    head.append(header.tab_id);
    put_le(head, header.width);
    put_le(head, header.height);
    put_le(head, header.sequence);
    // Overwrites as many bytes as it writes, so the image behind the header does not move. This
    // holds only while `out` was given a header of the same size, which finish() checks.
    out.replace(0, head.size(), head);
}
}  // namespace

Result<std::string> tab_frame_header(const TabFrameHeader& header) {
    auto message = TabFrameMessage::for_tab(header.tab_id);
    if (!message) return std::unexpected(std::move(message).error());
    return std::move(*message).finish(header);
}

// Copies the image once, behind the space kept for the header. A caller that can write its image
// into buffer() directly may use TabFrameMessage itself and save that copy.
Result<std::string> tab_frame_message(const TabFrameHeader& header, std::string_view image) {
    auto message = TabFrameMessage::for_tab(header.tab_id);
    if (!message) return std::unexpected(std::move(message).error());
    message->buffer().append(image);
    return std::move(*message).finish(header);
}

// Starts the message with zero bytes in place of the header, so that the image can be appended
// before its size and sequence are known. The id is needed now because its length sets the
// header's size.
Result<TabFrameMessage> TabFrameMessage::for_tab(std::string_view tab_id) {
    BC_TRY(check_tab_id(tab_id));
    TabFrameMessage message;
    message.m_header_bytes = tab_frame_fixed_bytes + tab_id.size();
    message.m_bytes.assign(message.m_header_bytes, '\0');
    return message;
}

// Fills in the header and gives the bytes away, so the message is used up. The header's id must be
// as long as the one given to for_tab; the lengths alone are compared, and the header's id is the
// one written.
Result<std::string> TabFrameMessage::finish(const TabFrameHeader& header) && {
    BC_TRY(check_tab_id(header.tab_id));
    if (tab_frame_fixed_bytes + header.tab_id.size() != m_header_bytes) {
        return fail("tab id does not fit the frame's header");
    }
    write_tab_frame_header(m_bytes, header);
    return std::move(m_bytes);
}

// Takes apart what call_reply_message and the tab frame writers produce. The sizes are checked
// before any field is read, because get_le does not check them.
Result<BinaryMessage> read_binary_message(std::string_view message) {
    if (message.empty()) return fail("empty binary message");
    BinaryMessage read;
    const auto kind = static_cast<std::uint8_t>(message[0]);
    if (kind == static_cast<std::uint8_t>(BinaryKind::CallReply)) {
        if (message.size() < 9) return fail("truncated binary message header");
        read.kind = BinaryKind::CallReply;
        read.call_id = get_le<std::uint64_t>(message, 1);
        read.bytes = message.substr(9);
        return read;
    }
    if (kind == static_cast<std::uint8_t>(BinaryKind::TabFrame)) {
        if (message.size() < 2) return fail("truncated binary message header");
        const std::size_t id_bytes = static_cast<std::uint8_t>(message[1]);
        // For an id of 2 bytes this is 20: width is read at 4, height at 8, sequence at 12, and
        // the image begins at 20. A message of exactly that size is accepted, with no image bytes.
        const std::size_t header = 2 + id_bytes + 16;
        if (id_bytes == 0 || message.size() < header) return fail("truncated binary message header");
        read.kind = BinaryKind::TabFrame;
        read.frame.tab_id = std::string(message.substr(2, id_bytes));
        read.frame.width = get_le<std::uint32_t>(message, 2 + id_bytes);
        read.frame.height = get_le<std::uint32_t>(message, 6 + id_bytes);
        read.frame.sequence = get_le<std::uint64_t>(message, 10 + id_bytes);
        read.bytes = message.substr(header);
        return read;
    }
    return fail("unknown binary message kind {}", kind);
}

}  // namespace bc::platform::shell::bridge::wire

namespace bc::platform::shell::bridge {

// The frame's text is built on the first call and shared by later ones, so an event sent to many
// sockets is written out once. call_once makes callers on other threads wait for that first build,
// and lets a later call try again if it throws. The reference lasts as long as this message; copy
// the pointer to keep the text longer.
const std::shared_ptr<const std::string>& EventMessage::frame() const {
    std::call_once(m_once,
                   [this] { m_frame = std::make_shared<const std::string>(wire::event_frame(m_name, m_payload)); });
    return m_frame;
}

}  // namespace bc::platform::shell::bridge
