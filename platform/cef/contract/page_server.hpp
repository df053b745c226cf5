#pragma once

// For the browser-engine tests: an HTTP/1.1 server on 127.0.0.1 (a random
// port, never another address) with the pages those tests load into a real
// engine or the model. Every response carries "Cache-Control: no-store" and
// "X-Content-Type-Options: nosniff"; HTML is UTF-8. Query values are
// percent-decoded ("+" is a space); the first of a repeated name counts. A
// value out of range or malformed is answered 400 with a one-line text.
//
// Pages report what their scripts saw to the hit recorder, with
// navigator.sendBeacon, or fetch and then an image when that is refused; the
// test reads the hits. So a test can observe a script that gives no answer
// of its own. Hits come in arrival order, which between two beacons of one
// page is not their sending order.
//
// Routes (GET unless said; anything else is 404, another method 405):
//   /page?title=T&bytes=N&delay_ms=D&hit=H
//       A plain page titled T ("page"). N pads the body to exactly N bytes
//       (at most 16 MiB; a smaller N gives the bare page). D delays the whole
//       response (at most 10000 ms). With H, the page's first script reports
//       hit H: {"href": location.href, "mark": String(window.bcMark) or null},
//       so a script the engine injects before the page's own can be seen.
//   /solid?rgb=RRGGBB
//       A page ("solid") of one colour over the whole viewport (six
//       hexadecimal digits; "000000").
//   /tall?title=T
//       A page 5,000 px high ("tall"); it reports hit "viewport"
//       {"width","height","scroll_height"} at load, at each resize, and from
//       bcViewport().
//   /never?title=T&hit=H
//       Sends its head and the start of a page ("never", hit H from a script
//       in that start), then holds the connection until the client closes it
//       or the server stops. No Content-Length: the body ends at the close.
//   /attachment?bytes=N&filename=F&hold_after=K
//       N bytes (at most 64 MiB) of attachment_byte(i), as
//       application/octet-stream with Content-Length N and
//       "Content-Disposition: attachment; filename="F"" (F of [A-Za-z0-9._-],
//       not starting with ".", at most 100 bytes; "download.bin"). Written
//       in chunks of 65520 bytes. With K < N, after K bytes the response is
//       held like /never's (for cancelling a download in flight).
//   /download?size=N&seed=S&rate=R&cut=K&short=K&hang=K|head&norange=1&chunked=1&status=C&cd=D&name=F
//       N bytes (at most 1 GiB; 0) of download_bytes(S, ...) (S 0 by default)
//       as application/octet-stream with Content-Length, the strong ETag
//       download_etag(S, N) and "Accept-Ranges: bytes". One "Range" of
//       "bytes=A-B", "bytes=A-" or "bytes=-L" is answered 206 with its
//       Content-Range, unless an If-Range differs from the ETag (then 200
//       whole); a range that starts past the end 416; other Range texts
//       the whole body. norange=1 ignores Range and sends neither
//       Accept-Ranges nor the ETag (nothing to resume by).
//       chunked=1 sends the body chunked, without Content-Length. R limits
//       the body to R bytes per second (0, or 1024 up). cut=K closes the
//       connection after K body bytes, on the first request for this exact
//       target only (a retry or a resumption gets the whole answer);
//       short=K closes every response at byte K of the body, ranges too.
//       hang=K holds the connection after K body bytes, hang=head before
//       the head (like /never's). status=C (200-599) answers C with a short
//       text. cd=D is sent as the raw Content-Disposition (at most 4096
//       bytes, no CR, LF or NUL); else name=F (as /attachment's filename)
//       as "attachment; filename="F""; else none. Each request records hit
//       "download": {"target", "range", "if_range"} (null when absent).
//   /redirect?to=P   and   /redirect?loop=1
//       302 with Location P; P must be a local path ("/...", not "//...").
//       loop=1 redirects to the request's own target, for ever.
//   /status?code=C&text=X
//       Status C (100-599, not 101) with an HTML page titled "status C" and X
//       as its text. 1xx is sent as an interim response followed by a final
//       200; 204, 205 and 304 carry no body.
//   /beforeunload?title=T
//       Registers a beforeunload handler that reports hit "beforeunload",
//       calls preventDefault and sets returnValue, and a pagehide handler
//       that reports hit "pagehide". Chromium shows the dialog only on a page
//       the user has interacted with (sticky activation).
//   /open?url=P&when=load|call&features=F&count=N
//       bcOpen() calls window.open(P) (P a local path; with F, window.open(P,
//       "_blank", F), F such as "width=300,height=200"), N times (1 to 200,
//       default 1), and reports hit "open"
//       "opened" or "blocked" (window.open gave null). when=load (the
//       default) calls it at load; a button that covers the page calls it on
//       a click either way.
//   /frame?src=P&title=T
//       A page ("frame") with a same-origin iframe id "child" of P
//       ("/page?title=child"); at the iframe's load it reports hit
//       "frame-loaded" with the child's document.title.
//   /login?action=P&hidden=1&frame=U&title=T
//       A page ("login") with a sign-in form id "form" (GET to P, a local
//       path or a page of 127.0.0.1; "/page?title=signed-in"): a text field
//       "user", a password field "pass" (each 200 x 24 px; hidden=1 hides
//       both) and a submit button "go". With U (a page of 127.0.0.1) an
//       iframe id "child" of U follows. submit=1 fills "auto" / "auto-pw"
//       at load and submits (the page stays; hit "login-submitted").
//   /cookies/set?value=V
//       Sets "persistent=V; Max-Age=31536000; Path=/; SameSite=Lax" and
//       "session=V; Path=/; SameSite=Lax" (V a cookie value of at most
//       256 bytes, "1"); the page ("cookies set") reports hit "cookies-set"
//       with document.cookie.
//   /cookies/read?format=json
//       The Cookie header received, as {"cookie": text or null}: the page's
//       title, its <pre id="result">, and hit "cookies"; with format=json the
//       JSON alone as application/json.
//   /storage/set?key=K&value=V  and  /storage/read?key=K
//       localStorage.setItem(K, V) (K "bc", V "1") or getItem(K). The result
//       is the page's title and hit "storage-set" / "storage": "stored", or
//       JSON.stringify of the value read (a JSON string, or null), or
//       "error:<name>" when storage throws.
//   /permissions?names=A,B,...
//       navigator.permissions.query for each name (at most 32, of [a-z-];
//       "geolocation,notifications,camera,microphone,clipboard-read"), as
//       {"<name>": "granted"|"denied"|"prompt"|"error:<name>"} in the given
//       order: the title and hit "permissions", at load and from bcProbe().
//   /media
//       An <audio id="audio">, a <video id="video"> and an AudioContext made
//       at load. bcMedia() reports {"audio_muted","video_muted","context"}
//       (the context's state, or "none") as the title and hit "media"; it
//       runs at load too.
//   /keys
//       A page ("keys") with a focused field; every keydown and keyup the
//       document gets is added to a list ("keydown w ctrl shift"), reported
//       whole as hit "keys" (a JSON array) after each one.
//   /audio/page?ms=N
//       A page ("audio") with a muted <audio id="audio"> of /audio/tone.wav
//       of N ms (50-10000; 1000). bcPlay() and bcPause() play and pause it,
//       bcTone() starts an oscillator in a new AudioContext (its state after
//       a resume), bcToneOff() closes that context.
//   /audio/tone.wav?ms=N   a 440 Hz sine, 8 kHz 8-bit mono PCM, N ms long
//   /bridge?fn=F&bytes=N&frames=main|child|both&when=load|call
//       Calls window[F](message) from the main frame and/or from a
//       same-origin iframe id "child" (/bridge/child with the same F and N).
//       F is a JavaScript identifier (required). The message is "main:" or
//       "child:" padded with "x" to N bytes (at most 32 MiB; 16). Each frame
//       reports hit "bridge-main" / "bridge-child": "sent", "missing" (no
//       such function) or "error:<name>". when=load (the default) sends at
//       each frame's load; bcBridge() in the main frame sends from the frames
//       asked for, now.
//   favicons (a test serves them from a second server, so cross-origin):
//   /favicon/png?size=N    a square opaque blue PNG of N px (1-4096; 16)
//   /favicon/ico?sizes=A,B an ICO of PNG entries of those sizes (1-256, at
//                          most 16; "16,32,256")
//   /favicon/bomb          a 16 px PNG whose header claims 65,535 x 65,535
//   /favicon/svg           an SVG of 16 px; /favicon/html HTML as image/x-icon
//   /favicon/huge?bytes=N  N bytes (at most 64 MiB; 50,000,000) as image/png
//   /favicon/slow          the head of an image/png, then held like /never
//   /favicon/page?icons=A,B&count=N&links=L&then=U&after_ms=T&title=X
//                          a page ("icons") whose script adds <link rel=icon>
//                          for A, B, ... and N more (L + size + "&n=" + i, at
//                          most 10,000; L "/favicon/png?size="); with U,
//                          after T ms (at most
//                          10,000) they are replaced by U and the title
//                          becomes "changed"
//   GET /messenger/fixture/NAME
//       The file NAME (letters, digits, "_", "-", ".") of the folder given to
//       serve_messenger_fixture, at most 8 MiB; 404 otherwise.
//   GET /messenger/sender?fn=F&mode=M&bytes=N&depth=D&count=C&event=E
//       Posts page messages at load: M=sized (one "telegram" envelope of N
//       bytes through F), deep (a payload D arrays deep), flood (C sends of
//       a small event through the page bridge), burst (C envelopes of N
//       bytes), event (the JSON E through the page bridge, C times), idle;
//       then hit "messenger" with "M <milliseconds>". frame=U embeds the
//       page U of 127.0.0.1 (another port is another origin).
//   /popups/chain?depth=N&features=F&when=load|call
//       A page ("chain N") that reports hit "chain" with N. For N > 0
//       (at most 8, default 1) it is an /open page whose bcOpen() opens
//       /popups/chain with N - 1 and F ("width=300,height=200") as a pop-up;
//       each further link opens its own at load: a pop-up of a pop-up.
//   /popups/self-close?title=T
//       A page ("self-close") whose first script reports hit "self-close"
//       with its title and calls window.close().
//   /notifications/worker.js
//       A service worker (scope /notifications/) that shows, for each
//       message {title, options} posted to it, that notification through
//       its registration, and answers the message's source "shown" or
//       "error:<message>".
//   /tls/page?title=T
//       The plain page ("tls"), for the TLS port (below); the plain port
//       serves it too.
//   /resources/page
//       A page ("resources") with a paragraph of text that asks for one of
//       each: /resources/style (a style sheet), /resources/script,
//       /resources/icon (a <link rel=icon>), /resources/prefetch (a <link
//       rel=prefetch>), /resources/font (an @font-face the text uses),
//       /resources/pixel (a 1 px image), /resources/video (an autoplaying
//       <video>), /resources/beacon (navigator.sendBeacon, POST) and
//       /resources/data (fetch, a page's own data). Each
//       answers a small body of its type (the font and the video are not
//       usable ones); requests() shows which were asked for.
//   GET or POST /hit?name=N&value=V
//       Records hit N (1-256 bytes) with V, or else the POST body; 204. When
//       the recorder holds max_hits hits or 64 MiB, 503.
//   /filechooser/input?accept=A&multiple=1&directory=1&icons=A,B&fresh_icons=N
//       One file input (with accept A of at most 4096 bytes, multiple,
//       webkitdirectory as given)
//       covering the page's top left; its change reports hit "filechooser"
//       {"count", "names"}; bcClickMany(n) clicks it n times. The icons
//       (at most 4096 bytes) are the page's icon links, in order, after N
//       (at most 16) links to new URLs at each load that answer 404.
//
// Bounds: a request header over max_header_bytes, or a malformed request,
// gets 400 and a body over max_body_bytes 413, and the connection is closed
// after it. Past max_connections open at once, a newcomer gets 503 and is
// closed. A connection idle for idle_timeout before a request is complete is
// closed, and a response the client does not read for 60 s is abandoned.
//
// TLS: given an identity (PageServerLimits::tls), a second port on
// 127.0.0.1 serves every route over TLS 1.2 or 1.3 with that certificate,
// each response closing its connection. A handshake the client gives up (an
// engine that does not trust the certificate) is counted.
//
// Threads: the server runs on one thread of its own. Every member function may
// be called from any thread but the server's own; stop() and the destructor
// wait for that thread, and neither waits for held or delayed responses.

#include <chrono>
#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cef/contract/download_body.hpp"
#include "util/failure.hpp"

namespace bc::platform::cef::contract {

// A certificate chain and its private key, PEM.
struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};

struct PageServerLimits {
    std::size_t max_connections = 64;
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
    std::chrono::milliseconds idle_timeout{10'000};
    std::size_t max_hits = 10'000;
    // The requests kept for requests(): the most recent ones.
    std::size_t max_recorded_requests = 1'000;
    // TLS port: listened on only with an identity.
    std::optional<TlsIdentity> tls{};
};

struct Hit {
    std::string name;
    std::string value;
    friend bool operator==(const Hit&, const Hit&) = default;
};

using HeaderPair = std::pair<std::string, std::string>;

// A request as it arrived (complete and well-formed), for tests that check
// what the engine sent (a user agent, a cookie).
struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<HeaderPair> headers;
    // The first value of a header, by case-insensitive name.
    std::optional<std::string> header(std::string_view name) const;
};

// Names and values, percent-encoded into a query by local_path().
// page source:
//   /source/big?chars=N[&fill=x|euro][&pair_at=K]
//       A document of exactly N characters (UTF-16 units, 64 to 48 Mi) from
//       "<html>" to "</html>" as Chromium serialises it, its body one comment
//       of 'x' (or U+20AC), with U+1F600 (a surrogate pair) at unit K of the
//       comment when K is given.
//   /source/override
//       A page whose scripts override outerHTML, innerHTML, childNodes,
//       documentElement, XMLSerializer, String.prototype.slice and array
//       iteration in its own world; its document holds <p id="real">real</p>.

using Query = std::vector<std::pair<std::string, std::string>>;

// `path` as given, then the query ("?" or "&" as `path` needs), each name and
// value percent-encoded: local_path("/page", {{"title", "a b"}}) is
// "/page?title=a%20b".
std::string local_path(std::string_view path, const Query& query = {});

// Byte `offset` of every attachment.
constexpr char attachment_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

class PageServer {
public:
    // Listens on 127.0.0.1, port 0, and starts the server's thread. Fails
    // with "failed to listen on 127.0.0.1: {why}" or when the thread cannot
    // start.
    static Result<std::unique_ptr<PageServer>> start(PageServerLimits limits = {});
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();

    // Closes every connection, held ones included, and joins the thread.
    // Waiting callers return. Idempotent.
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT".
    std::string origin() const;
    // origin() + local_path(path, query).
    std::string url(std::string_view path, const Query& query = {}) const;

    // The hits recorded since the start or the last clear_hits(), in
    // arrival order.
    std::vector<Hit> hits() const;
    // The first recorded hit named `name`, waiting for it at most `timeout`
    // (at most 60 s); nothing when the time passes or the server stops. A
    // hit recorded before the call counts: clear_hits() first to wait for a
    // new one.
    std::optional<Hit> wait_for_hit(std::string_view name, std::chrono::milliseconds timeout) const;
    // The hits named `name` once there are at least `count` of them, waiting
    // as wait_for_hit does; those there are when the wait ends otherwise.
    std::vector<Hit> wait_for_hits(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_hits();

    // The most recent requests, oldest first.
    std::vector<SeenRequest> requests() const;
    // Connections open now (held ones included).
    std::size_t open_connections() const;

    // messenger pages: the files of `folder` under /messenger/fixture/.
    void serve_messenger_fixture(std::filesystem::path folder);
    // TLS port (0 without an identity).
    std::uint16_t tls_port() const;
    // "https://127.0.0.1:TLS_PORT".
    std::string tls_origin() const;
    // tls_origin() + local_path(path, query).
    std::string tls_url(std::string_view path, const Query& query = {}) const;
    // TLS handshakes that failed so far (most often refused by the client).
    std::size_t failed_handshakes() const;

    struct Impl;

private:
    explicit PageServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace bc::platform::cef::contract
