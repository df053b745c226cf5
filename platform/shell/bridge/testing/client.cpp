#include "platform/shell/bridge/testing/client.hpp"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace bc::platform::shell::bridge::testing {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

void guard_socket(tcp::socket& socket, std::chrono::seconds guard) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(guard.count());
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string host_header(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

tcp::endpoint loopback(std::uint16_t port) { return {boost::asio::ip::address_v4::loopback(), port}; }

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return {};
}

std::size_t Reply::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& field : headers) n += same_name(field.first, name) ? 1 : 0;
    return n;
}

namespace {

Reply request_target(std::uint16_t port, std::string_view method, std::string target, std::string body,
                     std::string_view cookie) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(port));
    guard_socket(socket, std::chrono::seconds(30));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(std::move(target));
    req.version(11);
    req.set(http::field::host, host_header(port));
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) reply.headers.emplace_back(field.name_string(), field.value());
    reply.body = std::move(res.body());
    return reply;
}

}  // namespace

Reply request_webview(std::uint16_t port, std::string_view token, std::string_view method, std::string_view rest,
                      std::string body) {
    Reply reply =
        request_target(port, method, "/w/" + std::string(token) + "/" + std::string(rest), std::move(body), {});
    // A page's printed address moves to one without the token, with the
    // session cookie: followed once, as a browser does.
    const std::string_view location = reply.header("Location");
    const std::string_view set_cookie = reply.header("Set-Cookie");
    if (reply.status == 302 && location.starts_with("/v/") && !set_cookie.empty()) {
        const std::string cookie(set_cookie.substr(0, set_cookie.find(';')));
        return request_target(port, "GET", std::string(location), {}, cookie);
    }
    return reply;
}

Reply post_invoke(std::uint16_t port, std::string_view token, std::string_view command, std::string body) {
    return request_webview(port, token, "POST", "invoke/" + std::string(command), std::move(body));
}

struct BridgeSocket::Impl {
    explicit Impl(std::chrono::seconds guard_time) : ws(io), guard(guard_time) {}

    boost::system::error_code open(std::uint16_t port, std::string_view token, std::string& step) {
        boost::system::error_code ec;
        step = "connect";
        ws.next_layer().connect(loopback(port), ec);
        if (ec) return ec;
        guard_socket(ws.next_layer(), guard);
        ws.read_message_max(64 * 1024 * 1024);
        step = "handshake";
        ws.handshake(host_header(port), "/w/" + std::string(token) + "/bridge", ec);
        if (ec) return ec;
        ws.text(true);
        return {};
    }

    // The next message, or "" with `error` set; asio's blocking read would
    // wait on past the socket's receive time-out, so the read runs for at
    // most the guard.
    std::string read(boost::system::error_code& error, bool& timed_out) {
        boost::beast::flat_buffer buffer;
        bool done = false;
        ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
            error = e;
            done = true;
        });
        io.restart();
        io.run_for(guard);
        timed_out = !done;
        if (!done) {
            ws.next_layer().cancel();
            io.restart();
            io.run();
            return {};
        }
        if (error) return {};
        return boost::beast::buffers_to_string(buffer.data());
    }

    std::string timeout_text() const { return "no bridge message within " + std::to_string(guard.count()) + " s"; }

    boost::asio::io_context io;
    boost::beast::websocket::stream<tcp::socket> ws;
    std::chrono::seconds guard;
};

BridgeSocket::BridgeSocket(std::uint16_t port, std::string_view token)
    : m_impl(std::make_unique<Impl>(std::chrono::seconds(30))) {
    std::string step;
    if (const auto ec = m_impl->open(port, token, step)) throw boost::system::system_error(ec);
}

BridgeSocket::BridgeSocket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
BridgeSocket::BridgeSocket(BridgeSocket&&) noexcept = default;
BridgeSocket& BridgeSocket::operator=(BridgeSocket&&) noexcept = default;
BridgeSocket::~BridgeSocket() = default;

std::expected<BridgeSocket, std::string> BridgeSocket::open(std::uint16_t port, std::string_view token,
                                                            std::chrono::seconds guard) {
    auto impl = std::make_unique<Impl>(guard);
    std::string step;
    if (const auto ec = impl->open(port, token, step)) return std::unexpected(step + ": " + ec.message());
    return BridgeSocket(std::move(impl));
}

void BridgeSocket::send(std::string_view text) { m_impl->ws.write(boost::asio::buffer(text)); }

std::string BridgeSocket::receive() {
    boost::system::error_code error;
    bool timed_out = false;
    std::string message = m_impl->read(error, timed_out);
    if (timed_out) throw std::runtime_error(m_impl->timeout_text());
    if (error) throw boost::system::system_error(error);
    return message;
}

std::expected<void, std::string> BridgeSocket::try_send(std::string_view text) {
    boost::system::error_code ec;
    m_impl->ws.write(boost::asio::buffer(text), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<std::string, std::string> BridgeSocket::try_receive() {
    boost::system::error_code error;
    bool timed_out = false;
    std::string message = m_impl->read(error, timed_out);
    if (timed_out) return std::unexpected(m_impl->timeout_text());
    if (error) return std::unexpected(error.message());
    return message;
}

bool BridgeSocket::got_binary() const { return m_impl->ws.got_binary(); }

}  // namespace bc::platform::shell::bridge::testing
