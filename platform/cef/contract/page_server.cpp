// The page server's sockets and pages. The library's only file with Asio and
// Beast in it; Beast parses the requests, the responses are written by hand
// (a held page has no framing Beast would write).

#include "platform/cef/contract/page_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <exception>
#include <limits>
#include <mutex>
#include <set>

#include "platform/cef/contract/download_body.hpp"
#include "platform/image/image.hpp"
#include "runtime/thread_name.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::contract {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Results come back as a tuple that starts with the error code, so a closed or timed-out
// connection is an ordinary value to test and not an exception that ends the coroutine.
constexpr auto k_nothrow = net::as_tuple(net::use_awaitable);
constexpr std::string_view k_log_target = "brindlecourt_lib::platform::cef::contract";

constexpr std::uint64_t k_max_page_bytes = 16 * 1024 * 1024;
constexpr std::uint64_t k_max_attachment_bytes = 64 * 1024 * 1024;
// Also bounds a download's rate, cut, short and hang values. That keeps sent * 1,000,000 in the
// pacing arithmetic near 10^15, well inside 64 bits.
constexpr std::uint64_t k_max_download_bytes = 1024ULL * 1024 * 1024;
constexpr std::size_t k_max_disposition_bytes = 4096;
constexpr std::size_t k_download_chunk = 64 * 1024;
constexpr std::uint64_t k_max_bridge_bytes = 32 * 1024 * 1024;
constexpr std::uint64_t k_max_delay_ms = 10'000;
// Counts the names and values of the stored hits together; the number of hits has its own bound in
// the server's limits.
constexpr std::size_t k_max_hit_store_bytes = 64 * 1024 * 1024;
constexpr std::size_t k_max_hit_name_bytes = 256;
constexpr std::size_t k_max_query_pairs = 64;
constexpr std::size_t k_max_local_path_bytes = 4096;
constexpr std::size_t k_max_permission_names = 32;
// A multiple of 26, so every chunk starts the attachment's pattern afresh.
constexpr std::size_t k_attachment_chunk = 26 * 2520;
// Restarted for each write, so a long paced download is not ended by it as long as the client
// takes each piece in time.
constexpr auto k_write_timeout = std::chrono::seconds(60);
// A longer timeout handed to wait_for_hits is cut down to this.
constexpr auto k_max_wait = std::chrono::seconds(60);
// A connection being closed is read (and discarded) this long at most, so
// the client sees the response instead of a reset.
constexpr auto k_drain_time = std::chrono::seconds(2);
// Bounds the drained bytes as the time bounds the wait: a client that keeps sending quickly can be
// stopped by this count before the time is up.
constexpr std::size_t k_max_drain_bytes = 1024 * 1024;

// ---- text helpers -----------------------------------------------------------

// ASCII only, whatever the process's locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names are compared with this, because HTTP treats them as case-insensitive: "range" must
// find "Range".
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// -1 marks a character that is no hex digit; form_decode uses the same value for an escape that
// the end of the text cuts off.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query name or value as HTML forms encode it: "a+b%20c" becomes "a b c". It works byte
// by byte, so the result may hold control characters or invalid UTF-8; a route that cannot take
// those has to check for itself.
Result<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must exist. With "%4" at the end of the text the index test fails, -1
            // stands for the missing digit and the query is refused, instead of a read past the
            // view.
            const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) return fail("malformed percent escape in the query");
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Leaves only the unreserved URI characters as they are. A space becomes %20 and not "+";
// form_decode reads both, so a name or value survives the way through the free function local_path
// and back through Params::parse.
void percent_encode_into(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        // Without the cast a byte such as 0xD0 is negative where char is signed, and the shift
        // below would index in front of the digit table.
        const auto u = static_cast<unsigned char>(c);
        if (is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
}

std::string html_escape(std::string_view text) {
    return util::text::html_escaped(text, util::text::HtmlEscape::Quoted);
}

// JSON text that is also safe inside <script>: no "<", ">" or "&" to end the
// element or open a comment.
std::string script_json(const Json& value) {
    // The replacements are JSON escapes, so the value the page sees is unchanged. The three
    // characters occur in JSON only inside strings, which is why they can be replaced without
    // parsing the text.
    const std::string text = json::dump(value);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

// Bounds a name that page scripts look up as window[P.fn]. Only ASCII passes, a digit is accepted
// from the second character on, and reserved words are not told apart.
bool is_identifier(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool letter = is_letter(name[i]) || name[i] == '_' || name[i] == '$';
        if (!letter && (i == 0 || !is_digit(name[i]))) return false;
    }
    return true;
}

// A path of this server: "/..." but not "//..." or "/\..." (which a browser
// reads as another host), no control characters.
bool is_local_path(std::string_view path) {
    if (path.empty() || path.size() > k_max_local_path_bytes || path[0] != '/') return false;
    if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A local path as a header value: spaces and non-ASCII bytes escaped.
std::string header_safe_path(std::string_view path) {
    // Percent signs are left alone, so a path that is already escaped is not escaped twice:
    // "/page?title=a b%20c" becomes "/page?title=a%20b%20c". Control characters are not handled
    // here; is_local_path has refused them before redirect passes its `to`.
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u == ' ' || u >= 0x80) {
            percent_encode_into(out, std::string_view(&c, 1));
        } else {
            out += c;
        }
    }
    return out;
}

// The excluded characters would end or split the value in a Set-Cookie line, where set_cookies
// writes it unescaped.
bool is_cookie_value(std::string_view value) {
    if (value.empty() || value.size() > 256) return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
    });
}

// No quote, backslash, slash or space passes, so the name can go unescaped into a quoted
// Content-Disposition parameter. The test for a leading dot also rules out "." and "..".
bool is_file_name(std::string_view name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// ---- requests ---------------------------------------------------------------

class Params {
public:
    // Splits first and decodes afterwards, so an escaped "&" or "=" stays part of its name or
    // value. Empty pairs, as in "a=1&&b=2", are skipped and do not count towards the bound. A pair
    // without "=" gets an empty value, and only the first "=" separates: "a=b=c" gives a the value
    // "b=c".
    static Result<Params> parse(std::string_view query) {
        Params params;
        while (!query.empty()) {
            // For the last pair find returns npos; the min turns that into the rest of the text,
            // and the min two lines down keeps remove_prefix from going past the end.
            const std::size_t amp = std::min(query.find('&'), query.size());
            const std::string_view pair = query.substr(0, amp);
            query.remove_prefix(std::min(amp + 1, query.size()));
            if (pair.empty()) continue;
            if (params.m_pairs.size() == k_max_query_pairs) {
                return fail("more than {} query parameters", k_max_query_pairs);
            }
            const std::size_t eq = std::min(pair.find('='), pair.size());
            std::string name = BC_TRY(form_decode(pair.substr(0, eq)));
            std::string value = BC_TRY(form_decode(pair.substr(std::min(eq + 1, pair.size()))));
            params.m_pairs.emplace_back(std::move(name), std::move(value));
        }
        return params;
    }

    // The first pair of a name wins and later duplicates are ignored. The view points into this
    // object, so it must not outlive the Params.
    std::optional<std::string_view> get(std::string_view name) const {
        for (const auto& [n, v] : m_pairs) {
            if (n == name) return std::string_view(v);
        }
        return std::nullopt;
    }

    // The fallback stands for an absent parameter only; "title=" gives the empty text.
    std::string text(std::string_view name, std::string_view fallback) const {
        return std::string(get(name).value_or(fallback));
    }

    Result<std::uint64_t> number(std::string_view name, std::uint64_t fallback, std::uint64_t min,
                                 std::uint64_t max) const {
        const auto value = get(name);
        if (!value) return fallback;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
        // The whole text has to be digits: from_chars takes no leading "+" or space, and the end
        // test refuses "12px". A parameter that is present but empty is an error and does not get
        // the fallback.
        if (value->empty() || ec != std::errc() || end != value->data() + value->size() || n < min || n > max) {
            return fail("{} must be a whole number from {} to {}", name, min, max);
        }
        return n;
    }

    // A choice among `choices`, the first being the default.
    Result<std::string> choice(std::string_view name, std::initializer_list<std::string_view> choices) const {
        // `choices` must hold at least one entry, because the first is read without a check. The
        // match is exact, case included.
        const auto value = get(name);
        if (!value) return std::string(*choices.begin());
        if (std::find(choices.begin(), choices.end(), *value) == choices.end()) {
            std::string list;
            for (const auto c : choices) list += (list.empty() ? "" : ", ") + std::string(c);
            return fail("{} must be one of {}", name, list);
        }
        return std::string(*value);
    }

    Result<std::string> local_path(std::string_view name, std::string_view fallback) const {
        // The fallback goes through the same test, so a fallback of "" makes the parameter a
        // required one.
        std::string path = text(name, fallback);
        if (!is_local_path(path)) return fail("{} must be a local path", name);
        return path;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

// Selects the branch in send: whole writes head and body at once, never keeps the connection open
// after the start of a body, attachment repeats the core's chunk, and download generates its bytes
// on the way. The last two keep large bodies out of Reply::body.
enum class ReplyKind { whole, attachment, never, download };

// A /download body: bytes [first, end) of its seed's sequence.
struct DownloadBody {
    std::uint64_t seed = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    // Bytes per second; 0 is as fast as the connection takes them.
    std::uint64_t rate = 0;
    // Chunked framing takes the place of the Content-Length; the matching Transfer-Encoding header
    // is added by download, not by the sender.
    bool chunked = false;
    // After this many body bytes the connection is closed or held.
    std::optional<std::uint64_t> cut_after;
    // Like cut_after, this counts the bytes sent and not the position in the whole body: for the
    // part [100, 200) a value of 10 stops after byte 109.
    std::optional<std::uint64_t> hang_after;
    // The request is then still recorded, but no byte of an answer goes out.
    bool hang_before_head = false;
};

struct Reply {
    // A Reply only describes what is to happen; send carries it out. Routes therefore do no socket
    // work, even for delays, interim statuses and connections that are held open. `body` serves
    // the whole and never kinds, while attachments and downloads are described by their own
    // fields.
    ReplyKind kind = ReplyKind::whole;
    int status = 200;
    std::vector<HeaderPair> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    // A 1xx status sent before the final one.
    std::optional<int> interim;
    std::uint64_t attachment_bytes = 0;
    // The default is never below an attachment's size, and send_attachment holds the connection
    // only when this is below attachment_bytes.
    std::uint64_t hold_after = std::numeric_limits<std::uint64_t>::max();
    DownloadBody download;
};

Reply text_reply(int status, std::string text) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    reply.body = std::move(text);
    reply.body += '\n';
    return reply;
}

// A route's parameter error becomes a 400 with the failure's message as its text, so a mistyped
// query in a test shows its reason in the page.
Reply refused(const Failure& failure) { return text_reply(400, failure.to_string()); }

Reply html_reply(std::string html) {
    Reply reply;
    reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    reply.body = std::move(html);
    return reply;
}

// ---- pages ------------------------------------------------------------------

// Every page's first script: how it reports to the hit recorder. A beacon is
// refused over its quota (64 KiB); fetch then, and an image when that fails.
constexpr std::string_view k_hit_script = R"js(
function bcHit(name, value) {
  var text = value === undefined || value === null ? '' : String(value);
  var url = '/hit?name=' + encodeURIComponent(name);
  try {
    if (navigator.sendBeacon && navigator.sendBeacon(url, text)) return;
  } catch (error) {}
  fetch(url, {method: 'POST', body: text, cache: 'no-store'}).catch(function () {
    new Image().src = url + '&value=' + encodeURIComponent(text.slice(0, 1000));
  });
}
)js";

struct PageParts {
    std::string title;
    Json params = Json::object();
    std::string head;  // after the first script
    std::string body;
};

// The order matters: bcHit and P are defined before parts.head, so scripts in the head and in the
// body can use both right away. The title is escaped here and the parameters pass through
// script_json, but head and body go in as they are; callers escape what they put there.
std::string html_page(const PageParts& parts) {
    std::string out = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>";
    out += html_escape(parts.title);
    out += "</title>\n<script>";
    out += k_hit_script;
    out += "var P = ";
    out += script_json(parts.params);
    out += ";\n</script>\n";
    out += parts.head;
    out += "</head><body>\n";
    out += parts.body;
    out += "\n</body></html>\n";
    return out;
}

// The code is an argument and not the format string, so its braces need no doubling. It must not
// contain a closing script tag, which would end the element early; request values therefore reach
// scripts through P.
std::string script(std::string_view code) { return fmt::format("<script>{}</script>\n", code); }

// One colour over the whole viewport, for captures.
Result<Reply> solid_page(const Params& params) {
    const std::string rgb = params.text("rgb", "000000");
    // The digits go unescaped into the style sheet, so nothing but six hex digits may pass. A
    // leading "#" is refused too, since the style adds its own.
    if (rgb.size() != 6 ||
        !std::all_of(rgb.begin(), rgb.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return fail("rgb must be six hexadecimal digits");
    }
    PageParts parts;
    parts.title = "solid";
    parts.head = fmt::format("<style>html,body{{margin:0;height:100%;background:#{}}}</style>\n", rgb);
    return html_reply(html_page(parts));
}

// `bytes` is the size of the whole document and not of the padding: if the page has 600 bytes
// unpadded and 1000 are asked for, 400 go in. A value below the unpadded size leaves the page as
// it is.
Result<Reply> plain_page(const Params& params) {
    PageParts parts;
    parts.title = params.text("title", "page");
    const std::uint64_t bytes = BC_TRY(params.number("bytes", 0, 0, k_max_page_bytes));
    const std::uint64_t delay = BC_TRY(params.number("delay_ms", 0, 0, k_max_delay_ms));
    // Nothing in this page sets window.bcMark, so the hit tells whether something else had set it
    // before the head's script ran.
    if (const auto hit = params.get("hit")) {
        parts.params["hit"] = *hit;
        parts.head = script(
            "bcHit(P.hit, JSON.stringify({href: location.href, "
            "mark: window.bcMark === undefined ? null : String(window.bcMark)}));");
    }
    constexpr std::string_view pad_open = "<p id=\"pad\">";
    parts.body = fmt::format("<h1>{}</h1>\n{}</p>", html_escape(parts.title), pad_open);
    std::string html = html_page(parts);
    if (bytes > html.size()) {
        // The first match is the real paragraph: the title is HTML-escaped and script_json
        // rewrites "<" in the parameters, so request text cannot produce the marker earlier on.
        const std::size_t at = html.find(pad_open) + pad_open.size();
        html.insert(at, static_cast<std::size_t>(bytes - html.size()), 'x');
    }
    Reply reply = html_reply(std::move(html));
    // The wait takes place in send, before the first byte of the answer, and holds up only this
    // connection.
    reply.delay = std::chrono::milliseconds(delay);
    return reply;
}

// bcViewport reports at load and again at each resize, so several hits can come from one page and
// the newest describes the current size. It also returns the text, for a caller that runs it
// directly.
constexpr std::string_view k_viewport_script = R"js(
function bcViewport() {
  var text = JSON.stringify({width: innerWidth, height: innerHeight,
                             scroll_height: document.documentElement.scrollHeight});
  bcHit('viewport', text);
  return text;
}
addEventListener('load', bcViewport);
addEventListener('resize', bcViewport);
)js";

// The fixed height of 5000 px makes the document taller than an ordinary viewport, so
// scroll_height in the reported text differs from height.
Reply tall_page(const Params& params) {
    PageParts parts;
    parts.title = params.text("title", "tall");
    parts.head = "<style>html, body { margin: 0; } #tall { height: 5000px; }</style>\n";
    parts.body = "<div id=\"tall\">tall</div>\n" + script(k_viewport_script);
    return html_reply(html_page(parts));
}

Reply never_page(const Params& params) {
    PageParts parts;
    parts.title = params.text("title", "never");
    // Sent from the head, so the hit can come although the load does not end.
    if (const auto hit = params.get("hit")) {
        parts.params["hit"] = *hit;
        parts.head = script("bcHit(P.hit, location.href);");
    }
    parts.body = "<p>This page never finishes.</p>";
    // The text searched for below cannot come from the request, because the "<" of title and
    // parameters is escaped; the cut therefore falls at the page's own end tag.
    std::string html = html_page(parts);
    // Only the start: the page stays open where its body began.
    html.resize(html.find("\n</body>"));
    html += "\n<!-- " + std::string(2048, '.') + " -->\n";
    Reply reply = html_reply(std::move(html));
    // This kind is sent without a Content-Length, so the client cannot take the body for complete
    // while the connection is open.
    reply.kind = ReplyKind::never;
    return reply;
}

Result<Reply> attachment(const Params& params) {
    const std::uint64_t bytes = BC_TRY(params.number("bytes", 0, 0, k_max_attachment_bytes));
    // Defaults to `bytes`, which lets the attachment finish. With bytes=5000 and hold_after=1000
    // the head announces 5000, 1000 are sent and the connection then stays open.
    const std::uint64_t hold_after =
        BC_TRY(params.number("hold_after", bytes, 0, std::numeric_limits<std::uint64_t>::max()));
    const std::string filename = params.text("filename", "download.bin");
    if (!is_file_name(filename)) {
        return fail("filename must be 1 to 100 bytes of [A-Za-z0-9._-], not starting with \".\"");
    }
    Reply reply;
    reply.kind = ReplyKind::attachment;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
    reply.attachment_bytes = bytes;
    reply.hold_after = hold_after;
    return reply;
}

Result<Reply> redirect(const Params& params, const SeenRequest& request) {
    // The target includes the query, so the client comes back with loop=1 each time and the
    // redirects go on until the client gives up. `to` is not looked at in this case.
    if (params.get("loop") == "1") {
        Reply reply = text_reply(302, "redirecting to itself");
        reply.headers.emplace_back("Location", header_safe_path(request.target));
        return reply;
    }
    if (!params.get("to")) return fail("to must be a local path");
    const std::string to = BC_TRY(params.local_path("to", ""));
    Reply reply = text_reply(302, "redirecting to " + to);
    reply.headers.emplace_back("Location", header_safe_path(to));
    return reply;
}

// A code from 100 to 199 cannot end an exchange, so it becomes an interim answer ahead of the
// page, whose own status stays 200. From 200 on the code is the status of the page itself. Either
// way the title names the code, as in "status 404".
Result<Reply> status_page(const Params& params) {
    const std::uint64_t code = BC_TRY(params.number("code", 200, 100, 599));
    if (code == 101) return fail("code 101 would switch protocols");
    PageParts parts;
    parts.title = fmt::format("status {}", code);
    parts.body = fmt::format("<p id=\"text\">{}</p>", html_escape(params.text("text", parts.title)));
    Reply reply = html_reply(html_page(parts));
    if (code < 200) {
        reply.interim = static_cast<int>(code);
    } else {
        reply.status = static_cast<int>(code);
    }
    // These answers carry no content, so the page goes and its Content-Type with it. send then
    // leaves out the length for 204 and 304 and writes a length of 0 for 205.
    if (code == 204 || code == 205 || code == 304) {
        reply.body.clear();
        reply.headers.clear();
    }
    return reply;
}

// The hit shows that the handler ran, even if no prompt appears. The prompt is asked for by
// preventDefault, by returnValue and by the return value, since browsers have differed in which
// they honour. The pagehide hit follows only if the page is really left.
constexpr std::string_view k_beforeunload_script = R"js(
addEventListener('beforeunload', function (event) {
  bcHit('beforeunload', location.href);
  event.preventDefault();
  event.returnValue = 'Leave this page?';
  return 'Leave this page?';
});
addEventListener('pagehide', function () { bcHit('pagehide', location.href); });
)js";

Reply beforeunload_page(const Params& params) {
    PageParts parts;
    parts.title = params.text("title", "beforeunload");
    parts.head = script(k_beforeunload_script);
    parts.body = "<p>This page asks before it unloads.</p>";
    return html_reply(html_page(parts));
}

// window.open gives null for a blocked window. The result is 'opened' as soon as one of the
// P.count windows opened, so with several it does not say that all of them did.
constexpr std::string_view k_open_script = R"js(
function bcOpen() {
  var result = 'blocked';
  for (var i = 0; i < P.count; ++i) {
    var opened = P.features ? window.open(P.url, '_blank', P.features) : window.open(P.url);
    if (opened) result = 'opened';
  }
  bcHit('open', result);
  return result;
}
if (P.when === 'load') addEventListener('load', bcOpen);
)js";

// With when=call nothing opens at load. The button fills the viewport, so a click anywhere in the
// page runs bcOpen as a user's action, and a script can call it without one.
Result<Reply> open_page(const Params& params) {
    PageParts parts;
    parts.title = "open";
    parts.params["url"] = BC_TRY(params.local_path("url", "/page?title=opened"));
    parts.params["when"] = BC_TRY(params.choice("when", {"load", "call"}));
    // window.open's third argument ("width=300,height=200", "popup"); none by default.
    parts.params["features"] = params.text("features", "");
    // How many windows one call opens, one after another.
    parts.params["count"] = BC_TRY(params.number("count", 1, 1, 200));
    parts.head = script(k_open_script);
    parts.body =
        "<button id=\"open\" style=\"position: fixed; left: 0; top: 0; width: 100%; height: 100%\" "
        "onclick=\"bcOpen()\">open</button>";
    return html_reply(html_page(parts));
}

// pop-ups
constexpr std::uint64_t k_max_chain_depth = 8;

// Each window opens the next: depth=2 opens depth=1, which opens depth=0, and that one only
// reports. Each page sends its depth as the hit 'chain', so the hits show how far the chain got.
Result<Reply> popup_chain_page(const Params& params) {
    const std::uint64_t depth = BC_TRY(params.number("depth", 1, 0, k_max_chain_depth));
    const std::string features = params.text("features", "width=300,height=200");
    PageParts parts;
    parts.title = fmt::format("chain {}", depth);
    parts.params["depth"] = depth;
    parts.body = script("bcHit('chain', String(P.depth));");
    // Must return before the URL is built, as depth is unsigned and depth - 1 would wrap to a huge
    // number.
    if (depth == 0) return html_reply(html_page(parts));
    // The next link opens its own at its load, whoever opened this one.
    parts.params["url"] = local_path("/popups/chain", {{"depth", std::to_string(depth - 1)}, {"features", features}});
    parts.params["when"] = BC_TRY(params.choice("when", {"load", "call"}));
    parts.params["features"] = features;
    // Needed even for a single window: with P.count undefined the loop in the script would not run
    // at all.
    parts.params["count"] = 1;
    parts.head = script(k_open_script);
    return html_reply(html_page(parts));
}

// A sign-in window: its opener is sent the code (a message) and it closes,
// as a sign-in provider's last page does. Its opener reports what came.
Reply popup_sign_in_page(const Params& params) {
    PageParts parts;
    parts.title = "Sign in";
    parts.params["code"] = params.text("code", "code-1");
    // The message is posted before the window closes. The '*' lets it reach an opener of any
    // origin, and without an opener the window just closes.
    parts.head = script("window.opener && window.opener.postMessage({code: P.code}, '*'); window.close();");
    return html_reply(html_page(parts));
}

Reply popup_self_close_page(const Params& params) {
    PageParts parts;
    parts.title = params.text("title", "self-close");
    // The hit goes out before the close. bcHit tries sendBeacon first, and the browser delivers a
    // beacon even after its page has gone.
    parts.head = script("bcHit('self-close', document.title); window.close();");
    return html_reply(html_page(parts));
}

Result<Reply> frame_page(const Params& params) {
    PageParts parts;
    parts.title = params.text("title", "frame");
    const std::string src = BC_TRY(params.local_path("src", "/page?title=child"));
    // contentDocument is null when the frame ended on a document this page may not read, such as
    // the engine's error page; the hit then comes with an empty value.
    parts.body = fmt::format(
        "<iframe id=\"child\" src=\"{}\" "
        "onload=\"bcHit('frame-loaded', this.contentDocument ? this.contentDocument.title : '')\"></iframe>",
        html_escape(src));
    return html_reply(html_page(parts));
}

// saved logins: a sign-in form; its submit goes to the action (a local
// path, or a page of 127.0.0.1 on another port).
Result<Reply> login_page(const Params& params) {
    PageParts parts;
    parts.title = params.text("title", "login");
    const std::string action = params.text("action", "/page?title=signed-in");
    // The colon ends the host name: without it the prefix would also match longer host names that
    // merely begin with the same digits.
    if (!is_local_path(action) && (!action.starts_with("http://127.0.0.1:") || action.size() > 2048)) {
        return fail("action must be a local path or a page of 127.0.0.1");
    }
    const std::string frame = params.text("frame", "");
    if (!frame.empty() && (!frame.starts_with("http://127.0.0.1:") || frame.size() > 2048)) {
        return fail("frame must be a page of 127.0.0.1");
    }
    // With hidden=1 the fields stay in the document but take up no space, so script can still find
    // them by id.
    const std::string style =
        BC_TRY(params.choice("hidden", {"0", "1"})) == "1" ? "display:none" : "width:200px;height:24px";
    // formless: the fields in a plain box, signed in by script (the box
    // goes, and the address moves on by pushState), as many web apps do.
    if (BC_TRY(params.choice("formless", {"0", "1"})) == "1") {
        // This branch returns first, so frame and submit have no effect with formless=1, though a
        // bad action or frame has been refused by now. The address changes only after the fetch
        // has answered, and the hit comes last, when the fields are gone.
        parts.body = fmt::format(
            "<div id=\"form\"><input id=\"user\" type=\"text\" style=\"{0}\">"
            "<input id=\"pass\" type=\"password\" style=\"{0}\">"
            "<button id=\"go\" type=\"button\">Sign in</button></div>{1}",
            style,
            script("document.getElementById('go').addEventListener('click', function () {"
                   " fetch('/page?title=session').then(function () { document.getElementById('form').remove();"
                   " history.pushState({}, '', '/page?title=home'); bcHit('login-done', ''); }); });"));
        return html_reply(html_page(parts));
    }
    // With submit=1 the page fills in and submits its own form at load. The submit handler cancels
    // the navigation and sends a hit, so the page stays. requestSubmit is needed here because
    // submit() fires no submit event. The action and the frame are escaped, since they come from
    // the query.
    parts.body = fmt::format(
        "<form id=\"form\" method=\"get\" action=\"{}\">"
        "<input id=\"user\" name=\"user\" type=\"text\" style=\"{}\">"
        "<input id=\"pass\" name=\"pass\" type=\"password\" style=\"{}\">"
        "<button id=\"go\" type=\"submit\">Sign in</button></form>{}{}",
        html_escape(action), style, style,
        frame.empty() ? std::string() : fmt::format("<iframe id=\"child\" src=\"{}\"></iframe>", html_escape(frame)),
        BC_TRY(params.choice("submit", {"0", "1"})) == "1"
            ? script("addEventListener('load', function () { var f = document.getElementById('form');"
                     " f.user.value = 'auto'; f.pass.value = 'auto-pw'; f.addEventListener('submit', function (e) {"
                     " e.preventDefault(); bcHit('login-submitted', 'auto'); }); f.requestSubmit(); });")
            : std::string());
    return html_reply(html_page(parts));
}

// Sets one cookie with a lifetime of 365 days and one that ends with the browser session, both
// with the same value. Neither is HttpOnly, so document.cookie in the hit can show both.
Result<Reply> set_cookies(const Params& params) {
    const std::string value = params.text("value", "1");
    if (!is_cookie_value(value)) return fail("value must be 1 to 256 bytes of a cookie value");
    PageParts parts;
    parts.title = "cookies set";
    parts.body = script("bcHit('cookies-set', document.cookie);");
    Reply reply = html_reply(html_page(parts));
    // Two header fields, because several cookies cannot be joined in one Set-Cookie.
    reply.headers.emplace_back("Set-Cookie",
                               fmt::format("persistent={}; Max-Age=31536000; Path=/; SameSite=Lax", value));
    reply.headers.emplace_back("Set-Cookie", fmt::format("session={}; Path=/; SameSite=Lax", value));
    return reply;
}

// Reports the Cookie header that this request brought, not what script can read; null means that
// none came. The HTML form gives the same JSON three times: as title, as visible text and as the
// value of the hit.
Result<Reply> read_cookies(const Params& params, const SeenRequest& request) {
    const std::string format = BC_TRY(params.choice("format", {"html", "json"}));
    Json result = Json::object();
    if (const auto cookie = request.header("Cookie")) {
        result["cookie"] = *cookie;
    } else {
        result["cookie"] = nullptr;
    }
    const std::string text = json::dump(result);
    if (format == "json") {
        Reply reply;
        reply.headers.emplace_back("Content-Type", "application/json");
        reply.body = text;
        return reply;
    }
    PageParts parts;
    parts.title = text;
    parts.params["result"] = text;
    parts.body =
        fmt::format("<pre id=\"result\">{}</pre>\n", html_escape(text)) + script("bcHit('cookies', P.result);");
    return html_reply(html_page(parts));
}

// localStorage can throw when storage is blocked or full. The error's name then becomes the
// result, so the title and the hit come in either case.
constexpr std::string_view k_storage_set_script = R"js(
var bcResult;
try {
  localStorage.setItem(P.key, P.value);
  bcResult = 'stored';
} catch (error) {
  bcResult = 'error:' + error.name;
}
document.title = bcResult;
bcHit('storage-set', bcResult);
)js";

// JSON.stringify tells an absent key, reported as null, from a stored text "null", which is
// reported in quotes.
constexpr std::string_view k_storage_read_script = R"js(
var bcResult;
try {
  bcResult = JSON.stringify(localStorage.getItem(P.key));
} catch (error) {
  bcResult = 'error:' + error.name;
}
document.title = bcResult;
bcHit('storage', bcResult);
)js";

// Both routes share the default key, so /storage/read without parameters looks for what
// /storage/set stored without parameters.
Reply storage_page(const Params& params, bool set) {
    PageParts parts;
    parts.title = "storage";
    parts.params["key"] = params.text("key", "bc");
    if (set) parts.params["value"] = params.text("value", "1");
    parts.body = script(set ? k_storage_set_script : k_storage_read_script);
    return html_reply(html_page(parts));
}

// Each name is asked on its own and a failure becomes 'error:' and its name, so one unsupported
// permission does not lose the other answers. The catch handles a query that throws at once, the
// second handler one whose promise is rejected. bcProbe can be called again to see a changed
// state.
constexpr std::string_view k_permissions_script = R"js(
function bcProbe() {
  var names = P.names;
  return Promise.all(names.map(function (name) {
    try {
      return navigator.permissions.query({name: name}).then(
          function (status) { return status.state; },
          function (error) { return 'error:' + error.name; });
    } catch (error) {
      return Promise.resolve('error:' + error.name);
    }
  })).then(function (states) {
    var result = {};
    names.forEach(function (name, i) { result[name] = states[i]; });
    var text = JSON.stringify(result);
    document.title = text;
    bcHit('permissions', text);
    return text;
  });
}
bcProbe();
)js";

// file chooser
constexpr std::string_view k_file_chooser_script = R"js(
var bcInput = document.getElementById("f");
bcInput.addEventListener("change", function () {
  var names = [];
  for (var i = 0; i < bcInput.files.length; i++) names.push(bcInput.files[i].name);
  bcHit("filechooser", JSON.stringify({count: bcInput.files.length, names: names}));
});
function bcClickMany(n) { for (var i = 0; i < n; i++) bcInput.click(); return n; }
)js";

Result<Reply> file_chooser_page(const Params& params) {
    PageParts parts;
    parts.title = "filechooser";
    std::string attributes;
    // The value ends up inside an attribute, hence the escaping; the page's script does not get
    // it.
    if (const auto accept = params.get("accept")) {
        if (accept->size() > 4096) return fail("accept must be at most 4096 bytes");
        attributes += " accept=\"" + html_escape(*accept) + "\"";
    }
    // Presence alone switches these two on, so multiple=0 also allows several files.
    if (params.get("multiple")) attributes += " multiple";
    if (params.get("directory")) attributes += " webkitdirectory";
    // First icon links to URLs no one named before (a 404 each), made at load.
    if (const auto fresh = BC_TRY(params.number("fresh_icons", 0, 0, 16)); fresh > 0) {
        parts.params["fresh_icons"] = fresh;
        parts.head += script(
            "for (let i = 0; i < P.fresh_icons; i++) { const l = document.createElement('link'); l.rel = 'icon';"
            " l.href = '/favicon/missing?r=' + Math.random().toString(36).slice(2) + '-' + i;"
            " document.head.appendChild(l); }");
    }
    // Icon links, comma-separated, in order.
    if (auto icons = params.get("icons")) {
        if (icons->size() > 4096) return fail("icons must be at most 4096 bytes");
        std::string_view list = *icons;
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            // Empty items are skipped, so ",a,,b" makes two links. The list is split after
            // decoding, so a link with a comma in it cannot be given, not even as %2C.
            if (comma > 0) parts.head += "<link rel=\"icon\" href=\"" + html_escape(list.substr(0, comma)) + "\">";
            list.remove_prefix(std::min(comma + 1, list.size()));
        }
    }
    // The input covers the page's top left, where a test's click lands.
    parts.body = "<input type=\"file\" id=\"f\"" + attributes +
                 " style=\"position:absolute;left:0;top:0;width:400px;height:200px\">\n" +
                 script(k_file_chooser_script);
    return html_reply(html_page(parts));
}

Result<Reply> permissions_page(const Params& params) {
    std::string_view list = "geolocation,notifications,camera,microphone,clipboard-read";
    if (const auto given = params.get("names")) list = *given;
    Json names = Json::array();
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string_view name = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        // A doubled comma gives an empty name and is refused, while a single one at the end
        // passes: after "camera," nothing is left for the loop.
        const bool ok = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || c == '-';
        });
        if (!ok || names.size() == k_max_permission_names) {
            return fail("names must be 1 to {} comma-separated names of [a-z-]", k_max_permission_names);
        }
        names.push_back(std::string(name));
    }
    // Reached when the parameter is given but empty, as the loop then does not run.
    if (names.empty()) return fail("names must be 1 to {} comma-separated names of [a-z-]", k_max_permission_names);
    PageParts parts;
    parts.title = "permissions";
    parts.params["names"] = std::move(names);
    parts.body = script(k_permissions_script);
    return html_reply(html_page(parts));
}

// The context is created while the script runs, without a user's action, so its state also shows
// what the autoplay rules allow. The two elements have no source: their values are the muted flags
// and say nothing about sound being played.
constexpr std::string_view k_media_script = R"js(
var bcAudioContext = null;
try { bcAudioContext = new AudioContext(); } catch (error) {}
function bcMedia() {
  var text = JSON.stringify({
    audio_muted: document.getElementById('audio').muted,
    video_muted: document.getElementById('video').muted,
    context: bcAudioContext ? bcAudioContext.state : 'none'
  });
  document.title = text;
  bcHit('media', text);
  return text;
}
addEventListener('load', bcMedia);
)js";

Reply media_page() {
    PageParts parts;
    parts.title = "media";
    parts.body = "<audio id=\"audio\"></audio>\n<video id=\"video\" width=\"64\" height=\"48\"></video>\n" +
                 script(k_media_script);
    return html_reply(html_page(parts));
}

// keys: every key event the document gets, as one list reported whole
// each time (hits of one page can overtake each other).
constexpr std::string_view k_keys_script = R"js(
var bcKeys = [];
function bcKey(e) {
  bcKeys.push(e.type + ' ' + e.key + (e.ctrlKey ? ' ctrl' : '') + (e.shiftKey ? ' shift' : ''));
  bcHit('keys', JSON.stringify(bcKeys));
}
document.addEventListener('keydown', bcKey, true);
document.addEventListener('keyup', bcKey, true);
window.addEventListener('load', function () { document.getElementById('field').focus(); });
)js";

// The listeners sit on the document in the capture phase, so a key is listed before the field's
// own handling. The field is focused by autofocus and once more at load, to give typed keys a
// target.
Reply keys_page() {
    PageParts parts;
    parts.title = "keys";
    parts.body = "<input id=\"field\" autofocus>\n" + script(k_keys_script);
    return html_reply(html_page(parts));
}

// playing state: a short tone in an <audio> (muted, so that autoplay rules
// allow it) and an oscillator of an audio context.
constexpr std::string_view k_audio_script = R"js(
var bcContext = null;
function bcPlay() { return document.getElementById('audio').play().then(function () { return 'playing'; }, function (e) { return 'error:' + e.name; }); }
function bcPause() { document.getElementById('audio').pause(); return 'paused'; }
function bcTone() {
  bcContext = new AudioContext();
  var o = bcContext.createOscillator();
  o.connect(bcContext.destination);
  o.start();
  return bcContext.resume().then(function () { return bcContext.state; });
}
function bcToneOff() { return bcContext.close().then(function () { return 'closed'; }); }
)js";

// The tone route checks the same bounds again, because the number travels there as part of the
// audio element's URL.
Result<Reply> audio_page(const Params& params) {
    const std::uint64_t ms = BC_TRY(params.number("ms", 1000, 50, 10000));
    PageParts parts;
    parts.title = "audio";
    parts.body =
        fmt::format("<audio id=\"audio\" muted src=\"/audio/tone.wav?ms={}\"></audio>\n", ms) + script(k_audio_script);
    return html_reply(html_page(parts));
}

// A sine of 440 Hz, 8 kHz 8-bit mono PCM, `ms` long.
Result<Reply> tone_wav(const Params& params) {
    const std::uint64_t ms = BC_TRY(params.number("ms", 1000, 50, 10000));
    // 8 samples per millisecond at one byte each: 1000 ms make 8000 bytes. The count is always
    // even, so the data chunk needs no padding byte.
    const std::uint32_t samples = static_cast<std::uint32_t>(ms * 8);
    std::string wav;
    // WAV numbers are little-endian; writing them byte by byte keeps that order on any machine.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint16_t v) {
        for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    wav += "RIFF";
    // The size of all that follows this field: 4 bytes for "WAVE", 24 for the format chunk and 8
    // for the head of the data chunk make 36, and the samples come on top.
    u32(36 + samples);
    wav += "WAVEfmt ";
    // The length of the format chunk. The fields after it are PCM, one channel, samples per
    // second, bytes per second, bytes per frame and bits per sample; the two 8000s agree because a
    // frame is a single byte.
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(8000);
    u16(1);
    u16(8);
    wav += "data";
    u32(samples);
    for (std::uint32_t i = 0; i < samples; ++i) {
        // 8-bit WAV samples are unsigned with silence at 128. The amplitude of 60 keeps them
        // between 68 and 188, so nothing wraps in the cast.
        wav.push_back(static_cast<char>(128 + static_cast<int>(60 * std::sin(i * 2 * 3.14159265358979 * 440 / 8000))));
    }
    Reply reply;
    reply.headers.emplace_back("Content-Type", "audio/wav");
    reply.body = std::move(wav);
    return reply;
}

// P.bytes is the length of the whole message: in the main frame 16 gives 'main:' and 11 times 'x',
// and a size below the prefix sends the prefix alone. 'sent' says only that the call did not
// throw, not that the message was received.
constexpr std::string_view k_bridge_send_script = R"js(
function bcBridgeSend(frame) {
  var prefix = frame + ':';
  var message = prefix + 'x'.repeat(Math.max(0, P.bytes - prefix.length));
  var result;
  if (typeof window[P.fn] !== 'function') {
    result = 'missing';
  } else {
    try {
      window[P.fn](message);
      result = 'sent';
    } catch (error) {
      result = 'error:' + error.name;
    }
  }
  bcHit('bridge-' + frame, result);
  return result;
}
)js";

// At load this script sends for the main frame only; the child sends from its own load handler, so
// nothing goes out twice. Called directly, bcBridge drives both frames and reaches into the child
// through contentWindow, which works because both come from one origin.
constexpr std::string_view k_bridge_main_script = R"js(
function bcBridge() {
  var results = [];
  if (P.main) results.push(bcBridgeSend('main'));
  if (P.child) {
    var child = document.getElementById('child');
    var frame = child && child.contentWindow;
    results.push(frame && frame.bcBridgeSend ? frame.bcBridgeSend('child') : 'no child');
  }
  return results.join(',');
}
if (P.when === 'load' && P.main) addEventListener('load', function () { bcBridgeSend('main'); });
)js";

// Serves the parent and the child document. The parent passes fn, bytes and when on in the child's
// URL, so the two agree. `frames` is read for the parent alone.
Result<Reply> bridge_page(const Params& params, bool child) {
    const std::string fn = params.text("fn", "");
    if (!is_identifier(fn)) return fail("fn must be a JavaScript identifier of at most 64 bytes");
    const std::uint64_t bytes = BC_TRY(params.number("bytes", 16, 0, k_max_bridge_bytes));
    const std::string when = BC_TRY(params.choice("when", {"load", "call"}));
    PageParts parts;
    parts.params["fn"] = fn;
    parts.params["bytes"] = bytes;
    parts.params["when"] = when;
    if (child) {
        parts.title = "bridge child";
        parts.body = script(std::string(k_bridge_send_script) +
                            "if (P.when === 'load') addEventListener('load', function () { bcBridgeSend('child'); });");
        return html_reply(html_page(parts));
    }
    const std::string frames = BC_TRY(params.choice("frames", {"both", "main", "child"}));
    parts.title = "bridge";
    // "both" sets the two flags, since each is false only for the choice that names the other
    // frame.
    parts.params["main"] = frames != "child";
    parts.params["child"] = frames != "main";
    parts.head = script(std::string(k_bridge_send_script) + std::string(k_bridge_main_script));
    if (frames != "main") {
        parts.body = fmt::format(
            "<iframe id=\"child\" src=\"{}\"></iframe>",
            html_escape(local_path("/bridge/child", {{"fn", fn}, {"bytes", std::to_string(bytes)}, {"when", when}})));
    }
    return html_reply(html_page(parts));
}

// ---- favicons ------------------------------------------------------------------

Reply image_reply(std::string_view type, std::string body) {
    // Not only for images: scripts, styles, JSON and plain text go through here as well, with the
    // type as given.
    Reply reply;
    reply.headers.emplace_back("Content-Type", std::string(type));
    reply.body = std::move(body);
    return reply;
}

// A square PNG of `side` px, opaque blue.
Result<std::string> square_png(std::uint32_t side) {
    // Zero-filled, so red and green stay 0 and only the blue and alpha bytes are set. With 4 bytes
    // a pixel the largest icon of /favicon/png, 4096 px, takes 64 MiB here.
    std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 2] = rgba[i + 3] = 255;
    auto png = BC_TRY(image::encode_png(side, side, rgba));
    return std::string(png.begin(), png.end());
}

// Writes the lowest `bytes` bytes, the lowest first. Higher ones are dropped without notice, so
// the value has to fit.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A page with one request of each kind a reader may do without; each
// resource answers something of its type, so only the engine decides what
// is fetched.
Result<Reply> resources_route(std::string_view path, const SeenRequest& request) {
    if (path == "/resources/page") {
        PageParts parts;
        parts.title = "resources";
        // The parts are separate URLs and not inlined, so the server's record of requests shows
        // which of them the engine fetched.
        parts.head =
            "<link rel=\"stylesheet\" href=\"/resources/style\">\n"
            "<link rel=\"icon\" href=\"/resources/icon\">\n"
            "<link rel=\"prefetch\" href=\"/resources/prefetch\">\n"
            "<style>@font-face{font-family:bcfont;src:url(/resources/font)}body{font-family:bcfont}</style>\n"
            "<script src=\"/resources/script\"></script>\n";
        parts.body =
            "<p>The article text of the resources page.</p>\n"
            "<img src=\"/resources/pixel\" width=\"1\" height=\"1\" alt=\"\">\n"
            "<video src=\"/resources/video\" preload=\"auto\" muted autoplay width=\"64\" height=\"48\"></video>\n" +
            script("navigator.sendBeacon('/resources/beacon', 'read'); fetch('/resources/data');");
        return html_reply(html_page(parts));
    }
    // Answered ahead of the GET test because sendBeacon posts; here it is the GET that gets a 405.
    if (path == "/resources/beacon") return text_reply(request.method == "POST" ? 200 : 405, "beacon");
    if (request.method != "GET") return text_reply(405, "only GET");
    if (path == "/resources/style") return image_reply("text/css", "p{color:#123}");
    if (path == "/resources/script") return image_reply("text/javascript", "window.bcResourcesScript = true;");
    if (path == "/resources/prefetch") return image_reply("text/plain", "prefetched");
    if (path == "/resources/data") return image_reply("application/json", "{}");
    if (path == "/resources/pixel" || path == "/resources/icon") return image_reply("image/png", BC_TRY(square_png(1)));
    // Not a usable font or film: what counts is whether they were asked for.
    if (path == "/resources/font") return image_reply("font/woff2", std::string(64, 'f'));
    if (path == "/resources/video") return image_reply("video/mp4", std::string(64, 'v'));
    return text_reply(404, "no such page");
}

// An ICO file holding a PNG of each asked size ("sizes", up to 16 of 1 to 256).
Result<std::string> favicon_ico(const Params& params) {
    std::vector<std::uint32_t> sides;
    std::string_view list = params.get("sizes").value_or("16,32,256");
    while (!list.empty()) {
        const auto comma = std::min(list.find(','), list.size());
        std::uint32_t n = 0;
        const auto item = list.substr(0, comma);
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        // The count is tested before the push, so a 17th entry fails whatever its value.
        if (ec != std::errc() || end != item.data() + item.size() || n < 1 || n > 256 || sides.size() == 16) {
            return fail("sizes must be up to 16 whole numbers from 1 to 256");
        }
        sides.push_back(n);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    // The directory and the images grow side by side and are joined at the end, because each
    // directory entry must hold the size and offset of an image that comes after the whole
    // directory.
    std::string head, data;
    put_le(head, 0, 2);
    put_le(head, 1, 2);
    put_le(head, static_cast<std::uint32_t>(sides.size()), 2);
    // The offset of the first image: 6 bytes of file header and 16 for each directory entry, so 54
    // for three sizes.
    const auto first = static_cast<std::uint32_t>(6 + 16 * sides.size());
    for (const auto side : sides) {
        const std::string png = BC_TRY(square_png(side));
        // Width and height have one byte each, and the ICO format writes 256 as 0.
        head.push_back(static_cast<char>(side == 256 ? 0 : side));
        head.push_back(static_cast<char>(side == 256 ? 0 : side));
        // The colour count and the reserved byte, written as one pair of zeros; then come planes,
        // bits per pixel, and the image's length and offset.
        put_le(head, 0, 2);
        put_le(head, 1, 2);
        put_le(head, 32, 2);
        put_le(head, static_cast<std::uint32_t>(png.size()), 4);
        put_le(head, first + static_cast<std::uint32_t>(data.size()), 4);
        data += png;
    }
    return head + data;
}

Result<Reply> favicon_route(std::string_view path, const Params& params) {
    if (path == "/favicon/png") {
        const auto side = BC_TRY(params.number("size", 16, 1, 4096));
        return image_reply("image/png", BC_TRY(square_png(static_cast<std::uint32_t>(side))));
    }
    if (path == "/favicon/ico") {
        return image_reply("image/x-icon", BC_TRY(favicon_ico(params)));
    }
    if (path == "/favicon/bomb") {
        // A real PNG's bytes under a header claiming 65,535 x 65,535.
        std::string png = BC_TRY(square_png(16));
        // A PNG's width is the 4 bytes from 16 on and its height the 4 from 20 on, both
        // big-endian. Setting the lower two of each, at 18, 19, 22 and 23, turns 16 into 65,535.
        for (int i = 0; i < 2; ++i) {
            png[static_cast<std::size_t>(16 + 4 * i + 2)] = '\xff';
            png[static_cast<std::size_t>(16 + 4 * i + 3)] = '\xff';
        }
        return image_reply("image/png", png);
    }
    if (path == "/favicon/svg") {
        return image_reply("image/svg+xml",
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
                           "<rect width=\"16\" height=\"16\" fill=\"red\"/></svg>");
    }
    if (path == "/favicon/html") return image_reply("image/x-icon", "<!doctype html><title>no icon</title>");
    if (path == "/favicon/page") {
        // Icon links made by script (so a test can give any number), changed on a timer.
        PageParts parts;
        parts.title = params.text("title", "icons");
        parts.params["icons"] = params.text("icons", "");
        parts.params["count"] = BC_TRY(params.number("count", 0, 0, 10000));
        parts.params["links"] = params.text("links", "/favicon/png?size=");
        parts.params["then"] = params.text("then", "");
        parts.params["after_ms"] = BC_TRY(params.number("after_ms", 0, 0, 10000));
        // The `icons` list is linked first, then `count` links whose sizes run from 1 to 4096 and
        // start over; n keeps their URLs apart when a size repeats. With `then`, the icon links
        // are removed after after_ms and that one is added. The title changes last, so 'changed'
        // means that the swap is done.
        parts.head = script(
            "const add = (href) => { const l = document.createElement('link'); l.rel = 'icon'; l.href = href;"
            " document.head.appendChild(l); };"
            "for (const u of P.icons.split(',').filter(Boolean)) add(u);"
            "for (let i = 0; i < P.count; i++) add(P.links + (i % 4096 + 1) + '&n=' + i);"
            "if (P.then) setTimeout(() => { for (const l of document.querySelectorAll('link[rel=icon]')) l.remove();"
            " add(P.then); document.title = 'changed'; }, P.after_ms);");
        return html_reply(html_page(parts));
    }
    if (path == "/favicon/huge") {
        Reply reply;
        // Sent from the core's chunk piece by piece, so the body is not built in memory. Its bytes
        // are the attachment pattern, which is no PNG in spite of the type.
        reply.kind = ReplyKind::attachment;
        reply.headers.emplace_back("Content-Type", "image/png");
        reply.attachment_bytes = BC_TRY(params.number("bytes", 50'000'000, 1, 64 * 1024 * 1024));
        return reply;
    }
    if (path == "/favicon/slow") {
        // The head goes out and no body byte follows, so the icon's fetch begins but does not
        // finish while the connection is open.
        Reply reply = image_reply("image/png", "");
        reply.kind = ReplyKind::never;
        return reply;
    }
    return text_reply(404, "no such page");
}

// ---- the server's shared state ----------------------------------------------

struct Core {
    // Set by PageServer::start before the server's thread exists and left alone afterwards, as are
    // port, chunk and tls_port; that is why these are read without the mutex.
    PageServerLimits limits;
    std::uint16_t port = 0;
    // The attachment pattern, one chunk of it.
    std::string chunk;

    // Mutable, so that a function with a const Core, such as messenger_file, can lock it too.
    mutable std::mutex mutex;
    // Notified after a hit is stored and when the server stops; wait_for_hits sleeps on it.
    mutable std::condition_variable changed;
    std::vector<Hit> hits;             // guarded by mutex
    // The sum of the stored names' and values' sizes. It has to change together with `hits`: if
    // clear_hits left it as it was, the recorder would go on counting hits that are gone.
    std::size_t hit_bytes = 0;         // guarded by mutex
    std::deque<SeenRequest> requests;  // guarded by mutex
    bool stopped = false;              // guarded by mutex

    // Atomic and outside the mutex, because slots change the counts on the server's thread or in
    // the stop while open_connections reads from the caller's thread.
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> refusing{0};
    // messenger pages: the folder served under /messenger/fixture/.
    std::filesystem::path messenger_folder;  // guarded by mutex
    // /download targets whose first request was cut already.
    std::set<std::string> cut_targets;  // guarded by mutex

    // TLS port
    std::uint16_t tls_port = 0;
    std::atomic<std::size_t> failed_handshakes{0};
};

// ---- messenger pages
// "/messenger/fixture/<file>": a file of the folder set by
// serve_messenger_fixture. "/messenger/sender": posts page messages as a
// page may: mode=sized (one "telegram" message of `bytes` bytes), deep (a
// payload `depth` arrays deep), flood (`count` small sends), burst (`count`
// messages of `bytes` bytes), event (the JSON `event` once, or `count`
// times), idle; fn names the engine's entry. Then the hit "messenger".

constexpr std::uint64_t k_max_messenger_file_bytes = 8 * 1024 * 1024;

// sized and burst put the JSON text together by hand, so that head, padding and tail come to
// P.bytes characters, or to head and tail alone if those are longer. These and deep go straight to
// the function P.fn, the other sending modes through the bridge object. The closing hit gives the
// mode and the milliseconds spent.
constexpr std::string_view k_messenger_sender_script = R"js(
function bcRaw(text) { window[P.fn](text); }
function bcSized(bytes, tag) {
  var head = '{"channel":"telegram","payload":{"event":"updateChats","data":[{"title":"' + tag;
  var tail = '"}]}}';
  return head + 'x'.repeat(Math.max(0, bytes - head.length - tail.length)) + tail;
}
function bcSend() {
  var started = Date.now();
  if (P.mode === 'sized') bcRaw(bcSized(P.bytes, 'sized'));
  if (P.mode === 'deep') bcRaw('{"channel":"telegram","payload":' + '['.repeat(P.depth) + ']'.repeat(P.depth) + '}');
  if (P.mode === 'flood') {
    for (var i = 0; i < P.count; ++i) window.__cefPageBridge.send('telegram', {event: 'updateConnection', data: {online: true}});
  }
  if (P.mode === 'burst') {
    var text = bcSized(P.bytes, 'burst');
    for (var j = 0; j < P.count; ++j) bcRaw(text);
  }
  if (P.mode === 'event') {
    for (var k = 0; k < Math.max(1, P.count); ++k) window.__cefPageBridge.send('telegram', JSON.parse(P.event));
  }
  bcHit('messenger', P.mode + ' ' + (Date.now() - started));
}
addEventListener('load', function () { setTimeout(bcSend, 0); });
)js";

std::string_view messenger_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    return "application/octet-stream";
}

Reply messenger_file(const Core& core, std::string_view name) {
    // With no slash among the characters and no leading dot, the name can only be an entry of the
    // folder itself and not a path that leads out of it.
    const bool plain =
        !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
                             std::string_view::npos;
    if (!plain || name.starts_with(".")) return text_reply(404, "no such file");
    std::filesystem::path folder;
    {
        // The folder is copied and the lock released before the disk is touched, so slow reading
        // does not hold up callers that want the hits or requests.
        std::lock_guard lock(core.mutex);
        folder = core.messenger_folder;
    }
    if (folder.empty()) return text_reply(404, "no messenger fixture is served");
    std::error_code ec;
    const auto file = folder / std::string(name);
    const auto size = std::filesystem::file_size(file, ec);
    // Tested before the buffer is allocated, so the bound also limits the memory one request
    // takes.
    if (ec || size > k_max_messenger_file_bytes) return text_reply(404, "no such file");
    std::ifstream in(file, std::ios::binary);
    std::string body(static_cast<std::size_t>(size), '\0');
    // A file that has shrunk since its size was taken gives a short read and ends here too.
    if (!in.read(body.data(), static_cast<std::streamsize>(size))) return text_reply(404, "unreadable file");
    Reply reply;
    reply.headers.emplace_back("Content-Type", std::string(messenger_type(name)));
    reply.body = std::move(body);
    return reply;
}

Result<Reply> messenger_sender(const Params& params) {
    const std::string fn = params.text("fn", "");
    if (!is_identifier(fn)) return fail("fn must be a JavaScript identifier of at most 64 bytes");
    PageParts parts;
    parts.title = "messenger sender";
    parts.params["fn"] = fn;
    parts.params["mode"] = BC_TRY(params.choice("mode", {"idle", "sized", "deep", "flood", "burst", "event"}));
    parts.params["bytes"] = BC_TRY(params.number("bytes", 64, 0, 32 * 1024 * 1024));
    parts.params["depth"] = BC_TRY(params.number("depth", 1, 0, 1000000));
    parts.params["count"] = BC_TRY(params.number("count", 1, 0, 10000000));
    parts.params["event"] = params.text("event", "{\"event\":\"ready\"}");
    parts.head = script(k_messenger_sender_script);
    // A page of another origin embedded, only of this machine.
    const std::string frame = params.text("frame", "");
    if (!frame.empty()) {
        if (!frame.starts_with("http://127.0.0.1:") || frame.size() > 2048)
            return fail("frame must be a page of 127.0.0.1");
        parts.body = fmt::format("<iframe id=\"child\" src=\"{}\"></iframe>", html_escape(frame));
    }
    return html_reply(html_page(parts));
}

Reply messenger_route(const Core& core, std::string_view path, const Params& params) {
    constexpr std::string_view fixture = "/messenger/fixture/";
    if (path.starts_with(fixture)) return messenger_file(core, path.substr(fixture.size()));
    if (path == "/messenger/sender") {
        auto reply = messenger_sender(params);
        return reply ? std::move(*reply) : refused(reply.error());
    }
    return text_reply(404, "no such page");
}

// Both the query and the body can carry the value, since a page reports by POST or, as its last
// resort, by loading an image. A missing or overlong name is the reporter's mistake and gets a
// 400; a full recorder gets a 503 and keeps what it has.
Reply record_hit(Core& core, const Params& params, const std::string& body) {
    const auto name = params.get("name");
    if (!name || name->empty() || name->size() > k_max_hit_name_bytes) {
        return text_reply(400, fmt::format("name must be 1 to {} bytes", k_max_hit_name_bytes));
    }
    // A `value` in the query wins over the body, even an empty one. The image request that bcHit
    // falls back to has no body and depends on it.
    Hit hit{std::string(*name), std::string(params.get("value").value_or(body))};
    {
        std::lock_guard lock(core.mutex);
        // Measured before the hit is moved away. Both bounds are tested under the same lock as the
        // push, so no clear or read can come in between.
        const std::size_t size = hit.name.size() + hit.value.size();
        if (core.hits.size() >= core.limits.max_hits || core.hit_bytes + size > k_max_hit_store_bytes) {
            return text_reply(503, "the hit recorder is full");
        }
        core.hit_bytes += size;
        core.hits.push_back(std::move(hit));
    }
    // After the lock is released, so a woken waiter does not run straight into it.
    core.changed.notify_all();
    Reply reply;
    reply.status = 204;
    return reply;
}

// ---- page source

constexpr std::uint64_t k_max_source_page_chars = 48 * 1024 * 1024;

// A document of exactly N characters as the engine serialises it: "<html>"
// to "</html>", its body one comment of 'x' padding. The page's script makes
// the comment (replacing itself): parsing or laying out tens of MiB of text
// would take Chromium longer than a test waits for the load.
Result<Reply> source_big_page(const Params& params) {
    const std::uint64_t chars = BC_TRY(params.number("chars", 0, 64, k_max_source_page_chars));
    const std::string fill = BC_TRY(params.choice("fill", {"x", "euro"}));
    // The markup around the comment's text takes 46 characters, so chars=64 leaves 18 for the
    // text.
    constexpr std::size_t frame = std::string_view("<html><head></head><body><!----></body></html>").size();
    const std::uint64_t body = chars - frame;
    // 0: none; else the pair's first unit, counted in the comment's text.
    const std::uint64_t pair_at = BC_TRY(params.number("pair_at", 0, 0, body - 2));
    // The escape is resolved by the page's script: the euro sign travels as six ASCII characters
    // and becomes a single character there, so either fill counts one per unit.
    const std::string unit = fill == "euro" ? "\\u20ac" : "x";
    std::string text = fmt::format("'{}'.repeat({})", unit, body);
    if (pair_at > 0) {
        // The pair takes two UTF-16 units, hence the 2 in the last count: a body of 18 with
        // pair_at=4 is made of 4, 2 and 12. The doubled braces are fmt's way of writing single
        // ones.
        text = fmt::format("'{0}'.repeat({1}) + '\\u{{1f600}}' + '{0}'.repeat({2})", unit, pair_at, body - pair_at - 2);
    }
    return html_reply(
        fmt::format("<html><head></head><body><script>document.body.replaceChildren("
                    "document.createComment({}));</script></body></html>",
                    text));
}

// A page whose scripts lie about its document: outerHTML, innerHTML,
// childNodes and XMLSerializer answer "forged", and the body's text is
// replaced by a timer after load. Its real document holds "<p id=\"real\">real</p>".
Result<Reply> source_override_page(const Params& params) {
    (void)params;
    // Written out whole and not through html_page, so bcHit and P do not exist in this page. The
    // overrides stand in the head and so are in force before the body is parsed.
    std::string html = R"(<!DOCTYPE html><html><head><title>override</title><script>
const forged = () => 'forged';
for (const proto of [Element.prototype, HTMLElement.prototype, HTMLHtmlElement.prototype]) {
  Object.defineProperty(proto, 'outerHTML', {get: forged, configurable: true});
  Object.defineProperty(proto, 'innerHTML', {get: forged, configurable: true});
}
Object.defineProperty(Node.prototype, 'childNodes', {get: () => [], configurable: true});
Object.defineProperty(Document.prototype, 'documentElement', {get: () => null, configurable: true});
window.XMLSerializer = function () { this.serializeToString = forged; };
String.prototype.slice = forged;
Array.prototype[Symbol.iterator] = function* () {};
</script></head><body><p id="real">real</p></body></html>)";
    return html_reply(std::move(html));
}

// ---- downloads

bool is_header_value(std::string_view text) {
    // A CR or LF would begin a new header line in the middle of the value. The character list is
    // given with its length, because its NUL would otherwise end it.
    return text.size() <= k_max_disposition_bytes &&
           text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Unlike record_hit, this drops the hit without a word when the recorder is full, and the download
// goes on.
void record_download_hit(Core& core, const SeenRequest& request) {
    // An absent header becomes null, which keeps it apart from an empty one.
    const auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Hit hit{"download", Json{{"target", request.target},
                             {"range", optional_text(request.header("Range"))},
                             {"if_range", optional_text(request.header("If-Range"))}}
                            .dump()};
    {
        std::lock_guard lock(core.mutex);
        const std::size_t size = hit.name.size() + hit.value.size();
        if (core.hits.size() >= core.limits.max_hits || core.hit_bytes + size > k_max_hit_store_bytes) return;
        core.hit_bytes += size;
        core.hits.push_back(std::move(hit));
    }
    core.changed.notify_all();
}

// What a download's query asks for, each value checked against its bounds.
struct DownloadAsk {
    // download unpacks this struct by position and read_download_ask fills it by position, so the
    // order of the fields must stay the same in all three places.
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
    std::uint64_t rate = 0;
    std::uint64_t status = 200;
    bool norange = false;
    bool chunked = false;
    std::optional<std::uint64_t> cut;
    // Unlike cut, this applies to every request for the target and is measured from the start of
    // the whole body, not from the start of the range.
    std::optional<std::uint64_t> short_body;
    std::optional<std::uint64_t> hang;
    bool hang_head = false;
    std::optional<std::string> disposition;
};

Result<DownloadAsk> read_download_ask(const Params& params) {
    const std::uint64_t size = BC_TRY(params.number("size", 0, 0, k_max_download_bytes));
    const std::uint64_t seed = BC_TRY(params.number("seed", 0, 0, std::numeric_limits<std::uint64_t>::max()));
    const std::uint64_t rate = BC_TRY(params.number("rate", 0, 0, k_max_download_bytes));
    if (rate > 0 && rate < 1024) return fail("rate must be 0 or at least 1024 bytes per second");
    const std::uint64_t status = BC_TRY(params.number("status", 200, 200, 599));
    const bool norange = params.get("norange") == "1";
    const bool chunked = params.get("chunked") == "1";
    std::optional<std::uint64_t> cut;
    // Read only if present, so an absent cut stays empty and differs from cut=0, which closes a
    // non-empty body right after the head.
    if (params.get("cut")) cut = BC_TRY(params.number("cut", 0, 0, k_max_download_bytes));
    std::optional<std::uint64_t> short_body;
    if (params.get("short")) short_body = BC_TRY(params.number("short", 0, 0, k_max_download_bytes));
    std::optional<std::uint64_t> hang;
    // "head" is picked out first, because number would refuse the word.
    const bool hang_head = params.get("hang") == "head";
    if (params.get("hang") && !hang_head) hang = BC_TRY(params.number("hang", 0, 0, k_max_download_bytes));
    std::optional<std::string> disposition;
    // cd is the raw header value and wins over name, which is only wrapped as an attachment's file
    // name. With neither, no Content-Disposition is sent.
    if (const auto cd = params.get("cd")) {
        if (!is_header_value(*cd)) {
            return fail("cd must be at most {} bytes without CR, LF or NUL", k_max_disposition_bytes);
        }
        disposition = std::string(*cd);
    } else if (const auto name = params.get("name")) {
        if (!is_file_name(*name)) {
            return fail("name must be 1 to 100 bytes of [A-Za-z0-9._-], not starting with \".\"");
        }
        disposition = fmt::format("attachment; filename=\"{}\"", *name);
    }
    return DownloadAsk{
        size, seed, rate, status, norange, chunked, cut, short_body, hang, hang_head, std::move(disposition)};
}

Result<Reply> download(Core& core, const Params& params, const SeenRequest& request) {
    const auto [size, seed, rate, status, norange, chunked, cut, short_body, hang, hang_head, disposition] =
        BC_TRY(read_download_ask(params));
    // Placed after the query is accepted and before the status and range are looked at: a request
    // that ends as an error or a 416 leaves its hit, a malformed query does not.
    record_download_hit(core, request);

    Reply reply;
    if (disposition) reply.headers.emplace_back("Content-Disposition", *disposition);
    if (status != 200) {
        // An error keeps the Content-Disposition and nothing else of the download: size, rate, cut
        // and hang have no effect on it.
        Reply error = text_reply(static_cast<int>(status), fmt::format("status {}", status));
        for (auto& header : reply.headers) error.headers.push_back(std::move(header));
        return error;
    }
    const std::string etag = download_etag(seed, size);
    DownloadBody body;
    body.seed = seed;
    body.end = size;
    body.rate = rate;
    body.chunked = chunked;
    // With norange=1 the Range header is ignored, and neither Accept-Ranges nor an ETag is sent,
    // so the client is offered nothing to resume with.
    if (!norange) {
        const auto range = request.header("Range");
        const auto if_range = request.header("If-Range");
        // A Range counts without an If-Range or with one that equals the current ETag exactly.
        // Otherwise the default choice applies, the whole body with status 200. Seed and size are
        // both part of the ETag, so a resume after either has changed starts from the beginning.
        const RangeChoice choice =
            range && (!if_range || *if_range == etag) ? choose_range(*range, size) : RangeChoice{};
        if (choice.answer == RangeAnswer::unsatisfiable) {
            Reply refusal = text_reply(416, "range not satisfiable");
            refusal.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            return refusal;
        }
        if (choice.answer == RangeAnswer::partial) {
            reply.status = 206;
            body.first = choice.range.first;
            body.end = choice.range.end;
            // The range's end is exclusive while the header's last byte is inclusive: [90, 100) of
            // 100 bytes is written "bytes 90-99/100".
            reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", body.first, body.end - 1, size));
        }
        reply.headers.emplace_back("Accept-Ranges", "bytes");
    }
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    if (!norange) reply.headers.emplace_back("ETag", etag);
    if (chunked) reply.headers.emplace_back("Transfer-Encoding", "chunked");
    if (cut) {
        std::lock_guard lock(core.mutex);
        // insert tells whether the target is new, so only its first request is cut and a retry of
        // the same URL gets through. Once the set has reached its bound, no further target is cut.
        if (core.cut_targets.size() < core.limits.max_recorded_requests &&
            core.cut_targets.insert(request.target).second) {
            body.cut_after = *cut;
        }
    }
    if (short_body) {
        // With short=600 a range from 400 stops after 200 bytes and one from 700 after none. The
        // announced length is not reduced, so the client can tell that bytes are missing. Where
        // cut applies as well, the earlier stop counts.
        const std::uint64_t left = *short_body > body.first ? *short_body - body.first : 0;
        body.cut_after = std::min(body.cut_after.value_or(left), left);
    }
    body.hang_after = hang;
    body.hang_before_head = hang_head;
    reply.kind = ReplyKind::download;
    reply.download = body;
    return reply;
}

// A service worker that shows what a page posts to it: {title, options}
// from a message, answered with "shown" or "error:<message>".
constexpr std::string_view k_notification_worker = R"JS(
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));
self.addEventListener('message', e => {
  const {title, options, list} = e.data || {};
  if (list !== undefined) {
    self.registration.getNotifications(list ? {tag: list} : undefined).then(
      all => e.source.postMessage(all.map(n => n.title).join(',')));
    return;
  }
  self.registration.showNotification(title, options).then(
    () => e.source.postMessage('shown'), err => e.source.postMessage('error:' + err.message));
});
// What the person did, told to every page of the origin.
const tell = text => self.clients.matchAll({includeUncontrolled: true}).then(all => all.forEach(c => c.postMessage(text)));
self.addEventListener('notificationclick', e => {
  e.notification.close();
  e.waitUntil(tell('click:' + e.notification.title + ':' + JSON.stringify(e.notification.data)));
});
self.onnotificationclose = e => tell('close:' + e.notification.title);
)JS";

// A page's dedicated worker that raises one notification per message and
// tells its page what the notification heard.
constexpr std::string_view k_notification_dedicated = R"JS(
self.onmessage = e => {
  const n = new Notification(e.data, {body: 'from a worker'});
  for (const type of ['show', 'click', 'close', 'error']) n.addEventListener(type, () => postMessage(type));
};
)JS";

// Maps a request to its Reply. The order matters: /hit and /resources/ accept POST and so come
// before the test that lets only GET through. The query is parsed ahead of all that, so a
// malformed one gives a 400 even for a path that does not exist.
Reply route(Core& core, const SeenRequest& request, const std::string& body) {
    std::string_view target = request.target;
    target = target.substr(0, std::min(target.find('#'), target.size()));
    const std::size_t mark = std::min(target.find('?'), target.size());
    const std::string_view path = target.substr(0, mark);
    // Without a "?" the mark is the target's length, and the min turns what would be one past the
    // end into an empty query.
    auto parsed = Params::parse(target.substr(std::min(mark + 1, target.size())));
    if (!parsed) return refused(parsed.error());
    const Params& params = *parsed;

    if (path == "/hit") {
        if (request.method != "GET" && request.method != "POST") {
            Reply reply = text_reply(405, "only GET and POST");
            // HTTP asks a 405 answer to name the methods that are allowed.
            reply.headers.emplace_back("Allow", "GET, POST");
            return reply;
        }
        return record_hit(core, params, body);
    }
    if (path.starts_with("/resources/")) {
        auto reply = resources_route(path, request);
        return reply ? std::move(*reply) : refused(reply.error());
    }
    if (request.method != "GET") {
        Reply reply = text_reply(405, "only GET");
        reply.headers.emplace_back("Allow", "GET");
        return reply;
    }
    const auto answer = [](Result<Reply> reply) { return reply ? std::move(*reply) : refused(reply.error()); };
    if (path == "/page") return answer(plain_page(params));
    if (path == "/tall") return tall_page(params);
    if (path == "/never") return never_page(params);
    if (path == "/attachment") return answer(attachment(params));
    if (path == "/redirect") return answer(redirect(params, request));
    if (path == "/download") return answer(download(core, params, request));
    if (path == "/status") return answer(status_page(params));
    if (path == "/beforeunload") return beforeunload_page(params);
    if (path == "/open") return answer(open_page(params));
    if (path == "/frame") return answer(frame_page(params));
    if (path == "/login") return answer(login_page(params));
    if (path == "/cookies/set") return answer(set_cookies(params));
    if (path == "/cookies/read") return answer(read_cookies(params, request));
    if (path == "/storage/set") return storage_page(params, true);
    if (path == "/storage/read") return storage_page(params, false);
    if (path == "/permissions") return answer(permissions_page(params));
    if (path == "/media") return media_page();
    // keys, playing state
    if (path == "/keys") return keys_page();
    if (path == "/audio/page") return answer(audio_page(params));
    if (path == "/audio/tone.wav") return answer(tone_wav(params));
    if (path == "/solid") return answer(solid_page(params));
    if (path == "/bridge") return answer(bridge_page(params, false));
    if (path == "/bridge/child") return answer(bridge_page(params, true));
    // file chooser
    if (path == "/filechooser/input") return answer(file_chooser_page(params));
    // favicons
    if (path.starts_with("/favicon/")) return answer(favicon_route(path, params));
    // messenger pages
    if (path.starts_with("/messenger/")) return messenger_route(core, path, params);
    // page source
    if (path == "/source/big") return answer(source_big_page(params));
    if (path == "/source/override") return answer(source_override_page(params));
    // pop-ups
    if (path == "/popups/chain") return answer(popup_chain_page(params));
    if (path == "/popups/self-close") return popup_self_close_page(params);
    if (path == "/popups/sign-in") return popup_sign_in_page(params);
    // web notifications
    if (path == "/notifications/worker.js") return image_reply("text/javascript", std::string(k_notification_worker));
    if (path == "/notifications/dedicated.js") {
        return image_reply("text/javascript", std::string(k_notification_dedicated));
    }
    // TLS port
    if (path == "/tls/page") {
        PageParts parts;
        parts.title = params.text("title", "tls");
        return html_reply(html_page(parts));
    }
    return text_reply(404, "no such page");
}

// ---- connections --------------------------------------------------------------

std::string reason_phrase(int status) {
    // A status Beast does not list, such as 299, goes out as "Unknown"; the phrase is informal and
    // clients go by the number.
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return "Unknown";
    const auto reason = http::obsolete_reason(known);
    return std::string(reason.data(), reason.size());
}

// A response's head. No Content-Length when `length` is nothing: the body
// then ends with the connection.
std::string head_text(int status, const std::vector<HeaderPair>& headers, std::optional<std::uint64_t> length,
                      bool keep_alive) {
    // no-store keeps answers out of the HTTP cache, so that a repeated load comes back to the
    // server and shows in its record. nosniff makes the engine go by the declared type.
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n",
                                  status, reason_phrase(status));
    for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
    if (length) out += fmt::format("Content-Length: {}\r\n", *length);
    // Ends with the empty line that closes the head, so the caller can append the body directly.
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

// Copies all strings out of the parser's request, because the record outlives the parser. The
// order of the headers and any repeated ones are kept.
SeenRequest seen_request(const http::request<http::string_body>& request) {
    SeenRequest seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) {
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return seen;
}

void remember(Core& core, const SeenRequest& request) {
    std::lock_guard lock(core.mutex);
    // A limit of 0 switches the record off. Without this line the loop below would pop from an
    // empty queue.
    if (core.limits.max_recorded_requests == 0) return;
    while (core.requests.size() >= core.limits.max_recorded_requests) core.requests.pop_front();
    core.requests.push_back(request);
}

// The status a failed read is answered with, when it is the client's fault
// rather than the connection's end.
std::optional<Reply> refusal_for(const Core& core, const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
        return text_reply(413, fmt::format("request body exceeds {} bytes", core.limits.max_body_bytes));
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return text_reply(400, fmt::format("request header exceeds {} bytes", core.limits.max_header_bytes));
    }
    // Beast's HTTP errors share one category, so comparing with it finds the malformed requests
    // without listing them. A client that closed between requests or in the middle of one falls
    // into the same category but gets no answer, as nobody is left to read it.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return text_reply(400, "malformed request: " + ec.message());
    }
    return std::nullopt;
}

// Ends our side and reads until the client closes too (bounded), so the
// client reads our last response instead of a reset.
net::awaitable<void> drain(beast::tcp_stream& stream) {
    beast::error_code ignored;
    // Closing a socket with unread input makes TCP send a reset, which can discard an answer the
    // client has not read yet. Shutting down only the sending side tells the client that nothing
    // more comes, while its input can still be read.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once, outside the loop, so it bounds the whole drain and not each single read.
    stream.expires_after(k_drain_time);
    std::array<char, 4096> sink{};
    std::size_t total = 0;
    while (total < k_max_drain_bytes) {
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), k_nothrow);
        if (ec) break;
        total += n;
    }
}

// Keeps a connection open until the client closes it; what it sends is
// dropped. The server's stop ends it too.
net::awaitable<void> hold(beast::tcp_stream& stream) {
    // Lifts the timeout left over from the last write, which would otherwise end the held
    // connection.
    stream.expires_never();
    std::array<char, 4096> sink{};
    while (true) {
        // The read is how the client's close is noticed; its data is of no interest.
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), k_nothrow);
        if (ec) co_return;
    }
}

// Writes all of the text or returns false, after which the connection is not used any more. The
// text is only viewed, so it must live until the write is done; a temporary inside the co_await
// expression does.
net::awaitable<bool> write_text(beast::tcp_stream& stream, std::string_view text) {
    stream.expires_after(k_write_timeout);
    auto [ec, n] = co_await net::async_write(stream, net::buffer(text.data(), text.size()), k_nothrow);
    co_return !ec;
}

// What a connection does after a response.
enum class Next { serve_on, close, closed };

// A whole response on a connection that closes after it.
std::string closing_text(const Reply& reply) {
    // The length is given although the connection closes, so the client can tell a complete body
    // from one that was broken off.
    return head_text(reply.status, reply.headers, reply.body.size(), false) + reply.body;
}

// An attachment of `attachment_bytes` from the core's chunk, held open
// instead of finished when `hold_after` comes first.
net::awaitable<Next> send_attachment(Core& core, beast::tcp_stream& stream, const Reply& reply, bool keep_alive) {
    // A held attachment still announces its full size, so the client goes on waiting for the rest.
    // Its head says close, since no further exchange can follow on this connection.
    const bool held = reply.hold_after < reply.attachment_bytes;
    if (!co_await write_text(stream,
                             head_text(reply.status, reply.headers, reply.attachment_bytes, keep_alive && !held))) {
        co_return Next::closed;
    }
    const std::uint64_t end = std::min(reply.attachment_bytes, reply.hold_after);
    for (std::uint64_t sent = 0; sent < end;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(core.chunk.size(), end - sent));
        if (!co_await write_text(stream, std::string_view(core.chunk.data(), n))) co_return Next::closed;
        sent += n;
    }
    if (held) {
        co_await hold(stream);
        co_return Next::closed;
    }
    co_return keep_alive ? Next::serve_on : Next::close;
}

// A download's generated bytes, paced by its rate, framed or chunked, and
// cut, hung or finished as it asks.
net::awaitable<Next> send_download(beast::tcp_stream& stream, const Reply& reply, bool keep_alive) {
    const DownloadBody& body = reply.download;
    if (body.hang_before_head) {
        co_await hold(stream);
        co_return Next::closed;
    }
    const std::uint64_t length = body.end - body.first;
    // True as soon as a cut or a hang is set, even one past the end of the body. Such a body is
    // sent in full, but the connection is not used again afterwards.
    const bool stops_early = body.cut_after || body.hang_after;
    // HTTP does not allow a Content-Length beside chunked framing. The length is that of the range
    // and not of the bytes that will really go out, which is what makes a cut visible to the
    // client.
    const std::optional<std::uint64_t> framed_length =
        body.chunked ? std::nullopt : std::optional<std::uint64_t>(length);
    if (!co_await write_text(stream,
                             head_text(reply.status, reply.headers, framed_length, keep_alive && !stops_early))) {
        co_return Next::closed;
    }
    // The earliest stop counts: length 1000, cut 300 and hang 500 give 300. Which of them it was
    // is sorted out after the loop.
    const std::uint64_t limit = std::min({length, body.cut_after.value_or(length), body.hang_after.value_or(length)});
    // With a rate, small pieces keep the pace even.
    const std::size_t piece =
        body.rate > 0 ? static_cast<std::size_t>(std::clamp<std::uint64_t>(body.rate / 20, 1, k_download_chunk))
                      : k_download_chunk;
    // Reused for each piece. Framing and data share it, so a chunk goes out in one write.
    std::string out;
    const auto started = std::chrono::steady_clock::now();
    // At 1024 bytes per second a piece is 51 bytes, about 20 of them a second. From a rate of
    // 1,310,720 on it is the full 64 KiB and the timer alone keeps the pace.
    for (std::uint64_t sent = 0; sent < limit;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - sent));
        out.clear();
        // A chunk is its size in hex, a line break, the data and another line break; 51 bytes
        // begin with "33".
        if (body.chunked) out += fmt::format("{:x}\r\n", n);
        const std::size_t at = out.size();
        out.resize(at + n);
        download_bytes(body.seed, body.first + sent, std::span(out.data() + at, n));
        if (body.chunked) out += "\r\n";
        if (!co_await write_text(stream, out)) co_return Next::closed;
        sent += n;
        if (body.rate > 0) {
            // Due times are reckoned from the start and not from the last piece, so late writes
            // and timers do not add up. After 2048 bytes at 1024 per second the loop goes on 2 s
            // after the start; a time already past does not wait.
            const auto due = started + std::chrono::microseconds(sent * 1'000'000 / body.rate);
            net::steady_timer pace(stream.get_executor(), due);
            co_await pace.async_wait(k_nothrow);
        }
    }
    // Tested before the hang: if both lie inside the body, sending stops at the earlier one and
    // the connection is closed, not held. There is no drain and no last chunk, so the client sees
    // an unfinished body.
    if (body.cut_after && *body.cut_after < length) co_return Next::closed;
    if (body.hang_after && *body.hang_after < length) {
        co_await hold(stream);
        co_return Next::closed;
    }
    // The empty chunk marks a chunked body as complete, so a cut or hung one must have returned
    // before this.
    if (body.chunked && !co_await write_text(stream, "0\r\n\r\n")) co_return Next::closed;
    co_return keep_alive && !stops_early ? Next::serve_on : Next::close;
}

// Carries out a Reply in order: delay, interim answer, final answer. The result tells serve how to
// go on: serve_on reads the next request, close drains first, and closed drops the connection
// without either.
net::awaitable<Next> send(Core& core, beast::tcp_stream& stream, const Reply& reply, bool keep_alive) {
    if (reply.delay.count() > 0) {
        net::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(k_nothrow);
    }
    if (reply.interim) {
        const std::string interim =
            fmt::format("HTTP/1.1 {} {}\r\n\r\n", *reply.interim, reason_phrase(*reply.interim));
        if (!co_await write_text(stream, interim)) co_return Next::closed;
    }
    switch (reply.kind) {
        case ReplyKind::whole: {
            // HTTP gives these two no body, so no length is written. A 205 is not among them and
            // gets a length of 0; without it the client would wait for a body on a connection that
            // stays open.
            const bool bodiless = reply.status == 204 || reply.status == 304;
            std::string out =
                head_text(reply.status, reply.headers,
                          bodiless ? std::nullopt : std::optional<std::uint64_t>(reply.body.size()), keep_alive);
            out += reply.body;
            if (!co_await write_text(stream, out)) co_return Next::closed;
            co_return keep_alive ? Next::serve_on : Next::close;
        }
        case ReplyKind::never: {
            // With no length the body ends only with the connection, so the head says close
            // whatever the client asked for.
            if (co_await write_text(stream, head_text(reply.status, reply.headers, std::nullopt, false) + reply.body)) {
                co_await hold(stream);
            }
            co_return Next::closed;
        }
        case ReplyKind::attachment: co_return co_await send_attachment(core, stream, reply, keep_alive);
        case ReplyKind::download: co_return co_await send_download(stream, reply, keep_alive);
    }
    co_return Next::closed;
}

// Counts a connection from its acceptance to the end of its coroutine. It
// is a parameter of that coroutine, so a connection that the server's stop
// destroys before it ever ran is uncounted too.
class CountedSlot {
public:
    // Counts while accept_loop is still building the coroutine's arguments, not when the coroutine
    // first runs.
    explicit CountedSlot(std::atomic<std::size_t>& count) : m_count(&count) { m_count->fetch_add(1); }
    // The slot moved from holds null and leaves the count alone, so handing a slot on to the
    // coroutine still takes just one off at the end.
    CountedSlot(CountedSlot&& other) noexcept : m_count(std::exchange(other.m_count, nullptr)) {}
    CountedSlot(const CountedSlot&) = delete;
    CountedSlot& operator=(const CountedSlot&) = delete;
    CountedSlot& operator=(CountedSlot&&) = delete;
    ~CountedSlot() {
        if (m_count) m_count->fetch_sub(1);
    }

private:
    std::atomic<std::size_t>* m_count;
};

// One coroutine per connection: read, record, route and send, until a read fails, a reply ends the
// connection or the client does not want it kept. It shares the ownership of the Core, so the
// state lives at least as long as the connection.
net::awaitable<void> serve(std::shared_ptr<Core> core, tcp::socket socket, [[maybe_unused]] CountedSlot slot) {
    beast::tcp_stream stream(std::move(socket));
    // Outside the loop, because it may already hold the start of the next request when a client
    // sends several in a row. It has room for twice the header limit, so the parser's limit is met
    // before the buffer is full.
    beast::flat_buffer buffer(std::max<std::size_t>(64 * 1024, core->limits.max_header_bytes * 2));
    while (true) {
        // A parser takes a single message, hence a new one for each request.
        http::request_parser<http::string_body> parser;
        // The min keeps a limit above 32 bits from turning into a small one in the cast.
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(core->limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
        parser.body_limit(core->limits.max_body_bytes);
        // Covers waiting for a request and reading all of it, so a client that sends too slowly is
        // ended as well. Writing the answer sets its own timeout.
        stream.expires_after(core->limits.idle_timeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, k_nothrow);
        if (ec) {
            if (auto refusal = refusal_for(*core, ec)) {
                // After a malformed request the start of the next one cannot be found, so the
                // connection ends with the refusal.
                if (co_await write_text(stream, closing_text(*refusal))) co_await drain(stream);
            }
            co_return;
        }
        const auto& request = parser.get();
        const SeenRequest seen = seen_request(request);
        // Recorded before the answer is made, so requests() also shows a request whose answer is
        // delayed, held or cut.
        remember(*core, seen);
        // Kept in a local, because send works on a reference to it across its suspensions.
        const Reply reply = route(*core, seen, request.body());
        const Next next = co_await send(*core, stream, reply, request.keep_alive());
        if (next == Next::close) co_await drain(stream);
        if (next != Next::serve_on) co_return;
    }
}

// TLS port: one exchange per connection, whole replies only.
net::awaitable<void> serve_tls(std::shared_ptr<Core> core, std::shared_ptr<net::ssl::context> tls, tcp::socket socket,
                               [[maybe_unused]] CountedSlot slot) {
    net::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // Timeouts belong to the TCP layer underneath; the SSL stream has none of its own.
    auto& lowest = beast::get_lowest_layer(stream);
    // One allowance for the handshake and the request together, as it is not renewed before the
    // read.
    lowest.expires_after(core->limits.idle_timeout);
    // A client that rejects the certificate can end here, and so does one that connects and
    // leaves; the count does not tell them apart.
    if (auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, k_nothrow); ec) {
        core->failed_handshakes.fetch_add(1);
        co_return;
    }
    beast::flat_buffer buffer(std::max<std::size_t>(64 * 1024, core->limits.max_header_bytes * 2));
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(core->limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(core->limits.max_body_bytes);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, k_nothrow);
    Reply reply;
    if (ec) {
        auto refusal = refusal_for(*core, ec);
        if (!refusal) co_return;
        reply = std::move(*refusal);
    } else {
        const SeenRequest seen = seen_request(parser.get());
        remember(*core, seen);
        reply = route(*core, seen, parser.get().body());
        // The other kinds are carried out by send, which works on a plain TCP stream. The route
        // has already run, so a hit it recorded stays recorded.
        if (reply.kind != ReplyKind::whole) reply = text_reply(501, "only whole pages over TLS");
    }
    if (reply.delay.count() > 0) {
        net::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(k_nothrow);
    }
    const std::string text = closing_text(reply);
    // Started after the delay, so a delayed page has the full time for its write.
    lowest.expires_after(k_write_timeout);
    if (auto [wec, written] = co_await net::async_write(stream, net::buffer(text), k_nothrow); wec) co_return;
    // The shutdown sends the TLS close notice and waits for the client's; this bounds the wait for
    // a client that does not reply.
    lowest.expires_after(k_drain_time);
    (void)co_await stream.async_shutdown(k_nothrow);
}

// A connection past the bound: told so, then closed.
net::awaitable<void> refuse_busy(std::shared_ptr<Core> core, tcp::socket socket, [[maybe_unused]] CountedSlot slot) {
    // Answers without reading the request, so its bytes are still unread and the drain is needed
    // for the answer to arrive. The slot counts in `refusing`, so refusals take no places from
    // served connections.
    beast::tcp_stream stream(std::move(socket));
    const Reply reply = text_reply(503, fmt::format("more than {} connections", core->limits.max_connections));
    if (co_await write_text(stream, closing_text(reply))) co_await drain(stream);
}

// Runs when a spawned coroutine ends. An exception that escaped one is logged and goes no further,
// so the other connections carry on.
void report_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::error(k_log_target, "a page server connection failed: {}", e.what());
    } catch (...) {
        log::error(k_log_target, "a page server connection failed");
    }
}

// With `tls`, the connections are served over TLS.
net::awaitable<void> accept_loop(std::shared_ptr<Core> core, tcp::acceptor& acceptor,
                                 std::shared_ptr<net::ssl::context> tls = nullptr) {
    const auto executor = co_await net::this_coro::executor;
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(k_nothrow);
        // An aborted accept means that the acceptor was closed, which is the regular end of the
        // loop and nothing to retry.
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, most likely: wait instead of spinning.
            net::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(k_nothrow);
            continue;
        }
        beast::error_code ignored;
        // Turns off Nagle's algorithm, which could hold back the small pieces of a paced download.
        // A failure to set it is ignored, as the connection works without it.
        socket.set_option(tcp::no_delay(true), ignored);
        // The plain and the TLS loop share this count. Both run on the server's one thread and a
        // slot counts as soon as it is built, so no accept comes between the test and the count.
        if (core->connections.load() >= core->limits.max_connections) {
            // Past twice the bound the newcomer is just closed.
            if (core->refusing.load() < core->limits.max_connections) {
                net::co_spawn(executor, refuse_busy(core, std::move(socket), CountedSlot(core->refusing)),
                              report_failure);
            }
            // The socket has either moved into the refusal or is closed by its destructor at the
            // end of this turn.
            continue;
        }
        if (tls) {
            net::co_spawn(executor, serve_tls(core, tls, std::move(socket), CountedSlot(core->connections)),
                          report_failure);
            continue;
        }
        net::co_spawn(executor, serve(core, std::move(socket), CountedSlot(core->connections)), report_failure);
    }
}

}  // namespace

// Gives the first match in order of arrival; further values of a repeated header are found only in
// `headers`.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::string local_path(std::string_view path, const Query& query) {
    std::string out(path);
    // A path that already has a query is continued with "&": "/page?a=1" and b = "x y" give
    // "/page?a=1&b=x%20y". The path itself is taken as it is and not escaped.
    char separator = path.find('?') == std::string_view::npos ? '?' : '&';
    for (const auto& [name, value] : query) {
        out += separator;
        separator = '&';
        percent_encode_into(out, name);
        out += '=';
        percent_encode_into(out, value);
    }
    return out;
}

struct PageServer::Impl {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::unique_ptr<net::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    // TLS port
    std::shared_ptr<net::ssl::context> tls;
    std::unique_ptr<tcp::acceptor> tls_acceptor;
    runtime::NamedThread thread;
    std::mutex stop_mutex;

    void stop() {
        // Serialises the callers: a second stop waits for the first and then finds no io, so
        // calling stop again, as the destructor does, is harmless.
        std::lock_guard stop_lock(stop_mutex);
        {
            std::lock_guard lock(core->mutex);
            // Set under the lock, so a waiter between its test and its sleep cannot miss it.
            // Waiters in wait_for_hits then return with what has been found so far.
            core->stopped = true;
        }
        core->changed.notify_all();
        if (!io) return;
        // The order is fixed: run has to return and the thread be joined before the objects it
        // works on go, and the acceptors need their io_context until they are closed.
        io->stop();
        thread.join();
        acceptor.reset();
        tls_acceptor.reset();
        // Destroys every suspended connection, and with it its socket.
        io.reset();
    }
};

namespace {

// TLS port: the context with the identity, and its acceptor.
Result<void> listen_tls(PageServer::Impl& impl, const TlsIdentity& identity) {
    // Runs before the server's thread exists, so it changes the impl without a lock. Each step is
    // skipped once ec is set, so the first error is the one reported.
    auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    beast::error_code ec;
    // Leaves TLS 1.2 and later.
    tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain(net::buffer(identity.certificate_pem), ec);
    if (!ec) tls->use_private_key(net::buffer(identity.key_pem), net::ssl::context::pem, ec);
    if (ec) return fail("invalid TLS identity: {}", ec.message());
    impl.tls_acceptor = std::make_unique<tcp::acceptor>(*impl.io);
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    impl.tls_acceptor->open(endpoint.protocol(), ec);
    if (!ec) impl.tls_acceptor->bind(endpoint, ec);
    if (!ec) impl.tls_acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) impl.core->tls_port = impl.tls_acceptor->local_endpoint(ec).port();
    if (ec) {
        impl.tls_acceptor.reset();
        return fail("failed to listen on 127.0.0.1: {}", ec.message());
    }
    // Kept here as a copy of the pointer, because the one in `tls` moves into the accept loop; the
    // connections share the same context.
    impl.tls = tls;
    net::co_spawn(*impl.io, accept_loop(impl.core, *impl.tls_acceptor, std::move(tls)), report_failure);
    return {};
}

}  // namespace

PageServer::PageServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

PageServer::~PageServer() { stop(); }

// Prepares everything on the caller's thread and starts the server's thread last. co_spawn only
// queues the accept loops until the io_context runs; a client that connects before that waits in
// the listen backlog.
Result<std::unique_ptr<PageServer>> PageServer::start(PageServerLimits limits) {
    auto impl = std::make_unique<Impl>();
    Core& core = *impl->core;
    core.limits = limits;
    // With a bound of 0 each connection would be closed unanswered, since the same number also
    // bounds the 503 refusals.
    core.limits.max_connections = std::max<std::size_t>(core.limits.max_connections, 1);
    core.chunk.resize(k_attachment_chunk);
    for (std::size_t i = 0; i < core.chunk.size(); ++i) core.chunk[i] = attachment_byte(i);

    // Just one thread runs this context, so the connections' coroutines take turns and need no
    // strand between them.
    impl->io = std::make_unique<net::io_context>(1);
    impl->acceptor = std::make_unique<tcp::acceptor>(*impl->io);
    beast::error_code ec;
    // Loopback only, and port 0 lets the system pick a free port, so several servers can run side
    // by side. The port chosen is read back below, after the listen.
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    impl->acceptor->open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor->bind(endpoint, ec);
    if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) core.port = impl->acceptor->local_endpoint(ec).port();
    if (ec) {
        impl->acceptor.reset();
        impl->io.reset();
        return fail("failed to listen on 127.0.0.1: {}", ec.message());
    }
    net::co_spawn(*impl->io, accept_loop(impl->core, *impl->acceptor), report_failure);
    if (core.limits.tls) {
        if (auto listened = listen_tls(*impl, *core.limits.tls); !listened) {
            impl->acceptor.reset();
            impl->io.reset();
            return fail(std::move(listened).error());
        }
    }

    // A plain pointer, because the impl moves into the PageServer while the thread is running;
    // stop joins the thread before it frees the io_context.
    net::io_context* io = impl->io.get();
    auto thread = runtime::spawn_named_thread("page-server", [io] {
        // Keeps run from returning when nothing is pending, so the thread goes on until stop.
        auto work = net::make_work_guard(*io);
        while (true) {
            // An exception from a handler leaves run but does not stop the io_context, so run can
            // simply be called again and the other connections go on.
            try {
                io->run();
                return;
            } catch (const std::exception& e) {
                log::error(k_log_target, "a page server handler failed: {}", e.what());
            }
        }
    });
    if (!thread) {
        impl->acceptor.reset();
        impl->io.reset();
        return fail(std::move(thread).error().context("failed to start the page server's thread"));
    }
    impl->thread = std::move(*thread);
    return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

void PageServer::stop() { m_impl->stop(); }

std::uint16_t PageServer::port() const { return m_impl->core->port; }

std::string PageServer::origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string PageServer::url(std::string_view path, const Query& query) const {
    return origin() + local_path(path, query);
}

std::vector<Hit> PageServer::hits() const {
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->hits;
}

// Gives the oldest stored hit of this name, which may have come before the call; a caller that
// wants a new one clears the hits first.
std::optional<Hit> PageServer::wait_for_hit(std::string_view name, std::chrono::milliseconds timeout) const {
    std::vector<Hit> found = wait_for_hits(name, 1, timeout);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<Hit> PageServer::wait_for_hits(std::string_view name, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    Core& core = *m_impl->core;
    // A negative timeout becomes 0, which looks at the hits without sleeping.
    const auto deadline =
        std::chrono::steady_clock::now() + std::clamp<std::chrono::milliseconds>(timeout, {}, k_max_wait);
    // Needs the mutex held. wait_until holds it while testing the condition, and the last call
    // below still runs under it.
    const auto named = [&] {
        std::vector<Hit> out;
        for (const Hit& hit : core.hits) {
            if (hit.name == name) out.push_back(hit);
        }
        return out;
    };
    std::unique_lock lock(core.mutex);
    // A timeout or a stop ends the wait with fewer than `count` hits, and there may be more if
    // others had come by then, so the caller has to look at the size of the result.
    core.changed.wait_until(lock, deadline, [&] { return core.stopped || named().size() >= count; });
    return named();
}

void PageServer::clear_hits() {
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->hits.clear();
    m_impl->core->hit_bytes = 0;
}

// Oldest first, and at most max_recorded_requests of them; earlier ones have been dropped.
// Requests that could not be parsed are not included.
std::vector<SeenRequest> PageServer::requests() const {
    std::lock_guard lock(m_impl->core->mutex);
    return {m_impl->core->requests.begin(), m_impl->core->requests.end()};
}

// Plain and TLS connections together; those being refused for lack of room are counted elsewhere
// and not included.
std::size_t PageServer::open_connections() const { return m_impl->core->connections.load(); }

// messenger pages
void PageServer::serve_messenger_fixture(std::filesystem::path folder) {
    // Applies to requests routed from now on; an empty path switches the fixture route off again.
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->messenger_folder = std::move(folder);
}

}  // namespace bc::platform::cef::contract

namespace bc::platform::cef::contract {

// TLS port

std::uint16_t PageServer::tls_port() const { return m_impl->core->tls_port; }

std::string PageServer::tls_origin() const { return fmt::format("https://127.0.0.1:{}", tls_port()); }

// Without a TLS identity in the limits the port stays 0, and nothing listens behind this URL.
std::string PageServer::tls_url(std::string_view path, const Query& query) const {
    return tls_origin() + local_path(path, query);
}

std::size_t PageServer::failed_handshakes() const { return m_impl->core->failed_handshakes.load(); }

}  // namespace bc::platform::cef::contract
