#pragma once

// The only ways browser code reaches its two special threads.
//
// The engine's UI thread (the installed engine's, see platform/cef/engine.hpp;
// in the application it is the shell's main thread): run_on_cef_ui,
// run_on_cef_ui_delayed and dispatch_cef_ui. A closure given to them owns
// what it captured (often engine objects) and runs at most once. A task the
// engine refuses (before it started, after it shut down, or with no engine
// installed at all) is leaked, never destroyed: destroying it here could
// release engine objects off the UI thread. The engine counts it
// (EngineCounts::leaked_tasks).
//
// The application main thread: run_on_app_main, through the process-wide
// queue APP_MAIN_QUEUE, drained by the thread "browser-app-main-dispatch",
// which hands each closure to the shell of the process's application handle.
// A closure sent from a main-thread callback therefore runs after that
// callback has returned.
//
// Every log record of this module is at error level, with target log_target.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/cef/handlers.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace bc::plugins::browser::ui_thread {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::ui_thread";

// How long dispatch_cef_ui waits for the UI thread's answer.
inline constexpr std::chrono::milliseconds dispatch_answer_bound{10000};

// The unit of work given to the engine: one closure in a slot under its own
// lock, taken out by the first execute. Made with one reference, the
// poster's; posting gives the engine a reference of its own. A closure that
// never ran is destroyed with the task, when its last reference goes (the
// engine layer sees that this happens on the UI thread).
class UiTask final : public platform::cef::Task {
public:
    static platform::cef::RefPtr<UiTask> make(runtime::Task closure);

    // UI thread (the engine calls it). Runs the closure the first time;
    // later calls find the slot empty and do nothing.
    void execute() override;

private:
    explicit UiTask(runtime::Task closure) : m_slot(std::move(closure)) {}

    // Held while the closure runs; nothing else takes it.
    std::mutex m_slot_mutex;
    runtime::Task m_slot;  // empty once taken
};

// Any thread. On the UI thread the closure runs now, inside this call, and
// its effects are visible on return; elsewhere it is posted and the call
// returns before it runs. True when it ran or was posted. False when the
// engine refused it: then it never runs and is never destroyed, and the
// refusal is logged with the caller's file and line. A caller on the UI
// thread must not hold a lock that the closure takes.
bool run_on_cef_ui(runtime::Task closure, std::source_location caller = std::source_location::current());

// Any thread. Always posts, also from the UI thread; the closure runs after
// `delay_ms` (handed to the engine unchanged). True when posted; false, with
// the closure leaked and the refusal logged, when refused.
bool run_on_cef_ui_delayed(std::int64_t delay_ms, runtime::Task closure,
                           std::source_location caller = std::source_location::current());

namespace detail {

// Wakes the caller of dispatch_cef_ui once the answer was sent or can no
// longer come. Any thread.
class AnswerBell {
public:
    void ring();
    // Blocks until rung or until `deadline` by `clock` (a ManualClock's
    // advance wakes it).
    void wait_until(runtime::Clock& clock, runtime::TimePoint deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_rung = false;
};

// The sending side of one answer, as it travels inside the closure: the bell
// rings after the send, or when the closure is destroyed without sending.
template <class T>
class AnswerSender {
public:
    AnswerSender(runtime::OneShotSender<T> sender, std::shared_ptr<AnswerBell> bell)
        : m_sender(std::move(sender)), m_bell(std::move(bell)) {}
    AnswerSender(AnswerSender&&) noexcept = default;
    AnswerSender& operator=(AnswerSender&&) = delete;
    ~AnswerSender() {
        if (!m_bell) return;                     // moved from
        m_sender = runtime::OneShotSender<T>();  // disconnects when nothing was sent
        m_bell->ring();
    }

    void send(T value) {
        // The caller may have stopped waiting; the value is dropped here then.
        (void)std::move(m_sender).send(std::move(value));
        m_bell->ring();
    }

private:
    runtime::OneShotSender<T> m_sender;
    std::shared_ptr<AnswerBell> m_bell;
};

// Logs the bound's expiry.
void log_no_answer();

}  // namespace detail

// For code on the async runtime (which may block): runs `closure` on the UI
// thread and gives its value. No value when the closure did not run: the
// engine refused it (at once, without waiting; logged as run_on_cef_ui's
// refusal with the caller's file and line), dropped it unrun (as soon as it
// is destroyed), or gave no answer within dispatch_answer_bound by `clock`
// (logged "dispatch_cef_ui: no answer from the UI thread within 10000 ms";
// the closure may still run later and its value is dropped). A caller on the
// UI thread gets the value inline, without waiting.
template <class F, class T = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>>
std::optional<T> dispatch_cef_ui(F&& closure, const std::shared_ptr<runtime::Clock>& clock = runtime::real_clock(),
                                 std::source_location caller = std::source_location::current()) {
    static_assert(!std::is_void_v<T>, "dispatch_cef_ui needs a closure that returns a value; use run_on_cef_ui");
    const auto deadline = runtime::saturating_add(clock->now(), dispatch_answer_bound);
    auto bell = std::make_shared<detail::AnswerBell>();
    auto [sender, receiver] = runtime::oneshot<T>();
    runtime::Task run = [fn = std::forward<F>(closure),
                         answer = detail::AnswerSender<T>(std::move(sender), bell)]() mutable { answer.send(fn()); };
    if (!run_on_cef_ui(std::move(run), caller)) return std::nullopt;
    bell->wait_until(*clock, deadline);
    auto received = receiver.try_receive();
    if (received) return std::move(*received);
    // Empty: still unanswered at the deadline; Disconnected: dropped unrun.
    if (received.error() == runtime::RecvError::Empty) detail::log_no_answer();
    return std::nullopt;  // the receiver goes, so a late answer is dropped
}

// Never blocks and never waits for the closure. False (and the closure
// destroyed here, logged "run_on_app_main: dispatch thread is gone") when the
// dispatch thread is gone.
bool run_on_app_main(runtime::Task closure);

}  // namespace bc::plugins::browser::ui_thread
