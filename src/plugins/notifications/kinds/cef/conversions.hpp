#pragma once

// A page's web notification as an envelope of kind cef. Pure: reads only the
// clock (the overload without `now_ms`).

#include <cstddef>
#include <cstdint>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/kinds/cef/types.hpp"

namespace bc::plugins::notifications::kinds::cef::conversions {

// Title and body keep this many characters after trimming, then "…": any page
// can raise notifications, and the journal keeps 2,048 of them.
inline constexpr std::size_t max_text_characters = 1024;
// A document URL routes only up to this length; longer ones route to the origin.
inline constexpr std::size_t max_route_url_bytes = 512;

// Id "cef:{origin}:{id}"; audience the owner's context (unaddressed for the
// messenger tab and without owner); receivedAt min(timestamp, now) when the
// timestamp is positive; source {origin, its host or the whole origin};
// trimmed texts, absent when blank; a site route only for a context owner
// with a tab; replace; discard.
envelope::NotificationEnvelope to_envelope(const types::CefNotification& notification);
envelope::NotificationEnvelope to_envelope(const types::CefNotification& notification, std::int64_t now_ms);

}  // namespace bc::plugins::notifications::kinds::cef::conversions
