#pragma once

// A test's side of the loopback bridge: one HTTP invoke on a connection of
// its own, and a WebSocket to a web view's bridge. Reads give up after a
// guard time (a lost answer, not a timing assumption). Tests only.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bc::platform::shell::bridge::testing {

inline void guard_socket(boost::asio::ip::tcp::socket& socket) {
    timeval tv{};
    tv.tv_sec = 30;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline std::string host_header(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One request to /w/<token>/<rest> (as written: encode it first) on a
// connection of its own.
inline boost::beast::http::response<boost::beast::http::string_body> request_webview(
    std::uint16_t port, std::string_view token, boost::beast::http::verb verb, std::string_view rest,
    std::string body = {}) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    guard_socket(socket);
    http::request<http::string_body> req{verb, "/w/" + std::string(token) + "/" + std::string(rest), 11};
    req.set(http::field::host, host_header(port));
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
}

// POST /w/<token>/invoke/<command> with `body`.
inline boost::beast::http::response<boost::beast::http::string_body> post_invoke(std::uint16_t port,
                                                                               std::string_view token,
                                                                               std::string_view command,
                                                                               std::string body) {
    return request_webview(port, token, boost::beast::http::verb::post, "invoke/" + std::string(command),
                           std::move(body));
}

// A page's WebSocket: text frames out, whole messages in.
class BridgeSocket {
public:
    BridgeSocket(std::uint16_t port, std::string_view token) : m_ws(m_io) {
        m_ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
        guard_socket(m_ws.next_layer());
        m_ws.read_message_max(64 * 1024 * 1024);
        m_ws.handshake(host_header(port), "/w/" + std::string(token) + "/bridge");
        m_ws.text(true);
    }
    void send(std::string_view text) { m_ws.write(boost::asio::buffer(text)); }
    // The next message; a test that waits for one that never comes fails
    // after 30 s instead of hanging (asio's blocking read would wait on
    // past the socket's receive time-out).
    std::string receive() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        bool done = false;
        m_ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
            error = e;
            done = true;
        });
        m_io.restart();
        m_io.run_for(std::chrono::seconds(30));
        if (!done) {
            m_ws.next_layer().cancel();
            m_io.restart();
            m_io.run();
            throw std::runtime_error("no bridge message within 30 s");
        }
        if (error) throw boost::system::system_error(error);
        return boost::beast::buffers_to_string(buffer.data());
    }
    std::string call(std::string_view frame) {
        send(frame);
        return receive();
    }
    // Whether the message receive() gave last was binary.
    bool got_binary() const { return m_ws.got_binary(); }

private:
    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> m_ws;
};

}  // namespace bc::platform::shell::bridge::testing
