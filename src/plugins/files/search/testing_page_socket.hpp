#pragma once

// For tests and benchmarks: a page's WebSocket to the loopback bridge on
// plain sockets (no Beast in the programs that use it). The handshake, whole
// text frames in (the bridge never fragments), pongs out. Reads give up
// after a guard time (a lost message, not a timing assumption).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/unique_fd.hpp"

namespace bc::plugins::files::search::testing {

class SearchPageSocket {
public:
    // `receive_buffer` bytes of kernel buffer (0: the system's default); a
    // small one keeps what the page has not read in the bridge's queue.
    SearchPageSocket(std::uint16_t port, std::string_view token, int receive_buffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) {
            ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        timeval guard{};
        guard.tv_sec = 30;
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const std::string host = "127.0.0.1:" + std::to_string(port);
        send_all("GET /w/" + std::string(token) + "/bridge HTTP/1.1\r\nHost: " + host +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
        while (m_connected && m_buffer.find("\r\n\r\n") == std::string::npos) m_connected = fill();
        const auto end = m_buffer.find("\r\n\r\n");
        m_connected = m_connected && m_buffer.starts_with("HTTP/1.1 101");
        if (m_connected) m_buffer.erase(0, end + 4);
    }

    bool connected() const { return m_connected; }

    // The next text message; nullopt when the socket closed or went quiet.
    std::optional<std::string> receive() {
        while (m_connected) {
            if (auto frame = take_frame()) {
                auto [opcode, payload] = std::move(*frame);
                if (opcode == 0x1) return payload;
                if (opcode == 0x8) break;
                if (opcode == 0x9) send_frame(0xA, payload);
                continue;
            }
            if (!fill()) break;
        }
        m_connected = false;
        return std::nullopt;
    }

private:
    bool fill() {
        char chunk[65536];
        const ssize_t got = ::recv(m_fd.get(), chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    std::optional<std::pair<int, std::string>> take_frame() {
        if (m_buffer.size() < 2) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(m_buffer[i]); };
        std::size_t length = byte(1) & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            if (m_buffer.size() < 4) return std::nullopt;
            length = (std::size_t(byte(2)) << 8) | byte(3);
            header = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10) return std::nullopt;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
            header = 10;
        }
        if (m_buffer.size() < header + length) return std::nullopt;
        std::pair<int, std::string> out{byte(0) & 0x0F, m_buffer.substr(header, length)};
        m_buffer.erase(0, header + length);
        return out;
    }
    void send_frame(int opcode, const std::string& payload) {
        // Client frames are masked; a zero mask keeps the payload as is.
        std::string frame;
        frame.push_back(static_cast<char>(0x80 | opcode));
        frame.push_back(static_cast<char>(0x80 | payload.size()));
        frame.append(4, '\0');
        frame += payload;
        send_all(frame);
    }
    void send_all(const std::string& data) {
        std::size_t sent = 0;
        while (m_connected && sent < data.size()) {
            const ssize_t n = ::send(m_fd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) m_connected = false;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    util::UniqueFd m_fd;
    bool m_connected = false;
    std::string m_buffer;
};

}  // namespace bc::plugins::files::search::testing
