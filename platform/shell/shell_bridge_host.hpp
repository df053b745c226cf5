#pragma once

// The shell's side of the loopback bridge: maps tokens to web views, runs
// invokes through the same path as in-process calls, serves the embedded
// assets (HTML pages with the context's content security policy, see
// AppHandle::page_policy), the pages' initialisation script, and local files
// in the asset scope.

#include <cstdint>
#include <memory>

#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge_host.hpp"

namespace bc::platform::shell {

namespace bridge {
class BridgeHost;
}

// The asset protocol's reads: files up to this size are served whole.
inline constexpr std::uint64_t max_local_file_bytes = 64ull * 1024 * 1024;

// A local file for the asset route: the path is absolute and has no "." or
// ".." segment, its canonical form lies in `scope`, and it is a regular file
// of at most max_local_file_bytes, opened without following a link swapped
// in after the test. MIME type by the canonical name's extension. Fails with
// "forbidden path: <path>", "<path> is not a regular file", "<path> is
// larger than 67108864 bytes", or the open's failure.
Result<bridge::Asset> read_local_file(const AssetScope& scope, std::string_view path);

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
    FrontendSink sink{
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
        {},
    };
    if constexpr (requires(const bridge::EventMessage& m) { bridge.push_event(std::string_view{}, m); }) {
        sink.event_message = [&bridge](const Webview& target, const bridge::EventMessage& message) -> Result<void> {
            (void)bridge.push_event(target.label(), message);  // likewise a count
            return {};
        };
        sink.wants = [&bridge](std::string_view event) { return bridge.wants_event(event); };
    }
    if constexpr (requires { bridge.has_connection(std::string_view{}, std::uint64_t{}); }) {
        sink.binary = [&bridge](const Webview& target, std::uint64_t connection,
                                std::shared_ptr<const std::string> message, std::function<void(bool)> done) {
            return bridge.push_binary(target.label(), connection, std::move(message), std::move(done));
        };
        sink.tab_frame = [&bridge](const Webview& target, std::uint64_t connection,
                                   const bridge::wire::TabFrameHeader& header, bridge::wire::TabFrameMessage&& frame,
                                   std::function<void(bool)> done) {
            return bridge.push_tab_frame(target.label(), connection, header, std::move(frame), std::move(done));
        };
        sink.connection_open = [&bridge](const Webview& target, std::uint64_t connection) {
            return bridge.has_connection(target.label(), connection);
        };
    }
    if constexpr (requires { bridge.queued_messages(std::string_view{}); }) {
        sink.queue = [&bridge](const Webview& target) {
            return OutgoingQueue{bridge.queued_messages(target.label()), bridge.max_queued_messages()};
        };
    }
    return sink;
}

}  // namespace bc::platform::shell
