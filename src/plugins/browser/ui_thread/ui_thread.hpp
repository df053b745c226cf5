#pragma once

// Closures for the application main thread, in the order they were sent:
// the process-wide queue APP_MAIN_QUEUE, drained by the thread
// "browser-app-main-dispatch", which hands each closure to the shell of the
// process's application handle. A closure sent from a main-thread callback
// therefore runs after that callback has returned.

#include "runtime/task.hpp"

namespace bc::plugins::browser::ui_thread {

// Never blocks and never waits for the closure. False (and the closure
// destroyed here, logged "run_on_app_main: dispatch thread is gone") when the
// dispatch thread is gone.
bool run_on_app_main(runtime::Task closure);

}  // namespace bc::plugins::browser::ui_thread
