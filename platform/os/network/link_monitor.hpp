#pragma once

// The kernel's announcements of link and address changes: a route-netlink
// socket subscribed to RTMGRP_LINK, RTMGRP_IPV4_IFADDR and RTMGRP_IPV6_IFADDR,
// read on a thread of its own. What a read brings is not parsed: the reader
// re-reads the interfaces afterwards, so an update only says "look again".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/failure.hpp"

namespace bc::platform::os::network {

class LinkMonitor {
public:
    struct Options {
        // SO_RCVBUF of the socket; 0 keeps the system's default.
        int receive_buffer = 0;
    };

    struct Counts {
        // Messages read, and updates reported.
        std::uint64_t messages = 0;
        std::uint64_t updates = 0;
        // Reads that found the queue overflowed (ENOBUFS) or a message cut
        // at the read buffer (MSG_TRUNC); each counts as an update.
        std::uint64_t overflows = 0;
        std::uint64_t truncated = 0;
    };

    // Opens and binds the socket: changes from now on wait in its queue until
    // start() reads them.
    static Result<std::unique_ptr<LinkMonitor>> open(Options options);
    static Result<std::unique_ptr<LinkMonitor>> open() { return open(Options{}); }

    // Starts the thread `thread_name` (at most 15 characters). `on_update`
    // runs there once per wake-up: the messages waiting then are drained
    // without blocking into a 64 KiB buffer and make one update; a lost
    // message (ENOBUFS) or a cut one is an update too. A second call fails.
    Result<void> start(std::string thread_name, std::function<void()> on_update);

    Counts counts() const;

    // Stops and joins the thread; closes the socket.
    ~LinkMonitor();
    LinkMonitor(const LinkMonitor&) = delete;
    LinkMonitor& operator=(const LinkMonitor&) = delete;

    struct State;

private:
    explicit LinkMonitor(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace bc::platform::os::network
