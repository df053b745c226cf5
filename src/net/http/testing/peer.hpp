#pragma once

// For tests: an HTTP/1.1 server on 127.0.0.1 (a random port), plain or over
// TLS with a certificate from a certificate authority made for the run. Each
// connection is served on a thread of its own; the handler runs there.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bc::net::http::testing {

using PeerHeader = std::pair<std::string, std::string>;

// A certificate authority and a server certificate for 127.0.0.1 and
// "localhost", made with fresh keys on each call.
struct TestAuthority {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};
TestAuthority make_test_authority();

struct PeerRequest {
    std::string method;
    std::string target;
    std::vector<PeerHeader> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

// The handler's side of one exchange.
class PeerResponse {
public:
    explicit PeerResponse(std::function<bool(std::string_view)> write) : m_write(std::move(write)) {}
    // A whole response with Content-Length.
    bool send(int status, std::vector<PeerHeader> headers, std::string_view body);
    // The status line and headers as given (the handler frames the body).
    bool send_head(int status, const std::vector<PeerHeader>& headers);
    // Raw bytes; false once the client has gone.
    bool write(std::string_view bytes) { return m_write(bytes); }
    // Ends the connection after this exchange.
    void close() { m_close = true; }
    bool closing() const { return m_close; }

private:
    std::function<bool(std::string_view)> m_write;
    bool m_close = false;
};

using PeerHandler = std::function<void(const PeerRequest&, PeerResponse&)>;

class Peer {
public:
    // Null `tls` serves plain HTTP.
    static std::unique_ptr<Peer> start(PeerHandler handler, const TestAuthority* tls = nullptr);
    ~Peer();

    unsigned port() const { return m_port; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string origin() const;
    // The requests seen so far (method and target).
    std::vector<std::string> seen() const;
    // Connections currently open.
    std::size_t open_connections() const;

    struct Impl;

private:
    explicit Peer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    unsigned m_port = 0;
};

}  // namespace bc::net::http::testing
