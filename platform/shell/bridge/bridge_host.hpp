#pragma once

// The contract between the loopback bridge (HTTP + WebSocket on 127.0.0.1) and
// the application shell. The bridge knows nothing of windows or commands: it
// maps a request's token to a web view through the host, hands invokes to the
// host, serves assets the host finds, and pushes what the host sends to the
// connections of one web view.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_text.hpp"

namespace bc::platform::shell::bridge {

// Who is calling: derived from the token of the request, never from the request.
struct WebviewIdentity {
    std::string window_label;
    std::string webview_label;
    // The WebSocket that carried the call (unique for the bridge's life,
    // from 1); 0 for an HTTP request.
    std::uint64_t connection = 0;
};

// A command's answer: exactly one of a value or an error value, either as a
// tree or as ready JSON text that is sent as it is.
struct InvokeReply {
    InvokeReply() = default;
    InvokeReply(bool reply_ok, Json reply_value) : ok(reply_ok), value(std::move(reply_value)) {}
    InvokeReply(bool reply_ok, JsonText reply_text) : ok(reply_ok), text(std::move(reply_text)) {}

    // A successful reply of raw bytes.
    static InvokeReply of_bytes(std::string reply_bytes) {
        InvokeReply reply(true, Json(nullptr));
        reply.bytes = std::move(reply_bytes);
        return reply;
    }

    bool ok = true;
    Json value;  // the result when ok, else the error value; null when `text` or `bytes` is set
    std::optional<JsonText> text;
    // Sent as they are: an octet-stream body, or a binary WebSocket message
    // of the call-reply kind.
    std::optional<std::string> bytes;
};

struct Asset {
    std::string mime_type;
    std::string bytes;  // decompressed content
    // Extra response headers (e.g. a content security policy).
    std::vector<std::pair<std::string, std::string>> headers;
};

// Implemented by the shell. Methods may be called from the bridge's I/O
// threads concurrently.
class BridgeHost {
public:
    virtual ~BridgeHost() = default;

    // The web view that owns this token, if any.
    virtual std::optional<WebviewIdentity> identity_for_token(std::string_view token) = 0;

    // Runs a command for the caller; `reply` is called exactly once, on any
    // thread, possibly before invoke returns. Called on an I/O thread for a
    // small WebSocket message: work that may wait belongs on another thread.
    virtual void invoke(const WebviewIdentity& caller, std::string command, Json args,
                        std::function<void(InvokeReply)> reply) = 0;

    // An embedded asset by its path below the web view's root ("index.html",
    // "assets/app.js"), or nothing.
    virtual std::optional<Asset> asset(const WebviewIdentity& caller, std::string_view path) = 0;

    // A file of the local disk for the asset protocol, by the absolute path
    // the page named (decoded, not yet judged), or nothing: for a refused
    // path exactly as for a missing one. Called on a blocking-pool thread,
    // never an I/O thread. The bridge serves it as it is, with its own
    // policy (wire::local_file_policy) and no script injected.
    virtual std::optional<Asset> local_file(const WebviewIdentity& caller, std::string_view path) {
        (void)caller;
        (void)path;
        return std::nullopt;
    }

    // Called once by Bridge::start before the first request is read, with
    // the bridge's origin ("http://127.0.0.1:PORT"), which the pages' own
    // policy names.
    virtual void on_serving(std::string_view origin) { (void)origin; }

    // A script every page of the caller runs before its own scripts (the
    // bridge script and plugin initialisation scripts), injected by the
    // bridge into HTML pages it serves.
    virtual std::string init_script(const WebviewIdentity& caller) = 0;
};

}  // namespace bc::platform::shell::bridge
