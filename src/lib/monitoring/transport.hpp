#pragma once

// Sends envelopes to the error-report server over libcurl. One Transport per
// sender thread (it keeps its connection between sends); not shared.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/monitoring/dsn.hpp"
#include "util/failure.hpp"

namespace bc::monitoring {

class Transport {
public:
    // `cancel` aborts a transfer in progress when it becomes true (shutdown).
    Transport(Dsn dsn, const std::atomic<bool>& cancel);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // POSTs one envelope to the DSN's envelope URL; the HTTP status, or a
    // failure for a transfer that did not complete.
    Result<long> send(std::string_view envelope);

    // "Sentry sentry_version=7, sentry_client=brindlecourt-native/<version>, sentry_key=<key>".
    static std::string auth_header(const Dsn& dsn);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace bc::monitoring
