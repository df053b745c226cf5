/*
 * Carries closures to the engine's UI thread and to the application's main thread. On the first
 * route a closure runs inline when the caller is already on the UI thread; otherwise it travels in
 * a UiTask that the engine executes. The second route has two hops: a process-wide channel, then a
 * dispatch thread that hands each closure to the shell. AnswerBell supplies the blocking wait that
 * dispatch_cef_ui adds to the first route.
 */
#include "plugins/browser/ui_thread/ui_thread.hpp"

#include <memory>
#include <mutex>

#include "platform/cef/engine.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::ui_thread {

namespace {

namespace cef = platform::cef;

constexpr std::string_view target = log_target;

// The file as the source tree names it ("src/plugins/..."), not the build's path.
std::string_view source_file(const std::source_location& location) {
    std::string_view file = location.file_name();
    // The last "/src/" counts, so "/home/src/app/src/plugins/a.cpp" gives "src/plugins/a.cpp". A
    // path without "/src/" is logged whole.
    if (const auto at = file.rfind("/src/"); at != std::string_view::npos) return file.substr(at + 1);
    return file;
}

enum class Posting { now, delayed };

// Posts a new UiTask; a refused one keeps the poster's reference for ever.
bool post_ui_task(Posting posting, std::int64_t delay_ms, runtime::Task closure, const std::source_location& caller) {
    // This reference is held across the post, so after a refusal there is still one left to
    // detach.
    cef::RefPtr<UiTask> task = UiTask::make(std::move(closure));
    const bool accepted = posting == Posting::now ? cef::cef_post_task(cef::ThreadId::ui, task)
                                                  : cef::cef_post_delayed_task(cef::ThreadId::ui, task, delay_ms);
    if (accepted) return true;  // the poster's reference goes with `task`
    if (posting == Posting::now) {
        log::error(target,
                   "run_on_cef_ui: CEF rejected task from {}:{}; leaking it to avoid dropping CEF objects off the UI "
                   "thread",
                   source_file(caller), caller.line());
    } else {
        log::error(target,
                   "run_on_cef_ui_delayed: CEF rejected task from {}:{}; leaking it to avoid dropping CEF objects off "
                   "the UI thread",
                   source_file(caller), caller.line());
    }
    (void)task.detach();
    return false;
}

void dispatch_loop(runtime::Receiver<runtime::Task> receiver) {
    while (true) {
        auto next = receiver.recv();
        if (!next) return;  // every sender is gone
        // Looked up again for each closure, so a handle set after the thread started serves the
        // closures that follow.
        auto app = platform::shell::global_app_handle();
        if (!app) {
            log::error(target, "run_on_app_main: APP_HANDLE is not set, dropping task");
            // The closure is destroyed unrun on this thread as `next` leaves scope, and the loop
            // goes on.
            continue;
        }
        // Never the main thread, so the shell queues the closure.
        if (auto posted = app->run_on_main_thread(std::move(*next)); !posted) {
            log::error(target, "run_on_app_main: run_on_main_thread failed: {}", posted.error().to_string());
        }
    }
}

runtime::Sender<runtime::Task>& APP_MAIN_QUEUE() {
    // Created once; concurrent first callers wait for the one that creates it.
    static auto* queue = [] {
        auto [sender, receiver] = runtime::unbounded_channel<runtime::Task>();
        auto* kept = new runtime::Sender<runtime::Task>(std::move(sender));  // lives for the process
        auto thread =
            runtime::spawn_named_thread("browser-app-main-dispatch", [receiver = std::move(receiver)]() mutable {
                dispatch_loop(std::move(receiver));
            });
        if (!thread) {
            log::error(target, "run_on_app_main: failed to spawn dispatch thread: {}", thread.error().to_string());
        } else {
            // The loop ends only when the senders are gone, and `kept` is never deleted, so a join
            // would not return.
            thread->detach();
        }
        return kept;
    }();
    return *queue;
}

}  // namespace

cef::RefPtr<UiTask> UiTask::make(runtime::Task closure) { return cef::RefPtr<UiTask>(new UiTask(std::move(closure))); }

void UiTask::execute() {
    std::lock_guard lock(m_slot_mutex);
    // Declared after the lock, the local closure and its captures are destroyed on this thread
    // before the lock is released.
    runtime::Task closure = std::move(m_slot);
    if (closure) closure();
}

bool run_on_cef_ui(runtime::Task closure, std::source_location caller) {
    if (cef::cef_currently_on(cef::ThreadId::ui)) {
        // An empty closure counts as run: nothing is called and the result is true.
        if (closure) closure();
        return true;
    }
    return post_ui_task(Posting::now, 0, std::move(closure), caller);
}

bool run_on_cef_ui_delayed(std::int64_t delay_ms, runtime::Task closure, std::source_location caller) {
    return post_ui_task(Posting::delayed, delay_ms, std::move(closure), caller);
}

namespace detail {

void AnswerBell::ring() {
    {
        // Set under the mutex, so a waiter cannot test the flag, miss the notify and then sleep.
        std::lock_guard lock(m_mutex);
        m_rung = true;
    }
    m_cv.notify_all();
}

void AnswerBell::wait_until(runtime::Clock& clock, runtime::TimePoint deadline) {
    std::unique_lock lock(m_mutex);
    if (clock.is_real_time()) {
        m_cv.wait_until(lock, deadline, [this] { return m_rung; });
        return;
    }
    // The listener takes m_mutex, so the lock is not held while calling into the clock, here or at
    // the removal.
    lock.unlock();
    // A clock that jumps wakes its listeners after each move.
    const auto listener = clock.add_listener([this] {
        // Taking the lock puts the notify either before the waiter's check, which then reads the
        // new time, or after it began to wait.
        std::lock_guard woken(m_mutex);
        m_cv.notify_all();
    });
    lock.lock();
    // The condition is tested before sleeping, so a ring or a clock move that came before the
    // listener was added still ends the wait.
    m_cv.wait(lock, [&] { return m_rung || clock.now() >= deadline; });
    lock.unlock();
    // The listener captures `this`, so it must be gone before the bell can be.
    clock.remove_listener(listener);
}

void log_no_answer() {
    log::error(target, "dispatch_cef_ui: no answer from the UI thread within {} ms", dispatch_answer_bound.count());
}

}  // namespace detail

bool run_on_app_main(runtime::Task closure) {
    if (auto sent = APP_MAIN_QUEUE().send(std::move(closure)); !sent) {
        log::error(target, "run_on_app_main: dispatch thread is gone");
        return false;  // the closure went with the failed send
    }
    return true;
}

}  // namespace bc::plugins::browser::ui_thread
