/*
 * Folds the main window by minimising it and undoes this when the window comes back, driven by
 * window-server notifications. FoldState's `fold` carries the progress: 0 is unfolded, 1 is
 * requested but not yet minimised, 2 is folded. A fold runs from fold_window_inner to fold_on_main
 * and, for a full-screen window, on to the exit observer, which minimises it once full screen is
 * left. The deminiaturize observer takes 2 back to 0 and, if the window was full screen, re-enters
 * that before the unfold is announced. Watchdogs started by arm end a step whose notification does
 * not come.
 */
#include "plugins/folding/window_fold.hpp"

#include <memory>

#include "platform/shell/service_state.hpp"

#include "platform_specific/configure_presentation_options.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/folding/common.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "plugins/shortcuts/shortcuts.hpp"
#include "plugins/window/attach_window_native.hpp"
#include "plugins/window/attach_window_timers.hpp"
#include "types/unfolding_window.hpp"
#include "types/window_mode.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::folding::window_fold {

// The fold state is one object per application, and state_of finds it as a service, so this must
// run on the builder before any fold or observer does.
void install(platform::shell::Builder& builder) {
    platform::shell::give_service(builder, std::make_shared<FoldState>());
}

FoldState& state_of(const platform::shell::AppHandle& app) { return platform::shell::service_of<FoldState>(app); }

namespace {

namespace shell = platform::shell;
namespace ws = platform::windowing;
namespace dnd = set_do_not_disturb::controller;
namespace po = platform_specific::configure_presentation_options;

constexpr std::string_view target = "brindlecourt_lib::plugins::folding::macos";

void emit_fold(const shell::AppHandle& app) {
    (void)app.emit_type("FoldWindowEvent", write_json(types::unfolding_window::FoldWindowEvent{}));  // ignored
}

void emit_unfold(const shell::AppHandle& app) {
    (void)app.emit_type("UnfoldWindowEvent", write_json(types::unfolding_window::UnfoldWindowEvent{}));  // ignored
}

void emit_fullscreen_changed(const shell::AppHandle& app, bool fullscreen) {
    (void)app.emit_type("MainWindowFullscreenChangedEvent",
                        json::write(types::window_mode::MainWindowFullscreenChangedEvent{fullscreen}));  // ignored
}

// A window the server has no information on counts as not full screen, and in is_minimized as not
// minimised, so fold_watchdog abandons a fold whose window is gone.
bool is_fullscreen(ws::WindowServer& server, ws::WindowId id) {
    auto info = server.window(id);
    return info && (info->spec.style_mask & ws::style::kFullScreen) != 0;
}

bool is_minimized(ws::WindowServer& server, ws::WindowId id) {
    auto info = server.window(id);
    return info && info->minimized;
}

// The fold's minimise happened: the shortcuts go until the window is back.
void finish_fold_shortcuts(const shell::AppHandle& app) {
    shortcuts::set_minimized(app, true);
    shortcuts::sync_active_state(app);
}

// Each caller first wins an atomic exchange on `fold` or `pending_unfold_emit`, so that a watchdog
// and an observer cannot both announce the same unfold.
void announce_unfold(const shell::AppHandle& app) {
    dnd::on_display_changed(dnd::DisplayChange::unfolded());
    emit_unfold(app);
}

// Main thread: the watchdog of the fold of generation `generation`.
void fold_watchdog(const shell::AppHandle& app, ws::WindowId id, std::uint64_t generation) {
    // Something newer has replaced this timer: a fold armed with generation 5 and then unfolded
    // leaves the counter at 6, and the late watchdog returns here.
    if (state_of(app).generation.load() != generation) return;
    ws::WindowServer& server = app.window_server();
    const std::uint8_t state = state_of(app).fold.load(std::memory_order_acquire);
    // State 1 means the exit from full screen was not seen; state 2 without a minimised window
    // means the minimise had no effect. State 2 with a minimised window is a completed fold and is
    // left alone.
    const bool stuck = state == 1 || (state == 2 && !is_minimized(server, id));
    if (!stuck) return;
    std::uint8_t expected = state;
    // Succeeds only if the state is still the one judged above; if a notification moved it
    // meanwhile, its observer handles the rest.
    if (!state_of(app).fold.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    log::warn(target, "[fold_window_inner] fold did not finish within 5000 ms (state={}), abandoning it", state);
    // finish_fold_shortcuts runs only along with the step to 2, so a fold stuck in state 1 has no
    // shortcuts to bring back.
    if (state == 2) {
        shortcuts::set_minimized(app, false);
        shortcuts::sync_active_state(app);
    }
    announce_unfold(app);
    // fold_on_main turned the options off in advance; a window that never left full screen gets
    // them back.
    po::set_presentation_options(app, is_fullscreen(server, id));
}

// Main thread: the watchdog of an unfold waiting for full screen.
void unfold_watchdog(const shell::AppHandle& app, ws::WindowId id, std::uint64_t generation) {
    if (state_of(app).generation.load() != generation) return;
    // Shared with the did-enter observer: whichever comes first clears the flag and announces, and
    // the other finds it false.
    if (!state_of(app).pending_unfold_emit.exchange(false)) return;
    log::warn(target, "[unfolding] full screen was not re-entered within 5000 ms, announcing the unfold");
    // The deminiaturize observer had already set the full-screen options, which must go again if
    // the window stayed out of full screen.
    if (!is_fullscreen(app.window_server(), id)) po::set_presentation_options(app, false);
    announce_unfold(app);
}

void arm(const shell::AppHandle& app, void (*watchdog)(const shell::AppHandle&, ws::WindowId, std::uint64_t),
         ws::WindowId id) {
    // Raising the counter also retires the watchdogs armed before. With the counter at 4, the new
    // one carries 5, and one still holding 4 does nothing when it fires.
    const std::uint64_t generation = state_of(app).generation.fetch_add(1) + 1;
    window::attach_window::MainThreadTimers::of(app).run_after(
        watchdog_delay, [watchdog, id, generation](const shell::AppHandle& a) { watchdog(a, id, generation); });
}

// Main thread: the fold itself.
void fold_on_main(const shell::AppHandle& app, const shell::Window& window) {
    auto handle = window.native_handle();
    if (!handle || !handle->window) {
        log::error(target, "[fold_window_inner] ns_window() failed: {}, aborting fold",
                   handle ? std::string("the view is in no window") : handle.error().to_string());
        // No watchdog is armed yet, so without this reset the state would stay 1 and later folds
        // would be ignored as already in progress.
        state_of(app).fold.store(0, std::memory_order_release);
        return;
    }
    const ws::WindowId id = *handle->window;
    ws::WindowServer& server = app.window_server();
    const bool fullscreen = is_fullscreen(server, id);
    // Recorded before full screen is left, because the deminiaturize observer reads it to decide
    // whether to go back.
    state_of(app).was_fullscreen.store(fullscreen, std::memory_order_release);
    window::attach_window::native::hide_attached_children(app, "main");
    dnd::on_display_changed(dnd::DisplayChange::folded());
    emit_fold(app);
    po::set_presentation_options(app, false);
    // Armed ahead of both window calls, so the watchdog covers the full-screen exit as well as the
    // direct minimise.
    arm(app, fold_watchdog, id);
    if (fullscreen) {
        (void)server.toggle_full_screen(id);  // the exit observer finishes the fold
        return;
    }
    (void)server.miniaturize(id);  // one that does not happen is the watchdog's
    // The state is 1 or 2 whenever this minimise is notified, so the did-miniaturize observer's
    // exchange from 0 fails and does not take it for the user's.
    state_of(app).fold.store(2, std::memory_order_release);
    finish_fold_shortcuts(app);
}

}  // namespace

// The closure holds its own copy of the app, so the caller's reference need not outlive the post.
void post_to_main(const shell::AppHandle& app, std::function<void(const shell::AppHandle&)> closure) {
    (void)browser::ui_thread::run_on_app_main(  // a gone dispatch thread was logged there
        [app, closure = std::move(closure)] { closure(app); });
}

std::expected<void, types::error::Error> fold_window_inner(const shell::AppHandle& app, const shell::Window& window) {
    std::uint8_t expected = 0;
    // One caller wins the step from 0 to 1. Otherwise `expected` receives the current state, for
    // instance 2 for a window already folded, and the request still counts as a success.
    if (!state_of(app).fold.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        log::info(target, "[fold_window_inner] ignored: fold already in progress (state={})", expected);
        return {};
    }
    if (auto posted = app.run_on_main_thread([app, window] { fold_on_main(app, window); }); !posted) {
        log::error(target, "[fold_window_inner] run_on_main_thread failed: {}", posted.error().to_string());
        state_of(app).fold.store(0, std::memory_order_release);
        return std::unexpected(types::error::Error{500, "Os Error"});
    }
    return {};
}

// Needs the main window to have its native window already, since the observers are tied to that
// id; otherwise it logs and registers none.
void start_unfolding_listener_inner(const shell::AppHandle& app) {
    startup_journal::record("plugins::folding::macos::start_unfolding_listener_inner(app)");
    auto main = common::get_main_window(app);
    if (!main) {
        log::error(target, "[start_unfolding_listener_inner] fail get webview window: {}", main.error());
        return;
    }
    auto handle = main->native_handle();
    if (!handle || !handle->window) {
        log::error(target, "[start_unfolding_listener_inner] ns_window() failed: {}, observers not registered",
                   handle ? std::string("the view is in no window") : handle.error().to_string());
        return;
    }
    const ws::WindowId id = *handle->window;
    ws::WindowServer& server = app.window_server();
    auto observe = [&](std::string_view name, std::function<void(const shell::AppHandle&)> block) {
        if (auto added = server.add_observer(std::string(name), id,
                                             [app, block = std::move(block)](const ws::Notification&) { block(app); });
            !added) {
            log::error(target, "[start_unfolding_listener_inner] {}", added.error().to_string());
        }
    };
    observe(ws::notification::kWindowDidExitFullScreen, [id](const shell::AppHandle& a) {
        emit_fullscreen_changed(a, false);
        // In state 0 or 2 no fold is waiting for this exit, so only the event goes out.
        if (state_of(a).fold.load(std::memory_order_acquire) != 1) return;
        (void)a.window_server().miniaturize(id);
        state_of(a).fold.store(2, std::memory_order_release);
        finish_fold_shortcuts(a);
    });
    observe(ws::notification::kWindowDidDeminiaturize, [id](const shell::AppHandle& a) {
        std::uint8_t expected = 2;
        // Takes only a completed fold back to 0; after fold_watchdog has abandoned one, the state
        // is 0 and the unfold is not announced twice.
        if (!state_of(a).fold.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
        shortcuts::set_minimized(a, false);
        shortcuts::sync_active_state(a);
        ws::WindowServer& s = a.window_server();
        if (state_of(a).was_fullscreen.load(std::memory_order_acquire) && !is_fullscreen(s, id)) {
            po::set_presentation_options(a, true);
            // Flag and watchdog are set before the toggle, so a did-enter notification finds the
            // flag however early it arrives. Arming also retires the fold's watchdog.
            state_of(a).pending_unfold_emit.store(true);
            arm(a, unfold_watchdog, id);
            (void)s.toggle_full_screen(id);  // did-enter announces the unfold
            return;
        }
        state_of(a).generation.fetch_add(1);  // the fold is over: its watchdog has nothing to do
        announce_unfold(a);
    });
    observe(ws::notification::kWindowDidMiniaturize, [id](const shell::AppHandle& a) {
        std::uint8_t expected = 0;
        // From 0 no commanded fold is under way; 1 or 2 means fold_on_main or the exit observer
        // caused this minimise and has done the work below.
        if (!state_of(a).fold.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;
        // The user minimised the window: a fold as well, shortcuts left alone.
        state_of(a).was_fullscreen.store(is_fullscreen(a.window_server(), id), std::memory_order_release);
        post_to_main(a, [](const shell::AppHandle& b) {
            window::attach_window::native::hide_attached_children(b, "main");
        });
        dnd::on_display_changed(dnd::DisplayChange::folded());
        emit_fold(a);
    });
    observe(ws::notification::kWindowDidEnterFullScreen, [](const shell::AppHandle& a) {
        emit_fullscreen_changed(a, true);
        // The flag is set only while an unfold waits for full screen; when the user enters it at
        // other times, just the change event is sent.
        if (state_of(a).pending_unfold_emit.exchange(false)) announce_unfold(a);
    });
}

}  // namespace bc::plugins::folding::window_fold
