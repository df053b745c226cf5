#pragma once

// A test's side of the loopback bridge: one HTTP request on a connection of
// its own, and a WebSocket to a web view's bridge. Reads give up after a
// guard time (a lost answer, not a timing assumption). Tests only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bc::platform::shell::bridge::testing {

// What the bridge answered to one request.
struct Reply {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

    // The first header of that name (in any case), or "" when there is none.
    std::string_view header(std::string_view name) const;
    // How many headers of that name came.
    std::size_t count(std::string_view name) const;
};

// One request to /w/<token>/<rest> (as written: encode it first) on a
// connection of its own; `method` as sent ("GET", "POST"). A page's exchange
// (302 to "/v/..." with the session cookie) is followed once, as a browser
// does, and the page's reply is given. Throws what the connection or the read
// throws.
Reply request_webview(std::uint16_t port, std::string_view token, std::string_view method, std::string_view rest,
                      std::string body = {});

// POST /w/<token>/invoke/<command> with `body`.
Reply post_invoke(std::uint16_t port, std::string_view token, std::string_view command, std::string body);

// A page's WebSocket: text frames out, whole messages in.
class BridgeSocket {
public:
    // Connects and shakes hands; throws when either fails.
    BridgeSocket(std::uint16_t port, std::string_view token);
    // As above, but a failure is "connect: <why>" or "handshake: <why>", and
    // reads give up after `guard`.
    static std::expected<BridgeSocket, std::string> open(std::uint16_t port, std::string_view token,
                                                         std::chrono::seconds guard);
    BridgeSocket(BridgeSocket&&) noexcept;
    BridgeSocket& operator=(BridgeSocket&&) noexcept;
    ~BridgeSocket();

    // Sends one text frame; throws when the write fails.
    void send(std::string_view text);
    // The next message; a test that waits for one that never comes fails
    // after the guard (30 s) instead of hanging: throws then, or when the
    // read fails.
    std::string receive();
    std::string call(std::string_view frame) {
        send(frame);
        return receive();
    }
    // As send() and receive(), with a failure as its reason.
    std::expected<void, std::string> try_send(std::string_view text);
    std::expected<std::string, std::string> try_receive();
    // Whether the message receive() gave last was binary.
    bool got_binary() const;

private:
    struct Impl;
    explicit BridgeSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace bc::platform::shell::bridge::testing
