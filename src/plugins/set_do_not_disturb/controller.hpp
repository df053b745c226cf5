#pragma once

// The display-mode controller: the mode the application asked for (windowed
// or full screen) and whether the main window is folded give the effective
// mode; each change of the effective mode asks the platform to switch
// do-not-disturb on (full screen) or to give the user's setting back
// (windowed). Only the newest request acts (tickets). Any thread.

#include <atomic>
#include <expected>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "runtime/oneshot.hpp"
#include "types/error.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::set_do_not_disturb::controller {

enum class AppDisplayMode : std::uint8_t { Windowed = 0, Fullscreen = 1 };

constexpr auto json_enum(json::Tag<AppDisplayMode>) {
    return json::enumeration<AppDisplayMode>("AppDisplayMode", {{AppDisplayMode::Windowed, "windowed"},
                                                                {AppDisplayMode::Fullscreen, "fullscreen"}});
}

// "Windowed" / "Fullscreen".
std::string_view debug_name(AppDisplayMode mode);

// The controller's input.
struct DisplayChange {
    enum class Kind : std::uint8_t { Mode, Folded, Unfolded };
    Kind kind = Kind::Mode;
    AppDisplayMode mode = AppDisplayMode::Windowed;  // for Mode

    static DisplayChange of(AppDisplayMode m) { return {Kind::Mode, m}; }
    static DisplayChange folded() { return {Kind::Folded, AppDisplayMode::Windowed}; }
    static DisplayChange unfolded() { return {Kind::Unfolded, AppDisplayMode::Windowed}; }
};

// "Folded", "Unfolded", "Mode(Fullscreen)".
std::string debug_string(const DisplayChange& change);

struct DisplayState {
    AppDisplayMode mode = AppDisplayMode::Windowed;
    bool folded = false;
};

struct DndState {
    bool enabled_by_app = false;
};

// The statics, created zeroed and never freed.
struct Guarded {
    std::mutex mutex;
    DisplayState state;
};
Guarded& DISPLAY_STATE();
extern std::atomic<std::uint64_t> LATEST_REQUEST_TICKET;
struct GuardedDnd {
    std::mutex mutex;
    DndState state;
};
GuardedDnd& DND_STATE();
extern std::atomic<bool> DND_SHUTDOWN_STARTED;

AppDisplayMode effective_mode(const DisplayState& state);

// Records the change; when the effective mode changed, takes a ticket and
// starts the apply task on the blocking pool. Returns at once.
void on_display_changed(DisplayChange change);

// The apply task's body: acts only for the newest ticket (and, to switch
// on, only before the exit started).
std::expected<void, types::error::Error> apply_display_mode(AppDisplayMode mode, std::uint64_t ticket);

// Starts the thread "dnd-recovery" (once, by the set-up hook).
void recover_do_not_disturb_state();
// The platform's recovery, exactly once per process; later calls wait for it.
void ensure_recovered();

// The exit's restore: sets DND_SHUTDOWN_STARTED and starts the thread
// "dnd-restore", which puts the user's setting back if the controller
// changed it and then sends the completion.
runtime::OneShotReceiver<std::monostate> spawn_restore_do_not_disturb_on_exit();
std::expected<void, types::error::Error> apply_restore_on_exit();

namespace testing {
// Back to the start state; waits for apply tasks started before.
void reset();
// Calls the platform's switches as if the desktop had them (true) or not
// (false); nothing: the platform's own answer.
void force_platform_switches(std::optional<bool> switches);
// Only waits for the apply tasks started so far.
void reset_wait_only();
// Apply tasks started and finished so far.
std::uint64_t applies_finished();
}  // namespace testing

}  // namespace bc::plugins::set_do_not_disturb::controller
