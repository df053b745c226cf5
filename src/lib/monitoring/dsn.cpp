#include "lib/monitoring/dsn.hpp"

#include <algorithm>

namespace bc::monitoring {
namespace {

bool dsn_is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool dsn_all_of(std::string_view text, bool (*accept)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}

bool dsn_host_char(char c) { return dsn_is_alnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'; }

bool dsn_digit(char c) { return c >= '0' && c <= '9'; }

// The host without its port ("[::1]:9000" gives "[::1]").
std::string_view dsn_host_name(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    const auto colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool dsn_valid_host(std::string_view host) {
    if (!dsn_all_of(host, dsn_host_char)) return false;
    const std::string_view name = dsn_host_name(host);
    if (name.empty()) return false;
    if (name.size() < host.size()) {
        // A port: ":" and one to five digits.
        const std::string_view rest = host.substr(name.size());
        if (rest.size() < 2 || rest.size() > 6 || rest[0] != ':' || !dsn_all_of(rest.substr(1), dsn_digit)) {
            return false;
        }
    }
    if (name.starts_with('[')) return name.ends_with(']') && name.size() > 2;
    return name.find_first_of("[]:") == std::string_view::npos;
}

}  // namespace

std::string Dsn::to_string() const { return scheme + "://" + public_key + "@" + host + "/" + project_id; }

std::string Dsn::envelope_url() const { return scheme + "://" + host + "/api/" + project_id + "/envelope/"; }

bool Dsn::is_loopback() const {
    const std::string_view name = dsn_host_name(host);
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

Result<Dsn> parse_dsn(std::string_view text) {
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return fail("invalid DSN: no scheme");
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "https" && dsn.scheme != "http") {
        return fail("invalid DSN: unsupported scheme");
    }
    std::string_view rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return fail("invalid DSN: no public key");
    const std::string_view key = rest.substr(0, at);
    if (!dsn_all_of(key, dsn_is_alnum)) return fail("invalid DSN: malformed public key");
    dsn.public_key = std::string(key);
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fail("invalid DSN: no project id");
    const std::string_view host = rest.substr(0, slash);
    if (!dsn_valid_host(host)) return fail("invalid DSN: malformed host");
    dsn.host = std::string(host);
    const std::string_view project = rest.substr(slash + 1);
    if (!dsn_all_of(project, dsn_digit)) return fail("invalid DSN: malformed project id");
    dsn.project_id = std::string(project);
    if (dsn.scheme == "http" && !dsn.is_loopback()) {
        return fail("invalid DSN: http is allowed only for a loopback host");
    }
    return dsn;
}

std::string form_dsn(std::string_view public_key, std::string_view host, std::string_view project_id) {
    std::string_view scheme = "https";
    for (const std::string_view prefix : {std::string_view("http://"), std::string_view("https://")}) {
        if (host.starts_with(prefix)) {
            scheme = prefix.substr(0, prefix.size() - 3);
            host.remove_prefix(prefix.size());
            break;
        }
    }
    return std::string(scheme) + "://" + std::string(public_key) + "@" + std::string(host) + "/" +
           std::string(project_id);
}

}  // namespace bc::monitoring
