#pragma once

#include <functional>

// The shell's shared core behind AppHandle, Window and Webview. Private to
// platform/shell.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.hpp"
#include "runtime/timer.hpp"

namespace bc::platform::shell::detail {

struct AsyncMainCall;

// Guarded by ShellCore::model_mutex.
struct WebviewRecord {
    std::string label;
    std::string window_label;
    std::string token;
    std::string url;
    bool alive = true;
    // The first responder of its window (one web view per window here).
    bool first_responder = true;
    // The window sets of window_label, worked out at the first plugin call
    // (bit 63: known). Any thread.
    std::atomic<std::uint64_t> window_sets{0};
    // Plugin commands refused to this web view and logged already.
    std::mutex refusals_mutex;
    std::set<std::string, std::less<>> refusals;
};

// Guarded by ShellCore::model_mutex. The window's state lives in the window
// server; the record only names the server window.
struct WindowRecord {
    std::string label;
    std::string title;
    windowing::WindowId native = 0;
    // The server observers that turn notifications into window events.
    std::vector<windowing::ObserverId> observers;
    // The top left last reported by Moved: AppKit moves the origin (bottom
    // left) on a resize too, which is no move for the front end. Main thread.
    Position reported_position;
    bool alive = true;
    std::vector<std::shared_ptr<WebviewRecord>> webviews;
    std::map<WindowOp, std::deque<std::string>> failures;
    // Told on the main thread when a full-screen transition begins.
    std::vector<std::function<void(bool entering)>> fullscreen_observers;
};

// Calls of one application whose answer slot is still held.
using LiveCalls = std::atomic<std::size_t>;

// One call's answer slot, shared by the resolver and, while it dispatches,
// the shell. Its callback runs at most once: on the first answer, or with
// Dropped when the last reference goes away unanswered. While it lives it
// counts in `live` (when given).
struct ResolverState {
    ResolverState(std::string command_name, InvokeCallback callback, ReplyForm reply_form = ReplyForm::Tree,
                  std::shared_ptr<LiveCalls> live = {})
        : command(std::move(command_name)), form(reply_form), on_outcome(std::move(callback)), m_live(std::move(live)) {
        if (m_live) m_live->fetch_add(1, std::memory_order_relaxed);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;
    ~ResolverState();

    bool answer(InvokeOutcome outcome);
    bool is_answered() const;

    const std::string command;
    const ReplyForm form;

private:
    // Ready text parsed for a Tree caller (and checked for a Text caller in
    // checked builds); text that is not JSON becomes a rejection, never a
    // reply.
    void settle_text(InvokeOutcome& outcome) const;

    mutable std::mutex m_mutex;
    bool m_answered = false;
    InvokeCallback on_outcome;
    std::shared_ptr<LiveCalls> m_live;
};

enum class LoopPhase : std::uint8_t { NotStarted, Running, Ended };

struct ListenerEntry {
    ListenerId id;
    std::string event;
    std::optional<std::string> target;
    std::shared_ptr<EventListener> listener;
};

struct ShellCore : std::enable_shared_from_this<ShellCore> {
    // ---- the main loop (loop_mutex) ----
    mutable std::mutex loop_mutex;
    std::condition_variable loop_cv;
    std::deque<runtime::Task> queue;
    LoopPhase phase = LoopPhase::NotStarted;
    std::thread::id main_thread;
    std::optional<int> exit_code;
    // Main thread only.
    bool stop_requested = false;
    RunEventHandler run_handler;
    SetupHook setup_hook;
    AppContext context;
    bool built = false;

    // ---- the window server (its state belongs to the main thread) ----
    std::shared_ptr<runtime::Clock> clock;
    std::unique_ptr<windowing::WindowServer> server;
    // The calls of call_on_main_async that wait for their step, by deadline,
    // and one timer on the shell's clock for the earliest (deadline_mutex).
    std::mutex deadline_mutex;
    std::multimap<runtime::TimePoint, std::shared_ptr<AsyncMainCall>> async_deadlines;
    std::optional<runtime::TimePoint> armed_sweep;
    std::unique_ptr<runtime::TimerService> deadline_timers;
    void forget_deadline(AsyncMainCall& call);
    void arm_deadline_sweep(runtime::TimePoint at);
    void sweep_deadlines();

    // ---- the window model (model_mutex) ----
    mutable std::mutex model_mutex;
    std::vector<std::shared_ptr<WindowRecord>> windows;
    std::map<std::string, std::shared_ptr<WebviewRecord>, std::less<>> by_token;

    // ---- guarded by their own locks ----
    StateRegistry states;
    EventRegistry events;
    ResourceTable resources;

    mutable std::mutex listener_mutex;
    std::vector<ListenerEntry> listeners;
    ListenerId next_listener = 1;

    mutable std::mutex sink_mutex;
    std::shared_ptr<const FrontendSink> sink;

    // Shared with the calls' answer slots, which may outlive the core.
    const std::shared_ptr<LiveCalls> live_calls = std::make_shared<LiveCalls>(0);

    // ---- fixed once built (plugins_mutex for the list) ----
    InvokeHandler invoke_handler;
    assets::AssetSource asset_source;
    bool asset_source_given = false;
    AssetScope asset_scope;
    mutable std::mutex plugins_mutex;
    std::vector<std::shared_ptr<Plugin>> plugins;
    // Replaced by build() with the context's producer.
    std::shared_ptr<Authority> authority = std::make_shared<Authority>();
    bool command_gate = true;

    // Appends to the FIFO; false once the loop has ended.
    bool post(runtime::Task task);
    // As post, but a refused task is given back instead of destroyed.
    std::optional<runtime::Task> try_post(runtime::Task task);
    // True on the main thread while the loop runs, and on any thread while
    // it does not run.
    bool runs_here() const;
    std::expected<void, MainCallError> call_on_main(std::function<void()> step, runtime::Duration timeout,
                                                    bool run_late);
    void call_on_main_async(std::function<void()> step, runtime::Duration timeout,
                            std::function<void(MainCallError)> on_missed, bool run_late);
    // Runs `step` on the main thread and gives its result; waits without a
    // bound. Fails only when the loop ended before the step ran.
    template <class R, class F>
    Result<R> on_main(F&& step) {
        if (runs_here()) return step();
        std::optional<Result<R>> out;
        auto done = call_on_main([&] { out.emplace(step()); }, runtime::Duration::max(), false);
        if (!done || !out) return fail("the event loop has ended");
        return std::move(*out);
    }
    void make_server(std::shared_ptr<runtime::Clock> clock, std::vector<windowing::Screen> screens);
    // Main thread: hands one event to the run-event handler.
    void deliver(RunEvent& event);
    void post_window_events(std::vector<WindowEvent> events);
    // Main thread, from a posted closure: asks the handler, then stops the
    // loop unless it prevented the exit.
    void handle_exit_request(std::optional<int> code);
    void post_exit_request(std::optional<int> code);

    // Makes the window, then tells the plugins.
    Result<Window> create_window(const WindowConfig& config);
    Result<Window> make_window(const WindowConfig& config);
    Window window_handle(std::shared_ptr<WindowRecord> record);
    Webview webview_handle(std::shared_ptr<WebviewRecord> record);
    // Under model_mutex: the live window of that label.
    std::shared_ptr<WindowRecord> find_window_locked(std::string_view label) const;

    // Emission to the web views that match `target` (all when nothing).
    Result<void> emit(std::string_view event, const std::optional<std::string>& target, const Json& payload);
    std::shared_ptr<const FrontendSink> current_sink() const;
    // The web views that match `target` (all when nothing), in window order.
    std::vector<std::shared_ptr<WebviewRecord>> receivers(const std::optional<std::string>& target) const;

    std::shared_ptr<Plugin> find_plugin(std::string_view name) const;

    // The window sets of a web view's window label, cached on its record.
    WindowSetMask window_sets_of(const Webview& webview, const CommandPermissionTable& table) const;
    // True the first time `command` is refused to this web view (so the
    // refusal is logged once); a bounded record.
    bool first_refusal(const Webview& webview, std::string_view command) const;
};

}  // namespace bc::platform::shell::detail
