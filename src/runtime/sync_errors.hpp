#pragma once

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

namespace bc::runtime {

// Waiting receivers first poll for this long before they sleep: a reply or a
// request usually arrives within microseconds, and the poll spares two
// scheduler wake-ups on request/reply paths.
inline constexpr std::chrono::microseconds receive_spin_budget{50};

namespace detail {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` (with `lock` released in between) until it holds, the spin
// budget is used or `deadline` passes. Returns ready().
template <class Clock, class Ready>
bool spin_until_ready(std::unique_lock<std::mutex>& lock, typename Clock::time_point deadline, Ready&& ready) {
    if (ready()) return true;
    const auto spin_end = Clock::now() + receive_spin_budget;
    for (;;) {
        lock.unlock();
        // Busy-wait briefly without giving up the time slice: a yield on a
        // loaded machine can cost a whole slice.
        for (int i = 0; i < 64; ++i) cpu_relax();
        lock.lock();
        if (ready()) return true;
        const auto now = Clock::now();
        if (now >= spin_end || now >= deadline) return false;
    }
}
}  // namespace detail

// Why a receive gave no value (one-shots and channels).
enum class RecvError {
    // try_* only: nothing there yet, but a value may still come.
    Empty,
    // *_for / *_until only: the time ran out; a value may still come.
    Timeout,
    // Nothing will ever come: every sender is gone (a one-shot sender dropped
    // without sending, or its value was already taken), or the channel was
    // closed and drained.
    Disconnected,
};

// Why a send did not deliver.
enum class SendErrorKind {
    // Bounded channel at capacity (try_send, or send_for timing out).
    Full,
    // The receiver is gone or closed the channel, or the one-shot sender was
    // already used. Nothing sent now can ever be received.
    Closed,
};

// A failed send hands the value back so that the caller can keep it.
template <class T>
struct SendError {
    SendErrorKind kind;
    T value;
};

constexpr std::string_view to_string(RecvError e) {
    switch (e) {
        case RecvError::Empty: return "empty";
        case RecvError::Timeout: return "timed out";
        case RecvError::Disconnected: return "disconnected";
    }
    return "unknown";
}

constexpr std::string_view to_string(SendErrorKind e) {
    switch (e) {
        case SendErrorKind::Full: return "full";
        case SendErrorKind::Closed: return "closed";
    }
    return "unknown";
}

}  // namespace bc::runtime
