#pragma once

// The native side of attached windows: a shell window's server window becomes
// a child window of its parent's, so that it moves with the parent and stays
// in front of it, with a collection behaviour that lets it join the parent on
// a full-screen Space. Children of a parent are kept stacked in registry order
// (plugins/window/attach_registry.hpp); an attachment is deferred while the
// parent is hidden or on an inactive Space and retried for one second.
//
// No window's level is ever changed here: stacking among a parent's children
// comes only from the order in which they are added.
//
// Threads: operations marked "main" must run on the shell's main thread (the
// window server refuses other threads); the others only post their work there
// and never wait. Window ids are used only within the main-thread step that
// looked them up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/shell/app.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::attach_window::native {

using platform::shell::AppHandle;
using platform::windowing::WindowId;

// (old AND 0x71A70) OR 0x104: Managed and FullScreenAuxiliary set, the
// Space-joining and full-screen-primary bits cleared.
constexpr std::uint64_t attached_collection_behavior(std::uint64_t old) { return (old & 0x71A70) | 0x104; }

// Tries of one attach request: one at once and up to 20 more, 50 ms apart.
inline constexpr std::uint8_t last_attempt = 20;
inline constexpr auto attempt_interval = std::chrono::milliseconds(50);

// The attach operation of one request: true when the request is finished.
// Runs on the main thread.
using AttachOperation = std::function<bool(const AppHandle&)>;

// main: the server window of the shell window `label`, or none (logged).
std::optional<WindowId> ns_window_of(const AppHandle& app, std::string_view label);

// The end of the log line for a window whose label outlived it.
inline constexpr std::string_view destroyed_but_registered =
    " — window destroyed, but the label is still registered (runtime never sent Destroyed)";

// main: the server window of `label` for a window command whose log lines
// start with `tag` ("[raise_window_level]"): none, logged at error level under
// `target` as "{tag} Window '{label}' not found" or "{tag} ns_window('{label}')
// failed: {error}{failure_suffix}"; none without a log when the view is in no
// window.
std::optional<WindowId> command_window_of(const AppHandle& app, std::string_view label, std::string_view target,
                                          std::string_view tag, std::string_view failure_suffix);

// main: makes `child` a child of `parent`; false while the parent is hidden,
// or on an inactive Space unless `force` is set.
bool ensure_child_attached(const AppHandle& app, WindowId parent, WindowId child, bool force);

// any: registers the child and attaches it natively now or by the retries.
void attach_window_to_parent_inner(const AppHandle& app, std::string child, std::string parent, std::int32_t layer,
                                   std::source_location location = std::source_location::current());

// any: runs attempt `attempt` of `operation` on the main thread; one not done
// is tried again 50 ms later by the shell's clock, up to attempt 20.
void ready_attempt(const AppHandle& app, std::source_location location, std::shared_ptr<AttachOperation> operation,
                   std::uint8_t attempt);

// any: takes the window out of its native parent on the main thread; it stays
// visible and the registry is not touched.
void detach_window_inner(const AppHandle& app, std::string label);

// main: hides the visible registered children of `parent`; their entries stay.
void hide_attached_children(const AppHandle& app, std::string_view parent);

// any: restacks the registered children of `parent` on the main thread (at
// once when called there).
void reassert_children_order(const AppHandle& app, std::string parent);
// main: re-adds the visible registered children in registry order, in front
// of the parent's other (tab) children.
void reassert_children_order_on_main(const AppHandle& app, std::string_view parent);

// main: the native half of a present. Errors: "window '{}' is unavailable",
// "parent window '{}' is unavailable", "attach '{}' -> '{}' would create a
// cycle".
std::expected<void, std::string> present_attached_window_checked(const AppHandle& app, std::string_view child,
                                                                 std::string_view parent, std::int32_t layer);

// main: the browser tab core's entry after it showed a tab window whose
// content view is `view` (may be null): true when that window is now a child
// of `parent_label` of `app`, the application the tab belongs to.
bool on_native_child_shown(const AppHandle& app, const platform::shell::NativeHandle* view,
                           std::string_view parent_label, bool force);

// any: hands `closure` to the shell's run-on-main-thread operation; a refusal
// drops it and is logged.
void on_main_thread(const AppHandle& app, std::function<void(const AppHandle&)> closure);

}  // namespace bc::plugins::window::attach_window::native
