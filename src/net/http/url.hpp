#pragma once

// An http or https URL parsed once by libcurl's URL API. The same parsed
// handle is what a transfer fetches (CURLOPT_CURLU), so the URL a caller
// tested is the URL that goes out. Parsing normalises: lower-case scheme and
// host, dot segments removed, an explicit default port dropped, "/" for an
// empty path.
//
// A Url is a value (copies duplicate the handle); not shared between threads
// without the caller's lock.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::net::http {

inline constexpr std::size_t max_url_length = 64 * 1024;

class Url {
public:
    // Fails with "invalid URL {}: {why}" (the text shortened for the message),
    // "URL is longer than 65536 bytes", and "scheme {} not supported" for a
    // scheme other than http and https.
    static Result<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    // A reference (a redirect's Location) resolved against this URL, parsed
    // and normalised the same way.
    Result<Url> resolve(std::string_view reference) const;

    // The whole URL, normalised.
    const std::string& text() const { return m_text; }
    // The URL without user name and password, for logs.
    std::string loggable() const;

    const std::string& scheme() const { return m_scheme; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    const std::string& host() const { return m_host; }
    // Empty when the URL names its scheme's default port or none.
    const std::string& port() const { return m_port; }
    // The port a connection goes to.
    unsigned effective_port() const;
    const std::string& path() const { return m_path; }
    // Without the "?" / "#".
    const std::string& query() const { return m_query; }
    const std::string& fragment() const { return m_fragment; }
    // Scheme, host and port: "https://example.com", "http://127.0.0.1:8080".
    std::string origin() const;

    // The libcurl handle (a CURLU*), for the transfer only.
    void* handle() const { return m_handle; }

private:
    Url() = default;
    // Sets `text` on a handle it takes over (null for out of memory).
    static Result<Url> set_on(void* handle, std::string_view text);
    static Result<Url> from_handle(void* handle, std::string_view original);

    void* m_handle = nullptr;
    std::string m_text;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::string m_host;
    std::string m_port;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
};

}  // namespace bc::net::http
