#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "util/failure.hpp"

namespace bc::runtime {

// Linux keeps at most this many bytes of a thread's name.
inline constexpr std::size_t k_os_thread_name_max = 15;

// The name the OS is given for `full_name`: up to the first NUL byte, at most
// 15 bytes, never cutting a UTF-8 sequence in two.
std::string os_thread_name(std::string_view full_name);

// Names the calling thread: the OS gets os_thread_name(full_name), and the
// full name is kept for logs.
void set_current_thread_name(std::string_view full_name);

// The calling thread's full name as last set by set_current_thread_name, or
// else the OS name it started with. The reference stays valid on this thread
// until its name is set again.
const std::string& current_thread_name();

// The calling thread's name as the OS has it (empty if it cannot be read).
std::string current_os_thread_name();

// Marks the calling thread as one that serves many sockets (the bridge's I/O
// threads): work that may wait must not run on it but be handed on.
void mark_current_thread_serves_io();
// True on a thread marked by mark_current_thread_serves_io.
bool current_thread_serves_io();

// A named thread, joinable like std::jthread: destroying or move-assigning
// over a joinable one joins it first. Owned by one thread at a time.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    bool joinable() const { return m_joinable; }
    // Waits for the thread to finish. A no-op when not joinable; joining
    // the calling thread itself is a bug.
    void join();
    // Lets the thread run on alone; it must not outlive what it uses.
    void detach();
    // For owners that may be released on their own thread (the last reference
    // dropped by a task it runs): joins, or, called on the thread itself,
    // detaches it so that it ends on its own. Such an owner keeps what the
    // thread still touches on its way out in something the thread holds.
    void join_or_detach_self();
    // True when the caller is this thread.
    bool is_current() const;
    pthread_t native_handle() const { return m_handle; }

private:
    friend Result<NamedThread> spawn_named_thread(std::string name, Task body, std::size_t stack_size);
    explicit NamedThread(pthread_t handle) : m_handle(handle), m_joinable(true) {}

    pthread_t m_handle{};
    bool m_joinable = false;
};

// The usable size of the alternate signal stack every named thread gets
// (more when the system asks for more): a fatal-signal handler installed
// with SA_ONSTACK still runs after the thread overflowed its own stack.
inline constexpr std::size_t k_thread_signal_stack_size = 64 * 1024;

// Starts a thread named `name` (as set_current_thread_name) running `body`,
// with its own alternate signal stack for its whole life (freed when it
// ends). `stack_size` in bytes, 0 for the system default; it is rounded up to
// the page size and the system minimum. An exception thrown by `body` is
// caught and reported on stderr. Fails when the OS refuses the thread or its
// signal stack.
Result<NamedThread> spawn_named_thread(std::string name, Task body, std::size_t stack_size = 0);

}  // namespace bc::runtime
