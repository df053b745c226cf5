#pragma once

// "http": HTTP requests that the shell makes for a page, each URL tested
// against the call's "url" scope. A request and its body are resources of the
// calling web view (ResourceTable): another web view's id is "resource id {}
// is invalid", and a closed window ends its requests.
//
// Commands (arguments -> answer):
//   fetch {method, url, headers: [[name, value], ...], data: base64 | null,
//          timeout_ms?: number}                     -> request id
//       The only command that reads scopes. http and https URLs are tested
//       (deny values first, then allow; no scope at all refuses) and fail
//       with "url not allowed on the configured scope: {url}"; a "data:" URL
//       is decoded without a test; any other scheme fails with "scheme {}
//       not supported". timeout_ms bounds the whole exchange, body included;
//       without it, a peer silent for 120 s ends the request.
//   fetch_send {rid}  -> {status, statusText, headers: [[name, value], ...],
//                         url (the final URL), rid (the body's id)}
//       Follows redirects itself, at most 10, each hop tested against the
//       scope of its fetch before it is contacted. The request id ends here.
//   fetch_read_body {rid} -> {"data": base64 of at most 256 KiB} | {"done": true}
//       The body id ends with "done" or a failure.
//   fetch_cancel {rid}, fetch_cancel_body {rid} -> null
//
// Bounds: URLs of 64 KiB (data: URLs 16 MiB), 128 request headers in 64 KiB,
// request bodies of 16 MiB, 128 calls of one web view at once on the
// blocking pool (beyond that its calls fail with "too many http calls waiting
// at once: at most 128"; other web views go on).
// Work runs on the blocking pool, never on the caller's thread; a body that
// is not read holds its transfer back (bounded buffering).

#include <memory>

#include "net/http/client.hpp"
#include "platform/shell/plugin.hpp"

namespace bc::platform::shell {

struct HttpPluginOptions {
    // The client's options; tests pass their authority and connect-to maps.
    net::http::ClientOptions client{.buffer_bytes = 128 * 1024};
};

// The client is made in setup(); a bad option fails the application's build.
std::unique_ptr<Plugin> http_plugin(HttpPluginOptions options = {});

}  // namespace bc::platform::shell
