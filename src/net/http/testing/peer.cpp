/*
 * Runs a small blocking HTTP/1.1 server for tests and makes the certificates it needs for TLS. One
 * thread accepts connections and hands each to a worker thread, which parses requests, records
 * them, and calls the handler with a response object that writes straight to the stream. The mutex
 * guards the request log, the descriptors and the worker list, while the stop flag and the open
 * count are atomic. Shutdown depends on order: set the flag, wake and join the accept thread, shut
 * the sockets down, then join the workers.
 */
#include "net/http/testing/peer.hpp"

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace bc::net::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Compares header names without regard to case. The cast to unsigned char matters because tolower
// is undefined for negative char values.
bool peer_ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void must(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    must(key != nullptr, "key generation");
    return key;
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    must(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, otherwise a server certificate signed with
// issuer_key. The caller owns the result.
X509* new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // For a self-signed certificate the issuer is its own subject, so the name must be filled in
    // before this line.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    if (issuer == nullptr) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Needs the public key set above. The server certificate's "keyid" is later read from this
        // extension.
        add_extension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields and extensions set before it.
    must(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so it is copied out before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so it loads without a password
    // callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

std::string reason_of(int status) {
    static const std::map<int, std::string_view> reasons = {{200, "OK"},
                                                            {204, "No Content"},
                                                            {301, "Moved Permanently"},
                                                            {302, "Found"},
                                                            {303, "See Other"},
                                                            {307, "Temporary Redirect"},
                                                            {308, "Permanent Redirect"},
                                                            {404, "Not Found"},
                                                            {500, "Internal Server Error"}};
    const auto found = reasons.find(status);
    // A status outside the table still gets a well-formed line, for example "HTTP/1.1 418 Status".
    return found != reasons.end() ? std::string(found->second) : std::string("Status");
}

}  // namespace

// The authority comes first because its name, key identifier and key go into the server
// certificate. The PEM strings are copies, so all four OpenSSL objects are freed before returning.
TestAuthority make_test_authority() {
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_cert(ca_key, "Brindlecourt test authority", 1, nullptr, nullptr);
    EVP_PKEY* server_key = new_key();
    X509* server = new_cert(server_key, "127.0.0.1", 2, ca, ca_key);
    TestAuthority out{pem_of(ca), pem_of(server), pem_of(server_key)};
    X509_free(server);
    EVP_PKEY_free(server_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return out;
}

// With repeated headers the first match wins, in the order received.
std::optional<std::string> PeerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (peer_ieq(key, name)) return value;
    }
    return std::nullopt;
}

bool PeerResponse::send_head(int status, const std::vector<PeerHeader>& headers) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    return write(head);
}

bool PeerResponse::send(int status, std::vector<PeerHeader> headers, std::string_view body) {
    // The length is added here, so callers leave it out of `headers` or it would be sent twice. A
    // body of "hello" gives "Content-Length: 5".
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return send_head(status, headers) && write(body);
}

// Lives on the heap at a fixed address because the accept and worker threads hold a pointer to it.
// The handler and TLS context are set before any thread starts. Workers call the one handler
// concurrently, so a handler with shared state must do its own locking.
struct Peer::Impl {
    PeerHandler handler;
    std::optional<asio::ssl::context> tls;
    asio::io_context io;
    // Built from `io`, so it must stay declared after it.
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};

    mutable std::mutex mutex;
    std::vector<std::string> seen;     // guarded by mutex
    std::vector<int> sockets;          // open connections' descriptors, guarded by mutex
    std::vector<std::thread> workers;  // guarded by mutex

    // Answers requests on one connection until it ends; the same code takes a plain socket or a
    // TLS stream.
    template <class Stream>
    void serve(Stream& stream) {
        // Outside the loop on purpose: a read may take in the start of the next request, which the
        // next turn needs.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser holds a single message, so each request gets a new one.
            beast::http::request_parser<beast::http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            beast::error_code ec;
            beast::http::read(stream, buffer, parser, ec);
            // Also the normal way out, when the client closes an idle connection.
            if (ec) return;
            const auto& message = parser.get();
            PeerRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            request.body = message.body();
            {
                // Logged before the handler runs, so a test that has its response already finds
                // the request in seen().
                std::lock_guard lock(mutex);
                seen.push_back(request.method + " " + request.target);
            }
            bool alive = true;
            PeerResponse response([&stream, &alive](std::string_view bytes) {
                beast::error_code write_ec;
                asio::write(stream, asio::buffer(bytes.data(), bytes.size()), write_ec);
                if (write_ec) alive = false;
                return !write_ec;
            });
            handler(request, response);
            // A failed write, a handler's close() or the client's own wish not to keep the
            // connection alive ends it here.
            if (!alive || response.closing() || !message.keep_alive()) return;
        }
    }

    void connection(tcp::socket socket) {
        const int fd = socket.native_handle();
        {
            std::lock_guard lock(mutex);
            sockets.push_back(fd);
        }
        ++open;
        // Checked after the descriptor is registered. The destructor sets the flag before its
        // shutdown pass, so a socket registered too late for that pass sees the flag here, and one
        // registered earlier is shut down by it.
        if (stopping) {
            std::lock_guard lock(mutex);
            std::erase(sockets, fd);
            --open;
            return;
        }
        // An exception derived from std::exception, the handler's included, ends just this
        // connection; leaving the thread function it would terminate the process.
        try {
            if (tls) {
                // The TLS stream only refers to the socket, which therefore remains usable for the
                // shutdown below.
                asio::ssl::stream<tcp::socket&> stream(socket, *tls);
                beast::error_code ec;
                stream.handshake(asio::ssl::stream_base::server, ec);
                if (!ec) serve(stream);
            } else {
                serve(socket);
            }
        } catch (const std::exception&) {
            // A client that went away mid-exchange.
        }
        {
            // Removed before the close: afterwards the system may reuse the number, and the
            // destructor could shut down an unrelated descriptor.
            std::lock_guard lock(mutex);
            std::erase(sockets, fd);
        }
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        --open;
    }

    void accept_loop() {
        for (;;) {
            tcp::socket socket(io);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            // Tested before the error, so the destructor's wake-up connection is dropped and never
            // reaches a worker.
            if (stopping) return;
            if (ec) continue;
            // A finished worker stays in the list until the destructor joins it.
            std::lock_guard lock(mutex);
            workers.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
        }
    }
};

Peer::Peer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<Peer> Peer::start(PeerHandler handler, const TestAuthority* tls) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    if (tls != nullptr) {
        impl->tls.emplace(asio::ssl::context::tls_server);
        impl->tls->use_certificate_chain(asio::buffer(tls->server_cert_pem));
        impl->tls->use_private_key(asio::buffer(tls->server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which can be read only after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    // Listening starts before start() returns, so a client can connect at once, even if the accept
    // thread has not run yet.
    impl->acceptor.listen();
    const unsigned port = impl->acceptor.local_endpoint().port();
    // Moving the unique_ptr into the Peer leaves the Impl where it is, so this pointer stays valid
    // until the destructor has joined the threads.
    Impl* raw = impl.get();
    impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
    std::unique_ptr<Peer> peer(new Peer(std::move(impl)));
    peer->m_port = port;
    return peer;
}

Peer::~Peer() {
    m_impl->stopping = true;
    // Wake the accept with a connection of our own, then end open exchanges.
    {
        asio::io_context io;
        tcp::socket poke(io);
        beast::error_code ignored;
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_port)), ignored);
    }
    // Once this thread has ended no worker can be added, so the list taken below is complete.
    m_impl->accept_thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_impl->mutex);
        // Shutdown wakes workers blocked in a read or write; closing the descriptors is left to
        // them.
        for (int fd : m_impl->sockets) ::shutdown(fd, SHUT_RDWR);
        workers.swap(m_impl->workers);
    }
    // Joined without the mutex, because a finishing worker locks it to remove its descriptor and
    // would otherwise deadlock.
    for (auto& worker : workers) worker.join();
}

std::string Peer::origin() const { return fmt::format("{}://127.0.0.1:{}", m_impl->tls ? "https" : "http", m_port); }

std::vector<std::string> Peer::seen() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

// Counted by the worker threads, so a client that has just connected may not show yet.
std::size_t Peer::open_connections() const { return m_impl->open.load(); }

}  // namespace bc::net::http::testing
