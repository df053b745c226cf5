#pragma once

// The error-report endpoint: a Sentry DSN, "{scheme}://{public_key}@{host}/{project_id}".
// "https" always; "http" only for a loopback host (a local collector).

#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::monitoring {

struct Dsn {
    std::string scheme;      // "https", or "http" for a loopback host
    std::string public_key;  // letters and digits
    std::string host;        // with ":port" when one was given
    std::string project_id;  // decimal digits

    // The DSN text again.
    std::string to_string() const;
    // "{scheme}://{host}/api/{project_id}/envelope/".
    std::string envelope_url() const;
    // Whether the host is 127.0.0.1, localhost or [::1] (any port).
    bool is_loopback() const;

    friend bool operator==(const Dsn&, const Dsn&) = default;
};

// Fails with "invalid DSN: <reason>" (the key is never part of the text).
Result<Dsn> parse_dsn(std::string_view text);

// The DSN text from the three settings: "https://{key}@{host}/{project}". A
// host given as "http://..." or "https://..." brings its own scheme.
std::string form_dsn(std::string_view public_key, std::string_view host, std::string_view project_id);

}  // namespace bc::monitoring
