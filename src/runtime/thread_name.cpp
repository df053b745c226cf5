#include "runtime/thread_name.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cassert>
#include <climits>
#include <system_error>
#include <memory>
#include <optional>
#include <utility>

namespace bc::runtime {

namespace {

std::optional<std::string>& thread_full_name() {
    thread_local std::optional<std::string> name;
    return name;
}

std::size_t page_size() {
    const long page_raw = sysconf(_SC_PAGESIZE);
    return page_raw > 0 ? static_cast<std::size_t>(page_raw) : 4096;
}

// A mapping for a thread's alternate signal stack, with an inaccessible page
// below it so that a handler overflowing it faults instead of writing over
// whatever lies next.
class SignalStackMapping {
public:
    SignalStackMapping() = default;
    SignalStackMapping(const SignalStackMapping&) = delete;
    SignalStackMapping& operator=(const SignalStackMapping&) = delete;
    ~SignalStackMapping() {
        if (m_base != nullptr) {
            ::munmap(m_base, m_length);
        }
    }

    static Result<std::unique_ptr<SignalStackMapping>> create() {
        const std::size_t page = page_size();
        std::size_t usable = k_thread_signal_stack_size;
        if (const long wanted = sysconf(_SC_SIGSTKSZ); wanted > 0 && static_cast<std::size_t>(wanted) > usable) {
            usable = static_cast<std::size_t>(wanted);
        }
        usable = (usable + page - 1) / page * page;
        auto mapping = std::make_unique<SignalStackMapping>();
        void* base =
            ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            return fail("signal stack: {}", std::generic_category().message(errno));
        }
        mapping->m_base = base;
        mapping->m_length = usable + page;
        if (::mprotect(base, page, PROT_NONE) != 0) {
            return fail("signal stack guard: {}", std::generic_category().message(errno));
        }
        mapping->m_stack = static_cast<char*>(base) + page;
        mapping->m_stack_size = usable;
        return mapping;
    }

    void* stack() const { return m_stack; }
    std::size_t stack_size() const { return m_stack_size; }

private:
    void* m_base = nullptr;
    std::size_t m_length = 0;
    void* m_stack = nullptr;
    std::size_t m_stack_size = 0;
};

// The calling thread's alternate signal stack while it lives: set at thread
// start, switched off before its memory goes.
class ScopedSignalStack {
public:
    explicit ScopedSignalStack(std::unique_ptr<SignalStackMapping> mapping) : m_mapping(std::move(mapping)) {
        stack_t alt{};
        alt.ss_sp = m_mapping->stack();
        alt.ss_size = m_mapping->stack_size();
        // Cannot fail: the stack is large enough and not in use.
        (void)sigaltstack(&alt, nullptr);
    }
    ScopedSignalStack(const ScopedSignalStack&) = delete;
    ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;
    ~ScopedSignalStack() {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        (void)sigaltstack(&off, nullptr);
    }

private:
    std::unique_ptr<SignalStackMapping> m_mapping;
};

struct ThreadStart {
    std::string name;
    Task body;
    std::unique_ptr<SignalStackMapping> signal_stack;
};

void* named_thread_main(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    const ScopedSignalStack signal_stack(std::move(start->signal_stack));
    set_current_thread_name(start->name);
    run_task_guarded(start->body);
    // The body's captures die while the signal stack is still in place.
    start.reset();
    return nullptr;
}

std::size_t round_stack_size(std::size_t requested) {
    const std::size_t page = page_size();
    std::size_t size = requested < static_cast<std::size_t>(PTHREAD_STACK_MIN)
                           ? static_cast<std::size_t>(PTHREAD_STACK_MIN)
                           : requested;
    if (size % page != 0) {
        size += page - size % page;
    }
    return size;
}

}  // namespace

std::string os_thread_name(std::string_view full_name) {
    const auto nul = full_name.find('\0');
    if (nul != std::string_view::npos) {
        full_name = full_name.substr(0, nul);
    }
    if (full_name.size() <= k_os_thread_name_max) {
        return std::string(full_name);
    }
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(full_name[i]) & 0xC0) == 0x80; };
    // Back off over continuation bytes (10xxxxxx) to the start of the
    // character that would be split; a character has at most three.
    std::size_t cut = k_os_thread_name_max;
    for (int back = 0; back < 3 && cut > 0 && continuation(cut); ++back) {
        --cut;
    }
    if (continuation(cut)) {
        // Not UTF-8 here: no character boundary to respect.
        cut = k_os_thread_name_max;
    }
    return std::string(full_name.substr(0, cut));
}

void set_current_thread_name(std::string_view full_name) {
    const std::string os_name = os_thread_name(full_name);
    // Cannot fail: the name fits and the thread is the caller.
    (void)pthread_setname_np(pthread_self(), os_name.c_str());  // cosmetic: logs keep the full name
    thread_full_name() = std::string(full_name);
}

const std::string& current_thread_name() {
    auto& name = thread_full_name();
    if (!name) {
        name = current_os_thread_name();
    }
    return *name;
}

std::string current_os_thread_name() {
    std::array<char, 64> buffer{};
    if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) {
        return {};
    }
    return std::string(buffer.data());
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : m_handle(other.m_handle), m_joinable(std::exchange(other.m_joinable, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        m_handle = other.m_handle;
        m_joinable = std::exchange(other.m_joinable, false);
    }
    return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
    if (!m_joinable) {
        return;
    }
    assert(!pthread_equal(m_handle, pthread_self()) && "a thread cannot join itself");
    m_joinable = false;
    (void)pthread_join(m_handle, nullptr);  // fails only for a bad handle, which we never hold
}

void NamedThread::join_or_detach_self() {
    if (is_current()) {
        detach();
    } else {
        join();
    }
}

bool NamedThread::is_current() const { return m_joinable && pthread_equal(m_handle, pthread_self()) != 0; }

void NamedThread::detach() {
    if (!m_joinable) {
        return;
    }
    m_joinable = false;
    (void)pthread_detach(m_handle);  // fails only for a bad handle, which we never hold
}

Result<NamedThread> spawn_named_thread(std::string name, Task body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) {
        return fail("failed to start thread '{}': pthread_attr_init: {}", name, std::generic_category().message(rc));
    }
    if (stack_size != 0) {
        if (const int rc = pthread_attr_setstacksize(&attr, round_stack_size(stack_size)); rc != 0) {
            pthread_attr_destroy(&attr);
            return fail("failed to start thread '{}': stack size {}: {}", name, stack_size,
                        std::generic_category().message(rc));
        }
    }
    auto signal_stack = SignalStackMapping::create();
    if (!signal_stack) {
        pthread_attr_destroy(&attr);
        return fail("failed to start thread '{}': {}", name, signal_stack.error());
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body), std::move(*signal_stack)});
    pthread_t handle{};
    const int rc = pthread_create(&handle, &attr, &named_thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return fail("failed to start thread '{}': {}", name, std::generic_category().message(rc));
    }
    start.release();  // now owned by the new thread
    return NamedThread(handle);
}

namespace {
thread_local bool t_serves_io = false;
}  // namespace

void mark_current_thread_serves_io() { t_serves_io = true; }

bool current_thread_serves_io() { return t_serves_io; }

}  // namespace bc::runtime
