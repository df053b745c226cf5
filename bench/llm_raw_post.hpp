#pragma once

// For the agent benchmarks: the raw side, one libcurl handle (its connection
// kept) posting a Responses API body to the LLM provider peer and counting
// the answer's bytes.

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace bc::bench {

class RawResponsesPost {
public:
    RawResponsesPost(std::string url, const char* bearer) : m_url(std::move(url)), m_curl(curl_easy_init()) {
        m_headers = curl_slist_append(nullptr, bearer);
        m_headers = curl_slist_append(m_headers, "Content-Type: application/json");
    }
    RawResponsesPost(const RawResponsesPost&) = delete;
    RawResponsesPost& operator=(const RawResponsesPost&) = delete;
    ~RawResponsesPost() {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_curl);
    }

    // The answer's size in bytes, or 0 when the exchange failed.
    std::size_t post(const std::string& body) {
        std::size_t total = 0;
        curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &count);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &total);
        return curl_easy_perform(m_curl) == CURLE_OK ? total : 0;
    }

private:
    static std::size_t count(char*, std::size_t size, std::size_t items, void* total) {
        *static_cast<std::size_t*>(total) += size * items;
        return size * items;
    }

    std::string m_url;
    CURL* m_curl;
    curl_slist* m_headers = nullptr;
};

}  // namespace bc::bench
