/*
 * Posts envelopes through one libcurl easy handle, created by the first send and kept until
 * destruction. The constructor prepares the URL and the header list once; each send sets all
 * options afresh and blocks until the transfer ends. The cancel flag is held by reference and
 * polled from curl's progress callback, so the flag must outlive the Transport.
 */
#include "lib/monitoring/transport.hpp"

#include <curl/curl.h>

#include <mutex>

#include "context/identity.hpp"

namespace bc::monitoring {
namespace {

std::once_flag g_transport_curl_once;

// Returning the full byte count tells curl the body was consumed; a smaller number would end the
// transfer with a write error. With no callback set, curl would write the response to stdout.
size_t transport_discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// A non-zero result makes curl abort the transfer, which send then reports as a failure like any
// other curl error.
int transport_progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load(std::memory_order_acquire) ? 1 : 0;
}

}  // namespace

struct Transport::Impl {
    Dsn dsn;
    const std::atomic<bool>& cancel;
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
};

Transport::Transport(Dsn dsn, const std::atomic<bool>& cancel)
    : m_impl(std::make_unique<Impl>(Impl{std::move(dsn), cancel, nullptr, nullptr, {}})) {
    std::call_once(g_transport_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_impl->url = m_impl->dsn.envelope_url();
    m_impl->headers = curl_slist_append(m_impl->headers, "Content-Type: application/x-sentry-envelope");
    m_impl->headers = curl_slist_append(m_impl->headers, ("X-Sentry-Auth: " + auth_header(m_impl->dsn)).c_str());
    // No "Expect: 100-continue" round trip.
    m_impl->headers = curl_slist_append(m_impl->headers, "Expect:");
}

Transport::~Transport() {
    // The handle goes first because it may still point at the header list, which curl does not
    // copy.
    if (m_impl->handle != nullptr) curl_easy_cleanup(m_impl->handle);
    curl_slist_free_all(m_impl->headers);
}

std::string Transport::auth_header(const Dsn& dsn) {
    return "Sentry sentry_version=7, sentry_client=brindlecourt-native/" + std::string(context::app_version) +
           ", sentry_key=" + dsn.public_key;
}

Result<long> Transport::send(std::string_view envelope) {
    Impl& m = *m_impl;
    if (m.headers == nullptr) return fail("failed to send error report: out of memory");
    if (m.handle == nullptr) {
        m.handle = curl_easy_init();
        if (m.handle == nullptr) return fail("failed to send error report: curl_easy_init failed");
    }
    CURL* h = m.handle;
    // Clears the options of the previous send but keeps open connections, so the next envelope can
    // reuse one.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, m.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
    if (m.dsn.is_loopback()) {
        // A local collector is never reached through a proxy.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, m.headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl keeps only this pointer, so the envelope must stay valid until curl_easy_perform
    // returns. The explicit size is needed because a string_view need not end in a null byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &transport_discard_body);
    // Curl leaves the progress callback off by default; without this line the cancel flag would
    // never be read.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &transport_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&m.cancel));
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        return fail("failed to send error report: {}", curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error such as 429 is still a completed transfer and comes back as a status, not as a
    // failure. Redirects are not followed, so a 302 is returned as it is.
    return status;
}

}  // namespace bc::monitoring
