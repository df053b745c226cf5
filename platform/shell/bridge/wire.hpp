#pragma once

// The bridge's wire rules as plain functions, free of any socket code: which
// requests are let in, how a request target maps to a route, how frames are
// read and written, and how the init script goes into a page.
//
// All functions are pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell/bridge/bridge_host.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell::bridge::wire {

// ---- who may talk to us -----------------------------------------------------

// The Host header names this server: exactly "127.0.0.1:PORT" or
// "localhost:PORT". Anything else may be a DNS-rebinding page.
bool host_allowed(std::string_view host, std::uint16_t port);

// An Origin header's value is one of our own pages: exactly
// "http://127.0.0.1:PORT" or "http://localhost:PORT" ("null" is foreign).
bool origin_allowed(std::string_view origin, std::uint16_t port);

// Tokens are 1 to 128 characters of [A-Za-z0-9_-].
bool token_shaped(std::string_view token);

// ---- pages without the token --------------------------------------------------
//
// A page's printed address, /w/<token>/..., is exchanged (once per browser) for
// a session cookie, and the page moves to /v/<view>/..., an address without
// the secret: <view> is the web view's label as one path segment (each "/"
// written "~", which labels never hold). The cookie's value is the token; its
// name carries the port, since a browser keeps one set of cookies for every
// port of a host, and its path is the web view's folder, so it is sent with
// that web view's requests only:
//   brindlecourt-<port>=<token>; Path=/v/<view>/; HttpOnly; SameSite=Strict

// Labels longer than this have no view segment (a browser keeps no cookie
// path of over a kilobyte); such a web view keeps its token address.
inline constexpr std::size_t max_view_label_bytes = 128;

// The label as a view segment; nothing for a label that cannot be one (empty,
// longer than max_view_label_bytes, or a character labels may not hold).
std::optional<std::string> view_segment(std::string_view label);

// The web view's folder, "/v/<view>/" (its pages, and its cookie's path);
// nothing when the label has no view segment.
std::optional<std::string> view_folder(std::string_view label);

// A target "/v/<view>/<rest>[?query]" split into its web view's label and its
// raw rest; nothing when the target is not of that form or <view> is not a
// view segment.
struct ViewTarget {
    std::string label;
    std::string rest;
};
std::optional<ViewTarget> split_view_target(std::string_view target);

// The query of a request target, from its "?" on; "" without one.
std::string_view target_query(std::string_view target);

// "brindlecourt-<port>"
std::string session_cookie_name(std::uint16_t port);

// The Set-Cookie value that gives a browser the web view's session, or
// nothing when its label has no view segment.
std::optional<std::string> session_cookie(std::uint16_t port, std::string_view label, std::string_view token);

// Where the exchange sends a page: "/v/<view>/<rest><query>" (the rest and the
// query as the request wrote them). Nothing when the label has no view segment.
std::optional<std::string> view_location(std::string_view label, std::string_view rest, std::string_view query);

// The values of the cookies named `name` in one Cookie header ("a=1; b=2"),
// in their order, at most `max_values` of them.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name,
                                            std::size_t max_values = 16);

// A request that the cookie lets in comes from our own pages or from the
// person (an address typed, a bookmark, a reload): its Sec-Fetch-Site, when a
// browser sends one, is "same-origin" or "none". A page of another loopback
// port is "same-site" (the port is not part of a site) and gets the cookie
// sent along; it is refused.
bool fetch_site_allowed(std::string_view value);

// The page a browser gets for the printed address when a page of another
// site sent it there: it goes on to `location` itself (a navigation of our own
// origin, which carries the cookie that such a redirect would not), and
// replaces itself in the history. Its policy allows that script only.
struct BouncePage {
    std::string html;
    std::string policy;
};
BouncePage bounce_page(std::string_view location);

// ---- routes -----------------------------------------------------------------

// A target "/w/<token>/<rest>[?query]" split into its token and its raw
// (still percent-encoded) rest; nothing when the target is not of that form
// or the token is not token-shaped.
struct Target {
    std::string token;
    std::string rest;
};
std::optional<Target> split_target(std::string_view target);

enum class RouteKind {
    Asset,   // GET an embedded asset; `name` is its decoded path
    Invoke,  // POST a command; `name` is the command
    Socket,  // the WebSocket upgrade
    // GET a file of the local disk (the asset protocol); `name` is the
    // decoded path, which the host must still judge in full
    LocalFile,
};

struct Route {
    RouteKind kind = RouteKind::Asset;
    std::string name;
};

// The route for a target's rest: "bridge", "invoke/<command>",
// "asset/<path>" (a local file; the path percent-decoded whole, encoded
// slashes included, and refused only for malformed encoding or a control
// character), or an embedded asset's path ("" is "index.html"). No embedded
// file lives under "asset/". Refused with a failure whose message is the
// reply text: "malformed percent-encoding in path", "encoded slash in path",
// "control character in path", "backslash in path", "empty segment in path",
// "dot segment in path", "missing command name".
Result<Route> route_for(std::string_view rest);

// ---- invoke requests --------------------------------------------------------

// The arguments of a POST invoke: an empty body or null is an empty object;
// any other JSON value is the payload as it is (a command reads no keys from
// one that is not an object, as in-process); text that is not JSON is "invalid
// JSON body: ...". A key written twice is kept twice, at any depth, so that
// the command's record reader refuses it ("duplicate field `k`") as it does
// for the same value passed in-process.
Result<Json> parse_invoke_body(std::string_view body);

struct InvokeFrame {
    std::uint64_t id = 0;
    std::string cmd;
    Json args;  // an object unless the page sent another value
};

struct FrameError {
    std::optional<std::uint64_t> id;  // when the frame's id could be read
    std::string message;
};

// Event names: every character a letter or digit of any script, or one of
// "-", "/", ":", "_"; the empty name passes.
bool is_event_name(std::string_view name);

// A socket's wish for one event name: {"listen": name} or {"unlisten": name}.
struct ListenFrame {
    bool listen = true;
    std::string name;
};

// Names of at most this many bytes can be listened to.
inline constexpr std::size_t max_listen_name_bytes = 256;

// Any frame a page sends on its socket: a listen frame (an object whose one
// key is "listen" or "unlisten") or an invoke frame as below. A listen frame
// whose value is not a string, not an event name or over
// max_listen_name_bytes is refused with "listen: not an event name" (or
// "unlisten: ...").
std::expected<std::variant<InvokeFrame, ListenFrame>, FrameError> parse_page_frame(std::string_view text);

// Reads {"id": n, "cmd": "...", "args": {...}} ("args" may be left out or
// null for an empty object, and any other value is kept as the body's is;
// other keys are refused, and so is a repeated one:
// "invalid frame: duplicate field `cmd`"). The arguments keep repeated keys,
// as a body's do.
std::expected<InvokeFrame, FrameError> parse_invoke_frame(std::string_view text);

// ---- replies and pushes -----------------------------------------------------

// {"ok": value} or {"err": value}
std::string reply_body(const InvokeReply& reply);
// {"id": n, "ok": value} or {"id": n, "err": value}
std::string reply_frame(std::uint64_t id, const InvokeReply& reply);
// A reply frame of ready text is reply_frame_head, the text, then
// reply_frame_tail: the parts a socket writes as they are, so that a reply of
// megabytes is not copied once more to be framed.
std::string reply_frame_head(std::uint64_t id, bool ok);
inline constexpr std::string_view reply_frame_tail = "}";
// {"event": name, "payload": value}
std::string event_frame(std::string_view name, const Json& payload);
// {"channel": id, "data": value}
std::string channel_frame(std::uint64_t channel_id, const Json& data);
// {"id": n, "error": text}, or {"error": text} without an id
std::string error_frame(const FrameError& error);

// ---- binary messages ----------------------------------------------------------
//
// A binary WebSocket message is one kind byte, a fixed header per kind, then
// its bytes. Numbers are little-endian.

enum class BinaryKind : std::uint8_t {
    // u64 call id, then the reply's bytes
    CallReply = 1,
    // u8 tab id length, the tab id (UTF-8, 1..255 bytes), u32 width,
    // u32 height, u64 sequence number, then the JPEG image
    TabFrame = 2,
};

inline constexpr std::size_t max_tab_id_bytes = 255;

// The reply to call `id` as bytes.
std::string call_reply_message(std::uint64_t id, std::string_view bytes);

struct TabFrameHeader {
    std::string tab_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t sequence = 0;
    friend bool operator==(const TabFrameHeader&, const TabFrameHeader&) = default;
};

// The header's bytes, for the image to follow. Fails with "tab id is empty"
// or "tab id is longer than 255 bytes".
Result<std::string> tab_frame_header(const TabFrameHeader& header);
// The whole tab frame message: the header, then the image. Fails as
// tab_frame_header does.
Result<std::string> tab_frame_message(const TabFrameHeader& header, std::string_view image);

// A tab frame message made in place: room for the header of one tab id in
// front, the image written straight after it (a decoder appends to
// buffer()), the header filled in when the frame leaves, so the image is
// never copied. Move-only by use; any thread, one at a time.
class TabFrameMessage {
public:
    // Fails as tab_frame_header does for the id.
    static Result<TabFrameMessage> for_tab(std::string_view tab_id);
    // The header's room, then the image so far: append the image only.
    std::string& buffer() { return m_bytes; }
    std::string_view image() const { return std::string_view(m_bytes).substr(m_header_bytes); }
    // Writes the header into its room; the bytes are then the whole
    // message. Fails as tab_frame_header does, or with "tab id does not
    // fit the frame's header" for an id of another length than the room's.
    Result<std::string> finish(const TabFrameHeader& header) &&;

private:
    std::string m_bytes;
    std::size_t m_header_bytes = 0;
};

// A whole binary message read back (the front end's side, and the tests').
struct BinaryMessage {
    BinaryKind kind = BinaryKind::CallReply;
    std::uint64_t call_id = 0;  // CallReply
    TabFrameHeader frame;       // TabFrame
    std::string_view bytes;     // what follows the header, borrowed
};
// Fails with "empty binary message", "unknown binary message kind N" or
// "truncated binary message header".
Result<BinaryMessage> read_binary_message(std::string_view message);

// ---- pages ------------------------------------------------------------------

// Whether a MIME type ("text/html; charset=utf-8") is an HTML page.
bool is_html(std::string_view mime_type);

// The script text as it goes between <script> and </script>: "</script" and
// "<!--" are escaped so the text cannot end or confuse the element.
std::string escape_inline_script(std::string_view script);

// The page with `<script>` + escaped script + `</script>` as the first
// element of its <head> (after the <head> start tag; without one, after the
// <html> start tag; without that, after a leading doctype; else first).
// Returns the escaped script text through `inserted` when asked, for hashing.
std::string inject_script(std::string_view html, std::string_view script, std::string* inserted = nullptr);

// The CSP source that allows exactly this inline script text: "'sha256-...'".
std::string script_hash_source(std::string_view inserted_script);

// A Content-Security-Policy value changed so that the injected script may run:
// the hash source is added to script-src-elem and script-src (or, with
// neither, a script-src copied from default-src is added). A directive that
// already allows every inline script ('unsafe-inline' without nonces or
// hashes) is left alone, since adding a hash would turn that allowance off.
std::string csp_allowing_script(std::string_view policy, std::string_view hash_source);

// Response headers a host's asset may not set: framing and connection headers
// are the server's, cross-origin sharing is never granted, and no name or
// value may carry CR, LF or NUL.
bool asset_header_refused(std::string_view name, std::string_view value);

// The policy of every local file served: files come from outside (favicons of
// web pages), so nothing in one may run, load or reach the page's token.
inline constexpr std::string_view local_file_policy =
    "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";

}  // namespace bc::platform::shell::bridge::wire
