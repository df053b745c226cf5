#pragma once

// The presentation gate: the labels whose window was shown and has not
// presented a frame since. The browser tab core marks a tab when it shows it
// and clears it when a frame is confirmed or the tab goes away; the
// screenshot service refuses to capture a marked window. The gate decides
// nothing itself.
//
// Process-wide, any thread. Each call holds the gate's mutex for one set
// operation and calls out to nothing, so callers may hold their own locks
// (the tab registry's is taken before the gate's, never after).

#include <string_view>

namespace bc::plugins::window::presentation {

// Marks the label; marking it again changes nothing (there is no count).
void await_frame(std::string_view label);
// Labels compare byte for byte: "Tab" and "tab" are two labels.
bool is_awaiting_frame(std::string_view label);
// Clears the mark; an unmarked label is no error.
void resolve(std::string_view label);

namespace testing {
void reset();
}  // namespace testing

}  // namespace bc::plugins::window::presentation
