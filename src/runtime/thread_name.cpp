#include "runtime/thread_name.hpp"

#include <unistd.h>

#include <array>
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

struct ThreadStart {
    std::string name;
    Task body;
};

void* named_thread_main(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    set_current_thread_name(start->name);
    run_task_guarded(start->body);
    return nullptr;
}

std::size_t round_stack_size(std::size_t requested) {
    const long page_raw = sysconf(_SC_PAGESIZE);
    const std::size_t page = page_raw > 0 ? static_cast<std::size_t>(page_raw) : 4096;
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
    const auto continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(full_name[i]) & 0xC0) == 0x80;
    };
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

NamedThread::~NamedThread() {
    join();
}

void NamedThread::join() {
    if (!m_joinable) {
        return;
    }
    assert(!pthread_equal(m_handle, pthread_self()) && "a thread cannot join itself");
    m_joinable = false;
    (void)pthread_join(m_handle, nullptr);  // fails only for a bad handle, which we never hold
}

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
        return fail("failed to start thread '{}': pthread_attr_init: {}", name,
                    std::generic_category().message(rc));
    }
    if (stack_size != 0) {
        if (const int rc = pthread_attr_setstacksize(&attr, round_stack_size(stack_size)); rc != 0) {
            pthread_attr_destroy(&attr);
            return fail("failed to start thread '{}': stack size {}: {}", name, stack_size,
                        std::generic_category().message(rc));
        }
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    pthread_t handle{};
    const int rc = pthread_create(&handle, &attr, &named_thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return fail("failed to start thread '{}': {}", name, std::generic_category().message(rc));
    }
    start.release();  // now owned by the new thread
    return NamedThread(handle);
}

}  // namespace bc::runtime
