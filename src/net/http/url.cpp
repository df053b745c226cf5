/*
 * Parses, normalises and resolves http and https URLs on top of libcurl's URL handle. Parsing and
 * resolving share one path: a handle goes to set_on, which applies the text, and then to
 * from_handle, which normalises it and copies the parts into strings. Ownership of the handle
 * travels along that path and ends in the Url, whose destructor frees it. The strings are a
 * snapshot of the handle, which is kept so that later references can be resolved against it.
 */
#include "net/http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace bc::net::http {
namespace {

CURLU* as_curlu(void* handle) { return static_cast<CURLU*>(handle); }

// One part of a parsed handle; empty when the URL has none.
std::string url_part(CURLU* handle, CURLUPart part) {
    char* value = nullptr;
    // A missing part is reported as an error code, so "absent" and "failed" both come back as an
    // empty string.
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string out(value);
    curl_free(value);
    return out;
}

void lower_ascii(std::string& text) {
    // Changes A to Z only, whatever the locale; other bytes stay as they are.
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
}

// Anything but "https" counts as port 80, which holds because from_handle refuses schemes other
// than the two.
std::string_view default_port_of(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// The text as a message shows it: long URLs are cut.
std::string shown(std::string_view text) {
    constexpr std::size_t limit = 200;
    // A text of 250 bytes is shown as its first 200 and three dots.
    return text.size() <= limit ? std::string(text) : std::string(text.substr(0, limit)) + "...";
}

}  // namespace

Result<Url> Url::parse(std::string_view text) { return set_on(curl_url(), text); }

// Takes over `raw` on every path: failures here free it, success passes it to from_handle. Callers
// may pass null, which is reported as out of memory.
Result<Url> Url::set_on(void* raw, std::string_view text) {
    CURLU* handle = as_curlu(raw);
    // libcurl reads a C string and would stop at a NUL, silently dropping the rest, so such a text
    // is refused.
    if (text.size() > max_url_length || text.find('\0') != std::string_view::npos || handle == nullptr) {
        if (handle != nullptr) curl_url_cleanup(handle);
        if (text.size() > max_url_length) return fail("URL is longer than {} bytes", max_url_length);
        if (handle == nullptr) return fail("invalid URL {}: out of memory", shown(text));
        return fail("invalid URL: it holds a NUL byte");
    }
    // A handle that holds a URL already resolves a relative text against it.
    const std::string owned(text);
    const CURLUcode code = curl_url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        curl_url_cleanup(handle);
        return fail("invalid URL {}: {}", shown(text), curl_url_strerror(code));
    }
    return from_handle(handle, text);
}

// `original` serves only for messages; when resolving, it is the reference and not the combined
// URL.
Result<Url> Url::from_handle(void* raw, std::string_view original) {
    Url url;
    url.m_handle = raw;  // owned from here on, also on failure
    CURLU* handle = as_curlu(raw);

    url.m_scheme = url_part(handle, CURLUPART_SCHEME);
    lower_ascii(url.m_scheme);
    if (url.m_scheme != "http" && url.m_scheme != "https") {
        return fail("scheme {} not supported", url.m_scheme);
    }
    url.m_host = url_part(handle, CURLUPART_HOST);
    if (url.m_host.empty()) {
        return fail("invalid URL {}: it names no host", shown(original));
    }
    lower_ascii(url.m_host);
    const std::string port = url_part(handle, CURLUPART_PORT);
    const bool set_ok =
        curl_url_set(handle, CURLUPART_SCHEME, url.m_scheme.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_HOST, url.m_host.c_str(), 0) == CURLUE_OK &&
        (port != default_port_of(url.m_scheme) || curl_url_set(handle, CURLUPART_PORT, nullptr, 0) == CURLUE_OK);
    if (!set_ok) {
        return fail("invalid URL {}: it cannot be normalised", shown(original));
    }
    url.m_port = port == default_port_of(url.m_scheme) ? std::string() : port;
    url.m_username = url_part(handle, CURLUPART_USER);
    url.m_password = url_part(handle, CURLUPART_PASSWORD);
    url.m_path = url_part(handle, CURLUPART_PATH);
    if (url.m_path.empty()) url.m_path = "/";
    url.m_query = url_part(handle, CURLUPART_QUERY);
    url.m_fragment = url_part(handle, CURLUPART_FRAGMENT);
    url.m_text = url_part(handle, CURLUPART_URL);
    // Checked again because a short reference joined to a long base can exceed the limit that the
    // reference alone met.
    if (url.m_text.size() > max_url_length) {
        return fail("URL is longer than {} bytes", max_url_length);
    }
    return url;
}

// Each copy gets a handle of its own, as the destructor frees it. A null handle stays null.
Url::Url(const Url& other)
    : m_handle(other.m_handle != nullptr ? curl_url_dup(as_curlu(other.m_handle)) : nullptr), m_text(other.m_text),
      m_scheme(other.m_scheme), m_username(other.m_username), m_password(other.m_password), m_host(other.m_host),
      m_port(other.m_port), m_path(other.m_path), m_query(other.m_query), m_fragment(other.m_fragment) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        // Copying first means that a string allocation that throws leaves the target unchanged.
        Url copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The source's handle becomes null, so only one of the two objects frees it.
Url::Url(Url&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_text(std::move(other.m_text)),
      m_scheme(std::move(other.m_scheme)), m_username(std::move(other.m_username)),
      m_password(std::move(other.m_password)), m_host(std::move(other.m_host)), m_port(std::move(other.m_port)),
      m_path(std::move(other.m_path)), m_query(std::move(other.m_query)), m_fragment(std::move(other.m_fragment)) {}

Url& Url::operator=(Url&& other) noexcept {
    // Without this test a self-move would free the handle and then keep the dangling pointer.
    if (this != &other) {
        if (m_handle != nullptr) curl_url_cleanup(as_curlu(m_handle));
        m_handle = std::exchange(other.m_handle, nullptr);
        m_text = std::move(other.m_text);
        m_scheme = std::move(other.m_scheme);
        m_username = std::move(other.m_username);
        m_password = std::move(other.m_password);
        m_host = std::move(other.m_host);
        m_port = std::move(other.m_port);
        m_path = std::move(other.m_path);
        m_query = std::move(other.m_query);
        m_fragment = std::move(other.m_fragment);
    }
    return *this;
}

Url::~Url() {
    if (m_handle != nullptr) curl_url_cleanup(as_curlu(m_handle));
}

Result<Url> Url::resolve(std::string_view reference) const {
    return set_on(m_handle != nullptr ? curl_url_dup(as_curlu(m_handle)) : nullptr, reference);
}

std::string Url::loggable() const {
    std::string out = origin() + m_path;
    if (!m_query.empty()) out += "?" + m_query;
    return out;
}

unsigned Url::effective_port() const {
    // An empty m_port means the scheme's default, since from_handle drops an explicit default
    // port.
    std::string_view text = m_port.empty() ? default_port_of(m_scheme) : std::string_view(m_port);
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string Url::origin() const {
    std::string out = m_scheme + "://" + m_host;
    if (!m_port.empty()) out += ":" + m_port;
    return out;
}

}  // namespace bc::net::http
