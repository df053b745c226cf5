#pragma once

// The loopback bridge: an HTTP and WebSocket server on 127.0.0.1 (never
// another address) through which pages reach the shell.
//
//   GET  /w/<token>/<path>            an asset; an HTML page (the printed
//                                     address) is exchanged for the session
//                                     cookie and moves to /v/<view>/<path>
//                                     (302; see wire.hpp), other assets are
//                                     served at once
//   GET  /w/<token>/asset/<path>      a local file (the absolute path,
//                                     percent-encoded) the host admits, read
//                                     on the blocking pool, at most 4 at
//                                     once (503), served with
//                                     wire::local_file_policy and no script;
//                                     404 "not found" for anything else
//   POST /w/<token>/invoke/<command>  JSON arguments -> 200 {"ok": v} / {"err": v}
//   GET  /w/<token>/bridge            WebSocket: invokes, replies, events,
//                                     channel messages
//   .../v/<view>/...                  the same routes for the web view
//                                     labelled <view>, whose token is the
//                                     value of its session cookie; HTML pages
//                                     get the bridge script and the host's
//                                     init script as the first script in <head>
//
// The caller is always the web view of the token (BridgeHost::identity_for_token),
// never anything the request says. Before any host call but the token lookup,
// a request must pass: Host exactly "127.0.0.1:PORT" or "localhost:PORT"
// (403), a known token (404; on a /v/ path: a session cookie that holds the
// token of that web view), an Origin, when present, exactly
// "http://127.0.0.1:PORT" or "http://localhost:PORT" (403), and a clean path
// (400). A request let in by its cookie must also come from our own pages or
// the person (Sec-Fetch-Site, when sent, "same-origin" or "none"), and a
// WebSocket or invoke so let in must name its Origin (403 "forbidden origin").
// No response ever grants cross-origin access.
//
// Requests may carry secrets: the memory that held a request's bytes (the
// read buffers, a body, a message) is wiped once the request is read, and
// before it is released.
//
// A request body is framed by Content-Length or by chunked alone. Anything
// that could be read two ways is refused with 400 and the connection closed
// (Transfer-Encoding beside Content-Length, a last coding other than chunked,
// Transfer-Encoding in HTTP/1.0); other codings before chunked get 501.
//
// Threads: the bridge runs its sockets on I/O threads of its own. Host methods
// are called there (invoke too, for a WebSocket message up to
// BridgeOptions::inline_frame_bytes) and must not block for long; a command's
// reply may come from any thread. start(), stop() and the destructor belong to the owner's
// thread (never an I/O thread); the push functions and disconnect_webview may
// be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/bridge/bridge_host.hpp"
#include "platform/shell/bridge/event_message.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell::bridge {

struct BridgeOptions {
    // I/O threads (1 or 2).
    int io_threads = 2;
    // Largest request body and WebSocket message accepted (413 / close 1009).
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // WebSocket messages up to this size are parsed and handed to the host on
    // their I/O thread; larger ones, and every HTTP body, on a runtime worker,
    // so that a message of many megabytes does not hold up the other sockets.
    std::size_t inline_frame_bytes = 64 * 1024;
    // Time a connection has to send a complete request header; also the idle
    // time of a kept-alive HTTP connection.
    std::chrono::milliseconds header_timeout{10'000};
    // Time a request has to send its body once the header is in.
    std::chrono::milliseconds body_timeout{60'000};
    // Connections that have not yet sent a complete request (new, kept-alive
    // between requests, sending a body, or refused and being drained). Past
    // this many, the one waiting longest is closed for the newcomer, so idle
    // connections can never lock the pages out. At start the cap is lowered
    // to a quarter of the open-file limit (but not under 16).
    std::size_t max_pending_connections = 512;
    // Failures to accept (out of descriptors) are logged at most once per
    // interval, with their count.
    std::chrono::milliseconds accept_failure_log_interval{10'000};
    // Outgoing messages queued per WebSocket; a socket past either bound is
    // disconnected rather than let the others wait.
    std::size_t max_queued_messages = 4096;
    std::size_t max_queued_bytes = 64 * 1024 * 1024;
    // A WebSocket that shows no sign of life (not even a pong) for this long
    // is closed, at the latest half of it later; quiet sockets are pinged.
    std::chrono::milliseconds socket_idle_timeout{60'000};
};

// Raises this process's soft limit of open files to its hard limit and returns
// the soft limit then in force (the common soft limit of 1,024 is a thousand
// connections away from refusing every new one). Bridge::start calls it.
std::uint64_t raise_open_file_limit();

class Bridge {
public:
    explicit Bridge(BridgeOptions options = {});
    // Stops the bridge if it runs.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Binds 127.0.0.1 on a port of the system's choice, starts the I/O
    // threads and returns the port. `host` must outlive stop(). A bridge
    // starts once: "the bridge was already started"; binding failures are
    // "failed to listen on 127.0.0.1: ...".
    Result<std::uint16_t> start(BridgeHost& host);

    // Closes the listener and every connection and joins the I/O threads;
    // replies that arrive later are dropped. Idempotent.
    void stop();

    // 0 before start.
    std::uint16_t port() const;
    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    // "http://127.0.0.1:PORT/w/<token>/<path>": the address to print, which
    // opens the page in any browser of this machine.
    std::string page_url(std::string_view token, std::string_view path = "index.html") const;

    // What a browser that this application drives itself needs in order to
    // show a web view's page at its address without the token from the first
    // load: that address ("http://127.0.0.1:PORT/v/<view>/<path>") and the
    // session cookie that goes with it. Nothing for a label that has no such
    // address (see wire::view_segment).
    struct PageSession {
        std::string address;
        std::string cookie_name;
        std::string cookie_value;
        std::string cookie_path;
    };
    std::optional<PageSession> page_session(std::string_view label, std::string_view token,
                                            std::string_view path = "index.html") const;

    // Queue {"event": name, "payload": ...} to every live WebSocket of the web
    // view (or of all web views) that wants the event, and return how many
    // sockets it was queued to. A socket wants every event until its page
    // sends {"listen": name}; from then on only the names it listens to
    // ({"unlisten": name} takes one back; at most 512 names: "listen: at most
    // 512 event names"). The frame text is written once, only when a socket
    // wants it, and shared by all of them.
    std::size_t push_event(std::string_view webview_label, std::string_view event_name, const Json& payload);
    std::size_t push_event(std::string_view webview_label, const EventMessage& message);
    std::size_t push_event_all(std::string_view event_name, const Json& payload);
    // Whether any socket would take an event of this name now.
    bool wants_event(std::string_view event_name) const;
    // Queue {"channel": id, "data": ...} to every live WebSocket of the web view.
    std::size_t push_channel(std::string_view webview_label, std::uint64_t channel_id, const Json& data);

    // Queues one binary message (see wire::BinaryKind) to the one WebSocket
    // `connection` of the web view. False, and `done` never called, without
    // such a live socket; otherwise `done` is called exactly once, on an I/O
    // thread: true once the message is written, false when it was dropped
    // (the socket closed or the bridge stopped first). Binary messages count
    // against the socket's bounds like the others.
    bool push_binary(std::string_view webview_label, std::uint64_t connection,
                     std::shared_ptr<const std::string> message, std::function<void(bool written)> done);
    // Queues one tab frame (its header in the bridge's binary form, then the
    // JPEG image) as push_binary does. False, and `done` never called, for a
    // header wire::tab_frame_header refuses or without such a live socket.
    bool push_tab_frame(std::string_view webview_label, std::uint64_t connection, const wire::TabFrameHeader& header,
                        std::string_view image, std::function<void(bool written)> done);
    // The same for an image already written into its message (no copy).
    bool push_tab_frame(std::string_view webview_label, std::uint64_t connection, const wire::TabFrameHeader& header,
                        wire::TabFrameMessage&& frame, std::function<void(bool written)> done);
    // Whether the WebSocket `connection` of the web view is open.
    bool has_connection(std::string_view webview_label, std::uint64_t connection) const;

    // The most messages waiting to be written on one WebSocket of the web
    // view (queued or on their way to the queue); 0 without one.
    std::size_t queued_messages(std::string_view webview_label) const;
    // BridgeOptions::max_queued_messages.
    std::size_t max_queued_messages() const;

    // Closes every WebSocket of the web view (e.g. when it is destroyed and
    // its token forgotten); returns how many were closed.
    std::size_t disconnect_webview(std::string_view webview_label);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace bc::platform::shell::bridge
