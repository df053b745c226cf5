/*
 * Tells a callback that links or addresses changed, without saying what. open() subscribes the
 * socket and start() launches the thread later, so the two can be apart without losing the changes
 * between them, as long as the queue holds them. run() sleeps in poll() on the socket and the stop
 * eventfd, drain() empties the queue, and the callback runs at most once per drain. The destructor
 * writes the eventfd and joins, and skips the join when start() never launched a thread.
 */
#include "platform/os/network/link_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace bc::platform::os::network {

constexpr std::string_view log_target = "brindlecourt_lib::platform::os::network";

// Larger than any link or address message; a bigger one is cut and counted.
constexpr std::size_t read_buffer_size = 64 * 1024;

struct LinkMonitor::State {
    util::UniqueFd socket;
    util::UniqueFd stop;
    std::function<void()> on_update;
    std::thread thread;
    // The reading thread raises the counters while counts() may load them from another thread,
    // hence atomics. They guard no other data, so relaxed increments are enough.
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> updates{0};
    std::atomic<std::uint64_t> overflows{0};
    std::atomic<std::uint64_t> truncated{0};
};

namespace {

// Tells run() what to do next: Quiet goes back to poll(), Changed runs the callback, and Broken
// ends the thread with errno still set by recvmsg() for the log.
enum class Drained { Quiet, Changed, Broken };

// Reads until the queue is empty. Only the kernel's messages count: another
// process may send to the groups too.
Drained drain(LinkMonitor::State& state, std::vector<char>& buffer) {
    bool changed = false;
    for (;;) {
        sockaddr_nl from{};
        iovec io{buffer.data(), buffer.size()};
        // recvmsg() writes the address length and the flags back into the header, so it is built
        // anew for each read.
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(state.socket.get(), &header, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            // An empty queue is the normal way out. `changed` spans all rounds, so ten queued
            // datagrams from the kernel give one Changed.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return changed ? Drained::Changed : Drained::Quiet;
            if (errno == ENOBUFS) {
                // The kernel dropped messages: what they said is unknown.
                state.overflows.fetch_add(1, std::memory_order_relaxed);
                // Reading goes on after an overflow, because the messages that did fit are still
                // queued.
                changed = true;
                continue;
            }
            return Drained::Broken;
        }
        // Port 0 is the kernel's own address; a datagram from any other port is dropped before it
        // can count.
        if (from.nl_pid != 0) continue;
        if ((header.msg_flags & MSG_TRUNC) != 0) {
            state.truncated.fetch_add(1, std::memory_order_relaxed);
            // Set here as well as in the loop below: NLMSG_OK refuses a message whose stated
            // length exceeds the bytes read, so a cut one may never be counted there.
            changed = true;
        }
        // One datagram can hold several messages, and NLMSG_NEXT lowers `length` as it steps. Two
        // messages of 32 bytes take it from 64 to 32 to 0, which ends the loop with `messages`
        // raised by two.
        auto length = static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(got), buffer.size()));
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            state.messages.fetch_add(1, std::memory_order_relaxed);
            changed = true;
        }
    }
}

void run(LinkMonitor::State& state) {
    std::vector<char> buffer(read_buffer_size);
    pollfd fds[2] = {{state.socket.get(), POLLIN, 0}, {state.stop.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error(log_target, "[network-monitor] waiting for the kernel failed: {}", std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        // An overflow shows as POLLERR with ENOBUFS waiting for the next read.
        if ((fds[0].revents & (POLLHUP | POLLNVAL)) != 0) {
            log::error(log_target, "[network-monitor] the netlink socket closed; link changes are no longer seen");
            return;
        }
        const Drained drained = drain(state, buffer);
        if (drained == Drained::Broken) {
            log::error(log_target, "[network-monitor] reading the netlink socket failed: {}", std::strerror(errno));
            return;
        }
        if (drained == Drained::Changed) {
            // Raised before the call, so a callback that asks for counts() finds its own update
            // included.
            state.updates.fetch_add(1, std::memory_order_relaxed);
            state.on_update();
        }
    }
}

}  // namespace

Result<std::unique_ptr<LinkMonitor>> LinkMonitor::open(Options options) {
    auto state = std::make_shared<State>();
    state->socket = util::UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (state->socket.get() < 0) return fail("netlink socket: {}", std::strerror(errno));
    // The size is set before bind(), so the queue has it when the first announcement arrives. Zero
    // or less skips the call.
    if (options.receive_buffer > 0 && ::setsockopt(state->socket.get(), SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                                                   sizeof options.receive_buffer) != 0) {
        return fail("netlink receive buffer: {}", std::strerror(errno));
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("netlink bind: {}", std::strerror(errno));
    }
    state->stop = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->stop.get() < 0) return fail("eventfd: {}", std::strerror(errno));
    return std::unique_ptr<LinkMonitor>(new LinkMonitor(std::move(state)));
}

Result<void> LinkMonitor::start(std::string thread_name, std::function<void()> on_update) {
    // A thread stays joinable after run() has returned, so a monitor whose reading failed cannot
    // be started again either.
    if (m_state->thread.joinable()) return fail("the link monitor is already reading");
    m_state->on_update = std::move(on_update);
    try {
        // The thread borrows the State, which m_state keeps alive until the destructor has joined.
        m_state->thread = std::thread([state = m_state.get()] { run(*state); });
        // Named from here, so that it carries its name from its start.
        ::pthread_setname_np(m_state->thread.native_handle(), thread_name.substr(0, 15).c_str());
    } catch (const std::system_error& error) {
        // When the thread cannot be created, the member stays without one, so start() may be tried
        // again.
        return fail("thread: {}", error.what());
    }
    return {};
}

LinkMonitor::Counts LinkMonitor::counts() const {
    // Each counter is loaded by itself: while the thread is reading, the four values need not
    // belong to the same moment.
    return {m_state->messages.load(), m_state->updates.load(), m_state->overflows.load(), m_state->truncated.load()};
}

LinkMonitor::LinkMonitor(std::shared_ptr<State> state) : m_state(std::move(state)) {}

LinkMonitor::~LinkMonitor() {
    const std::uint64_t one = 1;
    (void)!::write(m_state->stop.get(), &one, sizeof one);
    if (m_state->thread.joinable()) m_state->thread.join();
}

}  // namespace bc::platform::os::network
