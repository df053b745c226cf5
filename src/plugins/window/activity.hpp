#pragma once

// Which of the application's labelled windows the user works in, or that the
// application is in the background. The window server's activation and
// key-window notifications keep a small state (active flag, key window and its
// native parents); after each one a refresh task works out the active label
// and sends "window-activity-changed-event" to every window when it differs
// from the last one sent. get_active_window_label answers the same on demand.
//
// Only the shell's web-view windows count. Another native window that is key
// (a browser tab, a tooltip) leads to the web-view window it hangs under,
// through its native parents.
//
// Threads. init and the observer blocks run on the main thread and are the
// only writers of the active flag and the key chain. Refreshes and the
// command run on runtime threads; their resolution is one main-thread step
// (bounded by resolve_timeout, logged when it does not run, never run late)
// that also takes a sequence number there, so decisions are ordered as the
// main thread made them. Publication then holds only the publish lock, never
// across a main-thread wait, and drops a decision older than the last one
// published: the latest state wins and events leave in decision order.
//
// The state is the application's (ActivityState, held in the window room's
// services); there is no teardown (observers live as long as the window
// server).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windowing/server.hpp"
#include "runtime/clock.hpp"
#include "util/json_record.hpp"

namespace bc::platform::shell {
class App;
class AppHandle;
}  // namespace bc::platform::shell

namespace bc::plugins::window::activity {

// The key window and at most 15 ancestors.
inline constexpr std::size_t chain_limit = 16;
// How long a resolution waits for the main thread, by the shell's clock.
inline constexpr runtime::Duration resolve_timeout = std::chrono::milliseconds(2000);

// The event's data: {"label": "main"} or {"label": null}.
struct WindowActivityData {
    // The active window's label; none while the application is in the
    // background (documented by window_activity_label_doc).
    std::optional<std::string> label;

    friend bool operator==(const WindowActivityData&, const WindowActivityData&) = default;
};

// The documentation of WindowActivityData::label, for the front end's
// declarations (kept word for word, leading space included).
inline constexpr std::string_view window_activity_label_doc =
    " Label активного окна либо `null`, если приложение не в фокусе.";

constexpr auto json_record(bc::json::Tag<WindowActivityData>) {
    using namespace bc::json;
    return record<WindowActivityData>("WindowActivityData", Unknown::Ignore,
                                      field("label", &WindowActivityData::label));
}

// The event's payload: the data itself, with no wrapping key.
struct WindowActivityChangedEvent {
    WindowActivityData data;
};

Json write_json(const WindowActivityChangedEvent& event);

inline constexpr std::string_view event_type_name = "WindowActivityChangedEvent";

// A resolution's decision: a label, or no active window (the application is
// in the background).
struct Decision {
    std::optional<std::string> label;
    friend bool operator==(const Decision&, const Decision&) = default;
};

// No decision: the application is active but no label was found.
struct Resolution {
    std::optional<Decision> decision;
    // Taken on the main thread; later steps have larger numbers.
    std::uint64_t sequence = 0;
};

// The tracking state of one application.
// The refreshes of one application under way. Its refresh tasks share it, so
// that a test can wait for quiet also after the application is gone.
class RefreshCount {
public:
    void started();
    void finished();
    // Waits until none is under way, at most `limit` of real time; false
    // when some are still running.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_count = 0;
};

struct ActivityState {
    // Written only on the main thread (init and the observer blocks) and read
    // by the resolution step, which runs there too.
    std::atomic<bool> app_active{false};
    std::mutex chain_mutex;
    std::optional<std::vector<platform::windowing::WindowId>> key_chain;
    // Never published (no decision stored), or the last decision published
    // with the sequence number of the newest decision compared against it.
    std::mutex last_mutex;
    std::optional<Decision> last_decision;
    std::uint64_t last_sequence = 0;
    // Makes publications run one at a time; never held across a main-thread
    // wait.
    std::mutex publish_mutex;
    // Taken on the main thread only.
    std::atomic<std::uint64_t> next_sequence{0};
    const std::shared_ptr<RefreshCount> refreshes = std::make_shared<RefreshCount>();
};

// Starts tracking: samples the state (on the main thread only), installs the
// four observers and schedules the first refresh, which always publishes
// unless it has no decision. Called once, by the set-up hook.
void init(const platform::shell::AppHandle& app);

// One detached runtime task that calls publish_if_changed once.
void schedule_refresh(const platform::shell::AppHandle& app);

// Resolves and, when the decision differs from the last one published (and is
// not older than it), logs and emits the event.
void publish_if_changed(const platform::shell::AppHandle& app);

// The resolution, in one main-thread step. Fails when the step did not run
// (the loop ended, or the main thread did not take it within resolve_timeout);
// the step then never runs.
Result<Resolution> resolve_active_window(const platform::shell::AppHandle& app);

// The identities of `window` and its successive parents, at most `limit`.
// Main thread.
std::vector<platform::windowing::WindowId> window_chain(platform::windowing::WindowServer& server,
                                                        platform::windowing::WindowId window, std::size_t limit);

// The label of the first chain entry that is the native window of a web-view
// window. Main thread.
std::optional<std::string> key_owner_label(const platform::shell::AppHandle& app,
                                           const std::vector<platform::windowing::WindowId>& chain);

// An observer block's work for one notification (step B): updates the state
// and schedules a refresh. Main thread.
void on_notification(const platform::shell::AppHandle& app, const platform::windowing::Notification& note);

// get_active_window_label: the resolved label; with no decision (or when the
// resolution did not run) the last published label. Never fails, publishes
// nothing.
std::optional<std::string> active_window_label(const platform::shell::AppHandle& app);

namespace testing {
inline constexpr std::chrono::milliseconds refresh_wait{20000};
// The application's refreshes, to wait on also after it is gone.
std::shared_ptr<RefreshCount> refreshes_of(const platform::shell::AppHandle& app);
// Waits until every refresh the application scheduled has finished, at most
// `limit` of real time; false when some are still running.
bool wait_for_refreshes(const platform::shell::AppHandle& app, std::chrono::milliseconds limit = refresh_wait);
}  // namespace testing

}  // namespace bc::plugins::window::activity
