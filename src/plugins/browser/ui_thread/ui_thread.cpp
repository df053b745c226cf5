#include "plugins/browser/ui_thread/ui_thread.hpp"

#include <memory>
#include <mutex>

#include "platform/shell/app.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::ui_thread {

namespace {

constexpr std::string_view target = "brindlecourt_lib::plugins::browser::ui_thread";

void dispatch_loop(runtime::Receiver<runtime::Task> receiver) {
    while (true) {
        auto next = receiver.recv();
        if (!next) return;  // every sender is gone
        auto app = platform::shell::global_app_handle();
        if (!app) {
            log::error(target, "run_on_app_main: APP_HANDLE is not set, dropping task");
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
        auto thread = runtime::spawn_named_thread(
            "browser-app-main-dispatch", [receiver = std::move(receiver)]() mutable { dispatch_loop(std::move(receiver)); });
        if (!thread) {
            log::error(target, "run_on_app_main: failed to spawn dispatch thread: {}", thread.error().to_string());
        } else {
            thread->detach();
        }
        return kept;
    }();
    return *queue;
}

}  // namespace

bool run_on_app_main(runtime::Task closure) {
    if (auto sent = APP_MAIN_QUEUE().send(std::move(closure)); !sent) {
        log::error(target, "run_on_app_main: dispatch thread is gone");
        return false;  // the closure went with the failed send
    }
    return true;
}

}  // namespace bc::plugins::browser::ui_thread
