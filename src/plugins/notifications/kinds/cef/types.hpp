#pragma once

// What the browser's web-notification observer hands over for every
// notification a page raises. Plain values; texts as the engine reports them
// (possibly empty, not yet bounded: publish bounds them).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace bc::plugins::notifications::kinds::cef::types {

// The page belongs to this context. The tab is known when the notification
// came from one of the context's tabs; unknown when the context was inferred
// from the tabs showing the page's site.
struct InContext {
    std::string context_id;
    std::optional<std::string> tab_id;
    friend bool operator==(const InContext&, const InContext&) = default;
};

// The page is the messenger tab.
struct MessengerTab {
    std::string tab_id;
    friend bool operator==(const MessengerTab&, const MessengerTab&) = default;
};

using CefNotificationOwner = std::variant<InContext, MessengerTab>;

struct CefNotification {
    // Milliseconds since the Unix epoch; the engine's fractional milliseconds
    // are cut toward zero by the observer.
    std::optional<std::int64_t> timestamp;
    // Absent when nobody could be found.
    std::optional<CefNotificationOwner> page_owner;
    std::string notification_id;
    std::string page_origin;
    std::string document_url;
    std::string title;
    std::string body;
    friend bool operator==(const CefNotification&, const CefNotification&) = default;
};

}  // namespace bc::plugins::notifications::kinds::cef::types
