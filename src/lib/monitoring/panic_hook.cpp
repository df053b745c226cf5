/*
 * Turns panics, escaped exceptions and fatal signals into a report before the process or task
 * ends. fatal(), the terminate handler and the runtime's task hook meet in on_panic(), which
 * writes to standard error first and then tries the log, the crash key and error reporting,
 * shielding these steps from each other's exceptions. Whether the process dies is up to the
 * caller: fatal() and the terminate handler abort, while a task panic returns. Once the hook is
 * installed, such an abort also passes through the signal handler, so the crash file is written
 * after "last_panic" has been set.
 */
#include "lib/monitoring/panic_hook.hpp"

#include "runtime/task.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/crash_reporting/crash_reporting.hpp"
#include "lib/monitoring/sentry_client.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::monitoring {
namespace panic_hook {
namespace {

// Per thread, so that panics on two threads at once don't count as nested.
thread_local int t_panic_depth = 0;

void panic_hook_write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        // write may take just part of the text, so the loop continues with the rest. It bypasses
        // stdio and its buffers and retries when a signal interrupts it.
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string panic_hook_read_comm(const char* path) {
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    return name;
}

struct CapturedBacktrace {
    std::string text;
    std::vector<Frame> frames;
};

// "path(symbol+0x1f) [0x4005d1]": the symbol, demangled where it can be.
std::string panic_hook_symbol_name(std::string_view line) {
    const auto open = line.find('(');
    if (open == std::string_view::npos) return {};
    const auto end = line.find_first_of("+)", open + 1);
    // For "./app(_Z3foov+0x1f) [0x4005d1]" the name between "(" and "+" is "_Z3foov", returned as
    // "foo()". For "./app(+0x1f) [0x4005d1]" nothing lies between them and the result is empty.
    if (end == std::string_view::npos || end == open + 1) return {};
    const std::string mangled(line.substr(open + 1, end - open - 1));
    int status = 0;
    // The demangler allocates its result with malloc, hence the free calls. A plain C name such as
    // "main" fails to demangle and is returned as it stands.
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::string out(demangled);
        std::free(demangled);
        return out;
    }
    std::free(demangled);
    return mangled;
}

CapturedBacktrace panic_hook_capture() {
    CapturedBacktrace out;
    std::array<void*, 64> addresses{};
    // Holds the innermost 64 frames; on a deeper stack the outermost callers are missing.
    const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    if (count <= 0) {
        out.text = "<backtrace unavailable>";
        return out;
    }
    // May return null when memory runs out, in which case the lines show bare addresses. The
    // strings share one block with the array, so a single free after the loop releases them.
    char** symbols = ::backtrace_symbols(addresses.data(), count);
    for (int i = 0; i < count; ++i) {
        const std::string_view line = symbols != nullptr ? std::string_view(symbols[i]) : std::string_view();
        const std::string address = fmt::format("{}", addresses[static_cast<std::size_t>(i)]);
        const std::string name = panic_hook_symbol_name(line);
        // The text keeps the innermost frame first while the frames are reversed at the end: three
        // frames print as 0, 1, 2 and are reported as 2, 1, 0.
        if (i > 0) out.text += '\n';
        if (!name.empty()) {
            out.text += fmt::format("{:>4}: {} [{}]", i, name, address);
        } else if (!line.empty()) {
            // No symbol: the object and offset still locate the frame.
            out.text += fmt::format("{:>4}: {}", i, line);
        } else {
            out.text += fmt::format("{:>4}: [{}]", i, address);
        }
        Frame frame{.instruction_addr = address, .function = std::nullopt, .package = std::nullopt};
        if (!name.empty()) frame.function = name;
        // The object path is what precedes the parenthesis: "./app(main+0x1f) [0x4005d1]" gives
        // "./app".
        if (const auto open = line.find('('); open != std::string_view::npos && open > 0) {
            frame.package = std::string(line.substr(0, open));
        }
        out.frames.push_back(std::move(frame));
    }
    std::free(symbols);
    // The protocol lists the outermost caller first.
    std::reverse(out.frames.begin(), out.frames.end());
    return out;
}

}  // namespace

std::string panic_message(const Location& location, std::string_view thread_name, std::string_view payload) {
    return fmt::format("panic at {}:{}:{} in thread '{}': {}", location.file, location.line, location.column,
                       thread_name, payload);
}

std::string current_thread_label() {
    const std::string& name = runtime::current_thread_name();
    if (name.empty()) return std::string(unnamed_thread);
    const std::string program = runtime::os_thread_name(program_invocation_short_name);
    // On Linux the main thread is the one whose thread id equals the process id.
    const bool main_thread = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
    if (main_thread) {
        // The main thread still named after the program is "main".
        return name == program ? std::string(main_thread_name) : name;
    }
    // A thread that was never named carries the name of the thread that made
    // it, normally the process's own.
    if (name == program || name == panic_hook_read_comm("/proc/self/comm")) return std::string(unnamed_thread);
    return name;
}

std::string payload_text(const std::exception_ptr& error) {
    // A null pointer must be caught here, since rethrowing one is undefined behaviour.
    if (!error) return std::string(no_exception_payload);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(non_text_payload);
    }
}

void on_panic(std::string_view payload, const Location& location) noexcept {
    // This thread is already inside the hook, so the path is kept to raw writes and an abort,
    // without the formatting, logging or reporting that may have caused the second panic.
    if (t_panic_depth > 0) {
        panic_hook_write_stderr("panic while processing a panic: ");
        panic_hook_write_stderr(payload);
        panic_hook_write_stderr("\n");
        std::abort();
    }
    // Raised before any step that could itself panic.
    ++t_panic_depth;
    std::string message;
    // The function is noexcept, so an escaping exception would call std::terminate and re-enter
    // the hook as a nested panic. A fixed text replaces a message that can't be built.
    try {
        message = panic_message(location, current_thread_label(), payload);
    } catch (...) {
        message = "panic (message unavailable)";
    }
    CapturedBacktrace trace;
    try {
        trace = panic_hook_capture();
    } catch (...) {
        trace.text = "<backtrace unavailable>";
    }
    // Standard error comes before the logger and the reporter, so the text is already out if one
    // of those hangs or crashes.
    panic_hook_write_stderr(message);
    panic_hook_write_stderr("\n");
    panic_hook_write_stderr(trace.text);
    panic_hook_write_stderr("\n");
    try {
        if (log::enabled(log::Level::Error, log_target)) {
            log::write(log::Level::Error, log_target, message + "\n" + trace.text);
        }
    } catch (...) {}
    try {
        crash_reporting::set_key("last_panic", message);
    } catch (...) {}
    try {
        // The frames are moved away here, which is why the steps that need the trace come earlier.
        // The bounded flush runs just when a report was accepted.
        if (sentry_client::is_active() && sentry_client::capture_panic(message, std::move(trace.frames))) {
            sentry_client::flush(report_wait);
        }
    } catch (...) {}
    // A thread that survives a guarded panic must be able to report another; with the depth left
    // at 1, its next panic would abort the process.
    --t_panic_depth;
}

}  // namespace panic_hook

namespace {

constexpr std::array<int, 5> panic_hook_fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Returns string literals, so the signal handler needs no formatting or allocation.
const char* panic_hook_signal_line(int signal) {
    switch (signal) {
        case SIGSEGV: return "fatal signal SIGSEGV\n";
        case SIGBUS: return "fatal signal SIGBUS\n";
        case SIGILL: return "fatal signal SIGILL\n";
        case SIGFPE: return "fatal signal SIGFPE\n";
        case SIGABRT: return "fatal signal SIGABRT\n";
        default: return "fatal signal\n";
    }
}

// Only async-signal-safe calls from here on.
extern "C" void panic_hook_on_fatal_signal(int signal, siginfo_t*, void*) {
    const int saved_errno = errno;
    crash_reporting::write_crash_file(signal);
    const char* line = panic_hook_signal_line(signal);
    (void)!::write(STDERR_FILENO, line, std::strlen(line));
    // Without the default action back in place, the raise below would lead into this handler again
    // instead of ending the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs: delivered, with the default action, as
    // soon as it returns (a faulting instruction would also fault again).
    raise(signal);
    errno = saved_errno;
}

[[noreturn]] void panic_hook_on_terminate() {
    // Null when std::terminate was called with no exception in flight; payload_text() has a fixed
    // text for that.
    const std::exception_ptr error = std::current_exception();
    std::string payload;
    try {
        payload = panic_hook::payload_text(error);
    } catch (...) {
        payload = std::string(panic_hook::non_text_payload);
    }
    panic_hook::on_panic(payload, panic_hook::unknown_location);
    std::abort();
}

// Static storage, because the kernel keeps using this memory for signal delivery after the
// installer has returned.
alignas(16) std::array<char, 64 * 1024> g_panic_hook_alt_stack;

}  // namespace

void fatal(std::string_view message, std::source_location location) noexcept {
    panic_hook::on_panic(message, panic_hook::Location::from(location));
    std::abort();
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::set_terminate(&panic_hook_on_terminate);
        // An exception escaping a runtime task ends that task only, reported
        // like any other panic.
        runtime::set_task_panic_hook(
            [](std::string_view what) noexcept { panic_hook::on_panic(what, panic_hook::unknown_location); });
        // sigaltstack applies to the calling thread alone, so other threads handle these signals
        // on their ordinary stacks unless they set up their own.
        stack_t alt{};
        alt.ss_sp = g_panic_hook_alt_stack.data();
        alt.ss_size = g_panic_hook_alt_stack.size();
        alt.ss_flags = 0;
        (void)sigaltstack(&alt, nullptr);
        struct sigaction action {};
        action.sa_sigaction = &panic_hook_on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // The empty mask blocks no additional signals. The one being handled is still blocked, as
        // SA_NODEFER is not set, and the handler's raise relies on that.
        sigemptyset(&action.sa_mask);
        for (const int signal : panic_hook_fatal_signals) sigaction(signal, &action, nullptr);
    });
}

}  // namespace bc::monitoring
