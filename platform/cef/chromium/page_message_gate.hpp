#pragma once

// Page-bridge messages waiting for the UI thread, bounded per browser at the
// pipe's reader: a page that posts faster than the UI thread handles cannot
// grow the queue without end. What does not fit is dropped where it is read,
// with at most one warning a second.
//
// Any thread: admit on the reader, tickets released wherever the task ends.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace bc::platform::cef::chromium {

class PageMessageGate : public std::enable_shared_from_this<PageMessageGate> {
public:
    PageMessageGate(std::size_t max_messages, std::size_t max_bytes, std::size_t max_message_bytes)
        : m_max_messages(max_messages), m_max_bytes(max_bytes), m_max_message_bytes(max_message_bytes) {}

    // A ticket holds the message's place until it is released (destroyed);
    // null when the message is refused: larger than one message may be, or
    // the session's waiting messages at their bound.
    std::shared_ptr<void> admit(const std::string& session, std::size_t bytes);

    struct Waiting {
        std::size_t messages = 0;
        std::size_t bytes = 0;
    };
    Waiting waiting(const std::string& session) const;
    std::size_t dropped() const;

private:
    struct Ticket;
    void release(const std::string& session, std::size_t bytes);

    const std::size_t m_max_messages;
    const std::size_t m_max_bytes;
    const std::size_t m_max_message_bytes;
    mutable std::mutex m_mutex;
    std::map<std::string, Waiting, std::less<>> m_waiting;
    std::size_t m_dropped = 0;
    std::size_t m_unreported = 0;
    std::chrono::steady_clock::time_point m_last_warning{};
};

}  // namespace bc::platform::cef::chromium
