#pragma once

// A bare server for the benchmarks' baselines, and a blocking WebSocket
// client for either side: a loopback acceptor on an
// io_context with a thread of its own. Each accepted socket (no delay set) is
// handed to `on_socket` on that thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace bc::bench {

class LoopbackServer {
public:
    using Tcp = boost::asio::ip::tcp;

    explicit LoopbackServer(std::function<void(Tcp::socket)> on_socket)
        : m_acceptor(m_io, Tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          m_on_socket(std::move(on_socket)) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    boost::asio::io_context& io() { return m_io; }

    // Stops the I/O thread and joins it; once more does nothing. Sockets made
    // on io() must go after this and before the server itself.
    void stop() {
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
            if (ec) return;
            socket.set_option(Tcp::no_delay(true));
            m_on_socket(std::move(socket));
            accept();
        });
    }

    boost::asio::io_context m_io;
    Tcp::acceptor m_acceptor;
    std::function<void(Tcp::socket)> m_on_socket;
    std::thread m_thread;
};

// A WebSocket to 127.0.0.1:port at `target`, text frames, no delay.
class LoopbackClient {
public:
    LoopbackClient(std::uint16_t port, const std::string& target) : m_ws(m_io) {
        m_ws.next_layer().connect(LoopbackServer::Tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        m_ws.next_layer().set_option(LoopbackServer::Tcp::no_delay(true));
        m_ws.handshake("127.0.0.1:" + std::to_string(port), target);
        m_ws.text(true);
    }
    void send(std::string_view message) { m_ws.write(boost::asio::buffer(message)); }
    // The next message's size.
    std::size_t receive() {
        m_buffer.consume(m_buffer.size());
        return m_ws.read(m_buffer);
    }
    std::size_t round_trip(std::string_view message) {
        send(message);
        return receive();
    }

private:
    boost::asio::io_context m_io;
    boost::beast::websocket::stream<LoopbackServer::Tcp::socket> m_ws;
    boost::beast::flat_buffer m_buffer;
};

}  // namespace bc::bench
