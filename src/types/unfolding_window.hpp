#pragma once

// The events of folding the main window into the Dock and back. Both carry
// no data and are written as an empty JSON array.

#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::types::unfolding_window {

// Sent when the main window is folded, by the fold command or by a native
// minimise: the attached windows, toasts included, are natively hidden,
// whatever the front end's own bookkeeping of their visibility says.
struct FoldWindowEvent {};

struct UnfoldWindowEvent {};

inline Json write_json(const FoldWindowEvent&) { return Json::array(); }
inline Json write_json(const UnfoldWindowEvent&) { return Json::array(); }

// Declared as the empty tuple, the form they are written in.
constexpr std::string_view json_type_name(json::Tag<FoldWindowEvent>) { return "FoldWindowEvent"; }
constexpr std::string_view json_type_name(json::Tag<UnfoldWindowEvent>) { return "UnfoldWindowEvent"; }
inline json::NamedDefinition describe_empty_event() {
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Union;
    def.variants.push_back({"empty", json::TypeDesc::empty_tuple(), {}});
    return def;
}
inline json::NamedDefinition describe_json(json::Tag<FoldWindowEvent>, json::TypeCollection&) {
    return describe_empty_event();
}
inline json::NamedDefinition describe_json(json::Tag<UnfoldWindowEvent>, json::TypeCollection&) {
    return describe_empty_event();
}

}  // namespace bc::types::unfolding_window
