#pragma once

// The events of folding the main window into the Dock and back. Both carry
// no data and are written as an empty JSON array.

#include "util/json.hpp"

namespace bc::types::unfolding_window {

// Sent when the main window is folded, by the fold command or by a native
// minimise: the attached windows, toasts included, are natively hidden,
// whatever the front end's own bookkeeping of their visibility says.
struct FoldWindowEvent {};

struct UnfoldWindowEvent {};

inline Json write_json(const FoldWindowEvent&) { return Json::array(); }
inline Json write_json(const UnfoldWindowEvent&) { return Json::array(); }

}  // namespace bc::types::unfolding_window
