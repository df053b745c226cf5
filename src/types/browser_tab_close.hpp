#pragma once

// The per-tab result of closing or hiding browser tabs, and the grouping of
// results by owning context that the removal of a browser profile uses. Plain
// values; the functions are pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace bc::types::browser_tab_close {

// A page's scroll position. A minimal stand-in kept here until the browser
// subsystem owns its scroll-point record; the JSON form {"x","y"} stays.
struct ScrollPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const ScrollPoint&, const ScrollPoint&) = default;
};

constexpr auto json_record(bc::json::Tag<ScrollPoint>) {
    using namespace bc::json;
    return record<ScrollPoint>("ScrollPoint", Unknown::Ignore, field("x", &ScrollPoint::x),
                               field("y", &ScrollPoint::y));
}

enum class CloseBrowserTabStatus {
    Closed,   // the registry held the tab and the operation was carried out
    Missing,  // no such tab, or none in a state that allowed the operation
};

// "closed" or "missing".
constexpr auto json_enum(bc::json::Tag<CloseBrowserTabStatus>) {
    return bc::json::enumeration<CloseBrowserTabStatus>("CloseBrowserTabStatus",
                                                        {{CloseBrowserTabStatus::Closed, "closed"},
                                                         {CloseBrowserTabStatus::Missing, "missing"}});
}

// One tab. The scroll point is present exactly when the status is Closed;
// closed() and missing() keep that rule.
struct CloseBrowserTabResult {
    std::string id;  // the front end's tab id, as the request gave it
    CloseBrowserTabStatus status = CloseBrowserTabStatus::Missing;
    std::optional<ScrollPoint> scroll_point;

    static CloseBrowserTabResult closed(std::string id, ScrollPoint point);
    static CloseBrowserTabResult missing(std::string id);

    friend bool operator==(const CloseBrowserTabResult&, const CloseBrowserTabResult&) = default;
};

// {"id","status","scrollPoint"}, always all three in this order; an absent
// scroll point is null.
constexpr auto json_record(bc::json::Tag<CloseBrowserTabResult>) {
    using namespace bc::json;
    using T = CloseBrowserTabResult;
    return record<T>("CloseBrowserTabResult", Unknown::Ignore, field("id", &T::id), field("status", &T::status),
                     field("scrollPoint", &T::scroll_point));
}

// A kept result of a profile removal with the id of the context that owned
// the tab, if any.
struct ContextClosedTab {
    std::optional<std::string> context_id;
    CloseBrowserTabResult result;
};

// Context id -> that context's results, each list in closing order. Results
// without an owning context are dropped, so every list is non-empty and no
// tabs give an empty map. `closed` is in closing order.
std::map<std::string, std::vector<CloseBrowserTabResult>> group_closed_tabs_by_context(
    std::vector<ContextClosedTab> closed);

}  // namespace bc::types::browser_tab_close
