/*
 * Turns inotify events on one folder into a callback when a wanted name turns up. start() fills a
 * State with the two descriptors, the names and the callback before it launches the thread, so
 * run() reads them without a lock. run() sleeps in poll() and passes each buffer it reads to
 * names_a_watched_file(). The destructor writes the eventfd to wake the thread, then joins it, so
 * it waits for a callback in progress.
 */
#include "platform/os/name_watch/name_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "util/unique_fd.hpp"

namespace bc::platform::os::name_watch {

struct NameWatcher::State {
    util::UniqueFd inotify;
    util::UniqueFd stop;
    std::vector<std::string> names;
    std::function<void()> on_change;
    std::thread thread;
};

namespace {

// True when one of the events in `buffer` names a watched file. An
// overflowed queue counts as a change: something may have been missed.
bool names_a_watched_file(const char* buffer, ssize_t length, const std::vector<std::string>& names) {
    bool hit = false;
    // Records vary in length: a fixed header, then `len` bytes of name. With a 16-byte header and
    // a `len` of 16, the next record starts 32 bytes on.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.mask & IN_Q_OVERFLOW) hit = true;
        if (event.len > 0 && at + static_cast<ssize_t>(sizeof event + event.len) <= length) {
            const char* name = buffer + at + sizeof event;
            // The kernel pads the name with NULs up to `len`, so the text ends at the first NUL;
            // with the padding kept it would equal no entry in `names`.
            const std::string_view text(name, ::strnlen(name, event.len));
            if (std::find(names.begin(), names.end(), text) != names.end()) hit = true;
        }
        at += static_cast<ssize_t>(sizeof event + event.len);
    }
    return hit;
}

void run(NameWatcher::State& state) {
    alignas(inotify_event) char buffer[16 * 1024];
    pollfd fds[2] = {{state.inotify.get(), POLLIN, 0}, {state.stop.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is tested first, so pending events cannot start another callback once it is seen.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        const ssize_t got = ::read(state.inotify.get(), buffer, sizeof buffer);
        if (got < 0) {
            // The descriptor does not block: an empty queue gives EAGAIN and leads back to poll().
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        if (names_a_watched_file(buffer, got, state.names)) state.on_change();
    }
}

}  // namespace

Result<std::unique_ptr<NameWatcher>> NameWatcher::start(std::string folder, std::vector<std::string> names,
                                                        std::string thread_name, std::function<void()> on_change) {
    auto state = std::make_shared<State>();
    state->inotify = util::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (state->inotify.get() < 0) return fail("inotify_init1: {}", std::strerror(errno));
    if (::inotify_add_watch(state->inotify.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        return fail("watching {}: {}", folder, std::strerror(errno));
    }
    state->stop = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->stop.get() < 0) return fail("eventfd: {}", std::strerror(errno));
    state->names = std::move(names);
    state->on_change = std::move(on_change);
    // The thread borrows a plain pointer to the State. It stays valid because the NameWatcher
    // holds the State until its destructor has joined.
    state->thread = std::thread([state = state.get(), thread_name = std::move(thread_name)] {
        ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
        run(*state);
    });
    return std::unique_ptr<NameWatcher>(new NameWatcher(std::move(state)));
}

NameWatcher::NameWatcher(std::shared_ptr<State> state) : m_state(std::move(state)) {}

NameWatcher::~NameWatcher() {
    const std::uint64_t one = 1;
    (void)!::write(m_state->stop.get(), &one, sizeof one);
    if (m_state->thread.joinable()) m_state->thread.join();
}

}  // namespace bc::platform::os::name_watch
