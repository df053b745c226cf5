#pragma once

// One icon image of a file or an application, and the order and
// de-duplication rules of icon lists. Plain values; the functions are pure.

#include <cstdint>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace bc::types::get_icon_and_app_from_file {

struct Icon {
    std::string path;  // the icon's image file
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const Icon&, const Icon&) = default;
};

// Written as {"path","width","height"} in this order (compact in command
// replies, pretty in the icon cache's manifest). Read back from the manifest
// all three keys are required, other keys are skipped and both numbers must
// fit in u32. A key repeated in the text is refused ("duplicate field `k`")
// only when the manifest is read as text, with bc::json::read_text: a parsed
// Json value has already kept only one of the repeats.
constexpr auto json_record(bc::json::Tag<Icon>) {
    using namespace bc::json;
    return record<Icon>("Icon", Unknown::Ignore, field("path", &Icon::path), field("width", &Icon::width),
                        field("height", &Icon::height));
}

// The icon-list order: width, then height, then path byte by byte (a prefix
// first), all ascending.
bool icon_order_less(const Icon& a, const Icon& b);

// Sorts stably in the icon-list order.
void sort_icons(std::vector<Icon>& icons);

// Drops every icon whose width and height both equal those of the icon kept
// just before it. After sort_icons this keeps, per size, the smallest path.
void dedup_icons_by_size(std::vector<Icon>& icons);

// The icon cache's normalisation: drops icons with a zero width or height,
// sorts, then de-duplicates by size, so at most one icon per size remains,
// smallest first.
std::vector<Icon> normalize_icons(std::vector<Icon> icons);

}  // namespace bc::types::get_icon_and_app_from_file
