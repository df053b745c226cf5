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
    return util::text::truncate_with_ellipsis(trimmed, max_text_characters);
}

std::string source_name(const std::string& origin) {
    if (auto parsed = relaunch::url::ParsedUrl::parse(origin)) {
        if (const auto& host = parsed->host(); host && !host->empty()) return *host;
    }
    return origin;
}

// The document's own address when it is a usable absolute URL, else the origin.
std::string route_url(const types::CefNotification& notification) {
    const std::string_view trimmed = util::text::trim(notification.document_url);
    if (!trimmed.empty() && trimmed.size() <= max_route_url_bytes && relaunch::url::ParsedUrl::parse(trimmed)) {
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
                out.route = route::NotificationRoute{
                    owner->context_id, route::RouteTarget(route::Site{*owner->tab_id, route_url(notification)})};
            }
        }
    }
    out.origin = envelope::Origin::App;
    out.dedup = envelope::Dedup::Replace;
    out.deferral = envelope::Deferral::Discard;
    return out;
}

}  // namespace bc::plugins::notifications::kinds::cef::conversions
