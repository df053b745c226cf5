#pragma once

// The panic hook: the last-resort path of an unrecoverable internal error.
//
// A panic is raised with fatal(message) at a source location, or reaches the
// hook as an exception that escaped to std::terminate or to a guarded task
// or handler boundary (run_guarded). The hook, on the panicking thread:
//   1. builds "panic at {file}:{line}:{column} in thread '{name}': {payload}";
//   2. captures a backtrace of the thread;
//   3. writes the message, "\n", the backtrace and "\n" to standard error
//      (write errors are ignored);
//   4. logs the message, "\n" and the backtrace at error level, target
//      "panic", unless logging is off;
//   5. sets the crash key "last_panic" to the message;
//   6. reports the panic to error reporting (sent only with consent) and
//      waits up to 1 s for it to be sent.
// Several threads may panic at once; each runs the hook on its own. A panic
// raised inside the hook on the same thread aborts at once.
//
// install_panic_hook() also installs the crash reporter: a handler of
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that writes the crash keys to
// the crash file (async-signal-safe calls only) and re-raises the signal with
// its default action.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace bc::monitoring {

namespace panic_hook {

inline constexpr std::string_view log_target = "panic";
// The payload text of an exception that is not a std::exception.
inline constexpr std::string_view non_text_payload = "<non-text panic payload>";
// The payload text of std::terminate without an exception in flight.
inline constexpr std::string_view no_exception_payload = "terminate called without an active exception";
// The thread part for a thread without a name.
inline constexpr std::string_view unnamed_thread = "<unnamed>";
inline constexpr std::string_view main_thread_name = "main";
inline constexpr std::chrono::milliseconds report_wait{1000};

struct Location {
    std::string_view file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    static Location from(const std::source_location& location) {
        return Location{location.file_name(), location.line(), location.column()};
    }
};

// "panic at {file}:{line}:{column} in thread '{thread}': {payload}".
std::string panic_message(const Location& location, std::string_view thread_name, std::string_view payload);

// The calling thread's name as the panic message shows it: the name given
// through runtime::set_current_thread_name, or the OS name it has; "main" for
// the main thread while it bears the program's name; "<unnamed>" for an empty
// name and for another thread that still bears the name it inherited (the
// program's or the main thread's). A thread that was named exactly like the
// process is taken for unnamed: the OS keeps no mark of "never named".
std::string current_thread_label();

// The payload text of a caught exception: its what(), or non_text_payload.
std::string payload_text(const std::exception_ptr& error);

// Runs steps 1 to 6 above and returns.
void on_panic(std::string_view payload, const Location& location) noexcept;

// Where an uncaught exception has no known source location.
inline constexpr Location unknown_location{"<unknown>", 0, 0};

}  // namespace panic_hook

// Raises a panic: runs the hook, then aborts the process.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location location = std::source_location::current()) noexcept;

// Installs std::terminate's handler (uncaught exceptions go through the hook,
// then the process aborts) and the fatal-signal handler. Idempotent. Called
// early in start-up, on the main thread, right after error reporting is set
// up; the main thread also gets an alternate signal stack so that a stack
// overflow there still writes the crash file.
void install_panic_hook();

enum class GuardOutcome { Completed, Panicked };

// Runs `fn` at a task or handler boundary: an exception that escapes it goes
// through the hook (located at the call of run_guarded) and ends only that
// task or handler; the process goes on.
template <class F>
GuardOutcome run_guarded(F&& fn, std::source_location location = std::source_location::current()) noexcept {
    try {
        std::invoke(std::forward<F>(fn));
        return GuardOutcome::Completed;
    } catch (...) {
        panic_hook::on_panic(panic_hook::payload_text(std::current_exception()), panic_hook::Location::from(location));
        return GuardOutcome::Panicked;
    }
}

}  // namespace bc::monitoring
