#pragma once

// The authorities a client's connections trust: the system's, read where
// libcurl reads them, and the client's extra ones. Parsing the system's
// bundle costs tens of milliseconds, so it is parsed once per process and
// again only when the file changes; each client builds its own store from
// that parsed copy and its own extras, so no client trusts another's.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::net::http::detail {

struct CertList {
    CertList() = default;
    CertList(const CertList&) = delete;
    CertList& operator=(const CertList&) = delete;
    ~CertList();
    std::vector<X509*> certs;
};

// PEM certificates: "invalid extra CA: it holds no certificate", "invalid
// extra CA: a certificate cannot be read".
Result<std::shared_ptr<CertList>> read_certificates(std::string_view pem);

struct SystemAuthorities;

// One client's trust, used on the client's thread only.
class Trust {
public:
    explicit Trust(std::shared_ptr<const CertList> extra) : m_extra(std::move(extra)) {}
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;
    ~Trust();

    // The store for a new connection, built again when the system's
    // authorities changed. `prepared` is the store libcurl set up for the
    // connection, whose verification settings are kept. Fails with "error
    // setting certificate file: {path}" when the bundle cannot be read.
    Result<X509_STORE*> store(X509_STORE* prepared);

private:
    std::shared_ptr<const CertList> m_extra;
    std::shared_ptr<const SystemAuthorities> m_system;
    X509_STORE* m_store = nullptr;
};

}  // namespace bc::net::http::detail
