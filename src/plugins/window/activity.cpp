/*
 * Works out which window label is active and emits an event when that answer changes.
 * Notifications update app_active and key_chain on the main thread, then schedule_refresh starts a
 * task; the task has resolve_active_window run activity_resolve_here back on the main thread, and
 * publish_if_changed compares the numbered result with the last one. active_window_label uses the
 * same resolution but leaves the published state alone. The publish lock is taken before the
 * last-decision lock, and only after the main-thread step has ended.
 */
#include "plugins/window/activity.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/shell/app_handle.hpp"
#include "plugins/window/services.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::activity {

namespace {

namespace windowing = platform::windowing;
using platform::shell::AppHandle;
using windowing::WindowId;

constexpr std::string_view activity_log_target = "brindlecourt_lib::plugins::window::activity";

ActivityState& activity_state_of(const AppHandle& app) { return services_of(app).activity; }

// Steps C1 to C6 on the main thread.
std::optional<Decision> activity_resolve_here(const AppHandle& app) {
    auto& state = activity_state_of(app);
    // An empty label is still a decision, meaning background, and can be published; the
    // std::nullopt at the end means undecided and leaves the last state in place.
    if (!state.app_active.load()) return Decision{std::nullopt};
    const auto windows = app.windows();
    for (const auto& window : windows) {
        if (window.webviews().empty()) continue;
        // A failed focus query counts as not focused.
        if (auto focused = window.is_focused(); focused && *focused) return Decision{window.label()};
    }
    std::optional<std::vector<WindowId>> chain;
    {
        std::lock_guard lock(state.chain_mutex);
        // Copied so that the lock is not held while key_owner_label queries the windows.
        chain = state.key_chain;
    }
    if (chain) {
        if (auto owner = key_owner_label(app, *chain)) return Decision{std::move(owner)};
    }
    if (app.webview("main")) return Decision{std::string("main")};
    return std::nullopt;
}

// With nothing published yet any decision differs, even one without a label.
bool activity_differs(const std::optional<Decision>& last, const Decision& next) { return !last || *last != next; }

void activity_install_observers(const AppHandle& app) {
    static constexpr std::string_view names[] = {
        windowing::notification::kAppDidBecomeActive,
        windowing::notification::kAppDidResignActive,
        windowing::notification::kWindowDidBecomeKey,
        windowing::notification::kWindowDidResignKey,
    };
    auto& server = app.window_server();
    for (std::string_view name : names) {
        // The server belongs to the shell, so a block holding a strong handle
        // would keep its own owner alive.
        auto added = server.add_observer(std::string(name), std::nullopt,
                                         [weak = app.downgrade()](const windowing::Notification& note) {
                                             if (auto handle = weak.lock()) on_notification(*handle, note);
                                         });
        if (!added) {
            log::error(activity_log_target, "[window_activity] failed to observe {}: {}", name,
                       added.error().to_string());
        }
    }
}

}  // namespace

Json write_json(const WindowActivityChangedEvent& event) { return json::write(event.data); }

// The window is added before it is looked up, so it stays in the chain even when the lookup fails.
// A tooltip 7 under window 3, which has no parent, gives {7, 3}. The limit also ends the walk
// should the parents form a loop.
std::vector<WindowId> window_chain(windowing::WindowServer& server, WindowId window, std::size_t limit) {
    std::vector<WindowId> chain;
    std::optional<WindowId> next = window;
    while (next && chain.size() < limit) {
        chain.push_back(*next);
        auto info = server.window(*next);
        if (!info) break;
        next = info->parent;
    }
    return chain;
}

std::optional<std::string> key_owner_label(const AppHandle& app, const std::vector<WindowId>& chain) {
    std::vector<std::pair<std::string, WindowId>> owners;
    for (const auto& window : app.windows()) {
        if (window.webviews().empty()) continue;
        // A window without a handle or without a native window is left out.
        auto handle = window.native_handle();
        if (handle && handle->window) owners.emplace_back(window.label(), *handle->window);
    }
    // The chain is the outer loop so that the nearest ancestor wins, whatever order the windows
    // are listed in: with chain {7, 3, 1} and owners main = 1, settings = 3, the answer is
    // settings.
    for (WindowId entry : chain) {
        for (const auto& [label, id] : owners) {
            if (id == entry) return label;
        }
    }
    return std::nullopt;
}

// Notifications that change no state here, such as a key change without an object, still schedule
// a refresh; publish_if_changed sends nothing if the decision is the same.
void on_notification(const AppHandle& app, const windowing::Notification& note) {
    namespace names = windowing::notification;
    auto& state = activity_state_of(app);
    if (note.name == names::kAppDidBecomeActive) {
        state.app_active.store(true);
    } else if (note.name == names::kAppDidResignActive) {
        state.app_active.store(false);
    } else if (note.name == names::kWindowDidBecomeKey && note.object) {
        auto chain = window_chain(app.window_server(), *note.object, chain_limit);
        std::lock_guard lock(state.chain_mutex);
        state.key_chain = std::move(chain);
    } else if (note.name == names::kWindowDidResignKey && note.object) {
        // A resign that arrives after another window became key keeps the
        // newer chain.
        std::lock_guard lock(state.chain_mutex);
        // The front entry is the key window itself, the rest are its parents. If B became key
        // first, a late resign of A does not match.
        if (state.key_chain && !state.key_chain->empty() && state.key_chain->front() == *note.object) {
            state.key_chain.reset();
        }
    }
    schedule_refresh(app);
}

void init(const AppHandle& handle) {
    startup_journal::record("plugins::window::activity::init");
    // Elsewhere the sampling is skipped and app_active keeps its initial false until a
    // notification changes it.
    if (handle.is_main_thread()) {
        auto& server = handle.window_server();
        auto active = server.is_active();
        auto& state = activity_state_of(handle);
        state.app_active.store(active && *active);
        std::optional<std::vector<WindowId>> chain;
        if (auto key = server.key_window(); key && *key) chain = window_chain(server, **key, chain_limit);
        std::lock_guard lock(state.chain_mutex);
        state.key_chain = std::move(chain);
    }
    // The server takes observers on the main thread only.
    auto installed = handle.run_on_main_thread([handle] { activity_install_observers(handle); });
    if (!installed) {
        log::error(activity_log_target, "[window_activity] failed to install observers: {}",
                   installed.error().to_string());
    }
    schedule_refresh(handle);
    log::info(activity_log_target, "Window activity handling initialized");
}

void RefreshCount::started() {
    std::lock_guard lock(m_mutex);
    ++m_count;
}

// Needs an earlier matching started(): the unsigned count would otherwise wrap below zero and
// wait_idle would not see it as idle.
void RefreshCount::finished() {
    std::lock_guard lock(m_mutex);
    if (--m_count == 0) m_idle.notify_all();
}

bool RefreshCount::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping and after each wake-up, so an already idle count
    // returns true at once.
    return m_idle.wait_for(lock, limit, [&] { return m_count == 0; });
}

void schedule_refresh(const AppHandle& app) {
    std::shared_ptr<RefreshCount> refreshes = activity_state_of(app).refreshes;
    // Counted before the spawn: the task may finish before spawn returns, and its finished() must
    // find the count raised.
    refreshes->started();
    const bool spawned = runtime::spawn([app, refreshes] {
        publish_if_changed(app);
        refreshes->finished();
    });
    if (!spawned) {
        // The runtime is shutting down: the application is leaving anyway.
        refreshes->finished();
    }
}

Result<Resolution> resolve_active_window(const AppHandle& app) {
    // Shared: a step already running when the wait gives up still finishes.
    auto resolution = std::make_shared<Resolution>();
    auto ran = app.call_on_main(
        [app, resolution] {
            // Numbered in the same step that decides, so number order is decision order. The first
            // number is 1, above the initial last_sequence of 0, so the first decision is not
            // taken for a stale one.
            resolution->sequence = ++activity_state_of(app).next_sequence;
            resolution->decision = activity_resolve_here(app);
        },
        resolve_timeout);
    if (!ran) return fail("{}", ran.error().text);
    return std::move(*resolution);
}

void publish_if_changed(const AppHandle& app) {
    auto resolution = resolve_active_window(app);
    if (!resolution) {
        log::warn(activity_log_target, "[window_activity] resolution did not run on the main thread: {}",
                  resolution.error().to_string());
        return;
    }
    if (!resolution->decision) return;
    const Decision& decision = *resolution->decision;

    auto& state = activity_state_of(app);
    // Held until the emit is done, so a second task cannot send its event in between.
    std::lock_guard publishing(state.publish_mutex);
    {
        std::lock_guard lock(state.last_mutex);
        // An older decision than one already compared would overwrite a newer
        // state; an unchanged newer decision still makes it stale.
        if (resolution->sequence <= state.last_sequence) return;
        // Say 6 finds the label unchanged: it still moves the number on from 4, so a late 5 is
        // dropped by the check above.
        state.last_sequence = resolution->sequence;
        if (!activity_differs(state.last_decision, decision)) return;
        state.last_decision = decision;
    }
    // last_mutex is released by now, so active_window_label can read the state while the event
    // goes out.
    log::info(activity_log_target, "[window_activity] active window: {}", decision.label.value_or("none"));
    const WindowActivityChangedEvent event{WindowActivityData{decision.label}};
    if (auto sent = app.emit_type(event_type_name, write_json(event)); !sent) {
        log::error(activity_log_target, "[window_activity] failed to emit activity: {}", sent.error().to_string());
    }
}

std::optional<std::string> active_window_label(const AppHandle& app) {
    auto resolution = resolve_active_window(app);
    if (!resolution) {
        log::warn(activity_log_target, "[window_activity] resolution did not run on the main thread: {}",
                  resolution.error().to_string());
    } else if (resolution->decision) {
        // May be empty: a background decision is returned as it is, not replaced by the last
        // published label.
        return resolution->decision->label;
    }
    auto& state = activity_state_of(app);
    std::lock_guard lock(state.last_mutex);
    return state.last_decision ? state.last_decision->label : std::nullopt;
}

namespace testing {

std::shared_ptr<RefreshCount> refreshes_of(const AppHandle& app) { return activity_state_of(app).refreshes; }

bool wait_for_refreshes(const AppHandle& app, std::chrono::milliseconds limit) {
    return refreshes_of(app)->wait_idle(limit);
}

}  // namespace testing

}  // namespace bc::plugins::window::activity
