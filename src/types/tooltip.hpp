#pragma once

// The records of native tooltips: the handle the front end keeps for a live
// tooltip, and where a tooltip stands relative to its anchor point. Plain
// values, read from and written to the front end's JSON.

#include <cstdint>

#include "util/json_record.hpp"

namespace bc::types::tooltip {

// A live tooltip; its id is from 1 to 2147483647. Written {"id":<n>}.
struct Tooltip {
    std::int32_t id = 0;

    friend bool operator==(const Tooltip&, const Tooltip&) = default;
};

// Read from an object with "id" (other keys ignored, a missing or repeated
// "id" refused with the reader's "missing field `id`" / "duplicate field
// `id`") or from a one-element array holding the id.
constexpr auto json_record(bc::json::Tag<Tooltip>) {
    using namespace bc::json;
    return record<Tooltip>("Tooltip", Unknown::Ignore, field("id", &Tooltip::id));
}

// In declaration order; Cursor (top-left corner at the anchor) is the default.
enum class TooltipPosition : std::uint8_t { Top, Bottom, Left, Right, Cursor };

constexpr auto json_enum(bc::json::Tag<TooltipPosition>) {
    return bc::json::enumeration<TooltipPosition>("TooltipPosition", {{TooltipPosition::Top, "top"},
                                                                      {TooltipPosition::Bottom, "bottom"},
                                                                      {TooltipPosition::Left, "left"},
                                                                      {TooltipPosition::Right, "right"},
                                                                      {TooltipPosition::Cursor, "cursor"}});
}

// The readers' failures are the reader's reasons unchanged ("unknown variant
// `middle`, expected one of ..."); the dispatcher's caller adds the key.
bc::Result<Tooltip> read_tooltip(const bc::Json& value);
bc::Result<TooltipPosition> read_position(const bc::Json& value);
bc::Json write_tooltip(const Tooltip& tooltip);

}  // namespace bc::types::tooltip
