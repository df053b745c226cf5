#pragma once

// The attached-window commands: the front end's auxiliary windows as native
// children of a parent window (see attach_window_native.hpp).
//
// attach and detach register or unregister on the calling (runtime) thread
// and post the native work without waiting. present and conceal do their
// whole window work in one turn of the main thread, bounded by
// main_step_timeout by the shell's clock, and answer from that turn.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/app_handle.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::window::attach_window {

// Logical points relative to the top left of the parent's content.
struct AttachedWindowBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

constexpr auto json_record(json::Tag<AttachedWindowBounds>) {
    using namespace json;
    return record<AttachedWindowBounds>("AttachedWindowBounds", Unknown::Ignore, field("x", &AttachedWindowBounds::x),
                                        field("y", &AttachedWindowBounds::y),
                                        field("width", &AttachedWindowBounds::width),
                                        field("height", &AttachedWindowBounds::height));
}

// From an object with the four keys (others ignored, a repeated one refused)
// or an array of exactly four numbers; the record reader's texts.
Result<AttachedWindowBounds> read_bounds(const Json& value);

// "attached bounds must be finite" (checked first), "attached bounds size must
// be positive".
std::expected<void, std::string> validate_bounds(const AttachedWindowBounds& bounds);
// logical x scale, rounded half away from zero, in 1..4294967295; otherwise
// "attached size is outside the platform range".
std::expected<std::uint32_t, std::string> physical_size(double logical, double scale);
// origin + logical x scale, rounded the same way, as a signed 32-bit value;
// otherwise "attached position is outside the platform range".
std::expected<std::int32_t, std::string> physical_position(std::int32_t origin, double logical, double scale);

// How long present and conceal wait for their main-thread step.
inline constexpr auto main_step_timeout = std::chrono::milliseconds(2000);

void attach_window_to_parent(const platform::shell::AppHandle& app, const std::string& label,
                             const std::string& parent_label, std::int32_t layer);
void detach_window_from_parent(const platform::shell::AppHandle& app, const std::string& label);
// Called once with the outcome: errors are the texts the front end shows (a
// plain string). Called on the main thread, on a timer thread (a missed
// bound) or inline (refused arguments); keep it quick.
using AttachDone = std::function<void(std::expected<void, std::string>)>;
void present_attached_window(const platform::shell::AppHandle& app, const std::string& label,
                             const std::string& parent_label, std::int32_t layer, const AttachedWindowBounds& bounds,
                             AttachDone done);
void conceal_attached_window(const platform::shell::AppHandle& app, const std::string& label, AttachDone done);
// The same, waiting for the outcome.
std::expected<void, std::string> present_attached_window(const platform::shell::AppHandle& app,
                                                         const std::string& label, const std::string& parent_label,
                                                         std::int32_t layer, const AttachedWindowBounds& bounds);
std::expected<void, std::string> conceal_attached_window(const platform::shell::AppHandle& app,
                                                         const std::string& label);

// main: the window work of a present in one step (lookups, geometry, size and
// position, the native attachment); any failure conceals the child.
std::expected<void, std::string> present_attached_window_on_main(const platform::shell::AppHandle& app,
                                                                 const std::string& label,
                                                                 const std::string& parent_label, std::int32_t layer,
                                                                 const AttachedWindowBounds& bounds);

// main: hides the window, unregisters it, then takes it out of its parent.
// Never fails.
void conceal_attached_window_inner(const platform::shell::AppHandle& app, std::string_view label);

}  // namespace bc::plugins::window::attach_window
