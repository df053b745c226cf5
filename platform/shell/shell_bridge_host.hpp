#pragma once

// The shell's side of the loopback bridge: maps tokens to web views, runs
// invokes through the same path as in-process calls, serves the embedded
// assets and the pages' initialisation script.

#include <memory>

#include "platform/shell/app.hpp"

namespace bc::platform::shell {

namespace bridge {
class BridgeHost;
}

// Thread-safe: the bridge may call it from its I/O threads concurrently. A
// call dropped without an answer is answered with the error value
// "command {} ended without an answer".
std::shared_ptr<bridge::BridgeHost> make_bridge_host(AppHandle app);

// The front-end sink over the loopback bridge: any `bridge` with
// push_event(label, name, payload), push_channel(label, id, data) and
// disconnect_webview(label), which must outlive the sink's use. A web view
// without a live connection simply gets nothing.
template <class BridgeServer>
FrontendSink bridge_sink(BridgeServer& bridge) {
    return FrontendSink{
        [&bridge](const Webview& target, std::string_view event, const Json& payload) -> Result<void> {
            // the count of sockets reached; none is not a failure
            (void)bridge.push_event(target.label(), event, payload);
            return {};
        },
        [&bridge](const Webview& target, std::uint32_t channel, const Json& data) -> Result<void> {
            (void)bridge.push_channel(target.label(), channel, data);  // likewise a count
            return {};
        },
        // the count of sockets closed
        [&bridge](const Webview& gone) { (void)bridge.disconnect_webview(gone.label()); },
    };
}

}  // namespace bc::platform::shell
