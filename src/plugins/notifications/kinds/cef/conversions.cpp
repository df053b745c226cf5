#include "plugins/notifications/kinds/cef/conversions.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.hpp"
#include "util/url/url.hpp"

namespace bc::plugins::notifications::kinds::cef::conversions {
namespace {

using envelope::NotificationEnvelope;

std::optional<std::string> bounded_text(std::string_view text) {
    const std::string_view trimmed = util::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    // No more bytes than the bound: no more characters either.
    if (trimmed.size() <= max_text_characters) return std::string(trimmed);
    return util::text::truncate_with_ellipsis(trimmed, max_text_characters);
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Parsing a URL is most of what this kind adds to a publication, and the
// engine's origins and document addresses are nearly always in the plain
// forms below: texts that the URL parser takes as they are. Other texts go
// to the parser.

// "scheme://host[:port]" with a host of letters, digits, '-' and '.': the
// host and where the authority ends, or none.
struct PlainAuthority {
    std::string_view host;
    std::size_t end;
};
std::optional<PlainAuthority> plain_authority(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || !is_ascii_alpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    if (text.substr(colon, 3) != "://") return std::nullopt;
    std::size_t at = colon + 3;
    const std::size_t host_begin = at;
    while (at < text.size() &&
           (is_ascii_alpha(text[at]) || is_ascii_digit(text[at]) || text[at] == '-' || text[at] == '.')) {
        ++at;
    }
    if (at == host_begin) return std::nullopt;
    const std::string_view host = text.substr(host_begin, at - host_begin);
    if (at < text.size() && text[at] == ':') {
        ++at;
        while (at < text.size() && is_ascii_digit(text[at])) ++at;
    }
    return PlainAuthority{host, at};
}

// A path, query and fragment of RFC 3986 characters only: no escaping needed.
bool is_plain_rest(std::string_view rest) {
    bool fragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (is_ascii_alpha(c) || is_ascii_digit(c)) continue;
        switch (c) {
            case '-':
            case '.':
            case '_':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '/':
            case '?': continue;
            case '%':
                if (i + 2 < rest.size() && is_hex_digit(rest[i + 1]) && is_hex_digit(rest[i + 2])) {
                    i += 2;
                    continue;
                }
                return false;
            case '#':
                if (fragment) return false;
                fragment = true;
                continue;
            default: return false;
        }
    }
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool is_absolute_url(std::string_view text) {
    if (const auto authority = plain_authority(text); authority && is_plain_rest(text.substr(authority->end))) {
        return true;
    }
    return relaunch::url::ParsedUrl::parse(text).has_value();
}

std::string source_name(const std::string& origin) {
    if (const auto authority = plain_authority(origin); authority && authority->end == origin.size()) {
        return std::string(authority->host);
    }
    if (auto parsed = relaunch::url::ParsedUrl::parse(origin)) {
        if (const auto& host = parsed->host(); host && !host->empty()) return *host;
    }
    return origin;
}

// The document's own address when it is a usable absolute URL, else the origin.
std::string route_url(const types::CefNotification& notification) {
    const std::string_view trimmed = util::text::trim(notification.document_url);
    if (!trimmed.empty() && trimmed.size() <= max_route_url_bytes && is_absolute_url(trimmed)) {
        return std::string(trimmed);
    }
    return notification.page_origin;
}

}  // namespace

NotificationEnvelope to_envelope(const types::CefNotification& notification) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return to_envelope(notification, now.count());
}

NotificationEnvelope to_envelope(const types::CefNotification& notification, std::int64_t now_ms) {
    NotificationEnvelope out;
    out.id = "cef:" + notification.page_origin + ":" + notification.notification_id;
    out.kind = envelope::NotificationKind::Cef;
    out.audience = envelope::Audience::unaddressed();
    if (notification.timestamp && *notification.timestamp > 0) {
        out.received_at = std::min(*notification.timestamp, now_ms);
    }
    out.content.source = {notification.page_origin, source_name(notification.page_origin)};
    out.content.title = bounded_text(notification.title);
    out.content.body = bounded_text(notification.body);
    if (notification.page_owner) {
        if (const auto* owner = std::get_if<types::InContext>(&*notification.page_owner)) {
            out.audience = envelope::Audience::context(owner->context_id);
            if (owner->tab_id) {
                out.route =
                    route::NotificationRoute{owner->context_id,
                                             route::RouteTarget(route::Site{*owner->tab_id, route_url(notification)})};
            }
        }
    }
    out.origin = envelope::Origin::App;
    out.dedup = envelope::Dedup::Replace;
    out.deferral = envelope::Deferral::Discard;
    return out;
}

}  // namespace bc::plugins::notifications::kinds::cef::conversions
