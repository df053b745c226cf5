/*
 * Keeps a count of waiting messages and bytes for each session and refuses a message that would
 * pass a bound. Admitting one takes its place and returns a ticket; when the last reference to the
 * ticket goes, its destructor gives the place back. One mutex guards the counts and drop totals.
 */
#include "platform/cef/chromium/page_message_gate.hpp"

#include "util/log.hpp"

namespace bc::platform::cef::chromium {
namespace {

constexpr std::string_view k_gate_log = "brindlecourt_lib::platform::cef::chromium";

}  // namespace

// Holds the gate weakly, so an outstanding ticket does not keep it alive. Not copyable, since each
// destruction gives back one place.
struct PageMessageGate::Ticket {
    Ticket(std::weak_ptr<PageMessageGate> gate, std::string session, std::size_t bytes)
        : gate(std::move(gate)), session(std::move(session)), bytes(bytes) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        if (auto self = gate.lock()) self->release(session, bytes);
    }
    std::weak_ptr<PageMessageGate> gate;
    std::string session;
    std::size_t bytes;
};

namespace {}  // namespace

std::shared_ptr<void> PageMessageGate::admit(const std::string& session, std::size_t bytes) {
    std::size_t report = 0;
    bool too_large = false;
    {
        std::lock_guard lock(m_mutex);
        auto& waiting = m_waiting[session];
        too_large = bytes > m_max_message_bytes;
        // With bounds of 3 messages and 100 bytes, 80 bytes waiting leave room for 20 more but not
        // 21.
        if (!too_large && waiting.messages < m_max_messages && waiting.bytes + bytes <= m_max_bytes) {
            ++waiting.messages;
            waiting.bytes += bytes;
            // The gate must be owned by a shared_ptr; otherwise the weak pointer is empty and the
            // place never comes back.
            return std::make_shared<Ticket>(weak_from_this(), session, bytes);
        }
        // The lookup above creates an entry for a new session; a refusal must not leave it behind
        // empty.
        if (waiting.messages == 0) m_waiting.erase(session);
        ++m_dropped;
        ++m_unreported;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last_warning >= std::chrono::seconds(1)) {
            m_last_warning = now;
            // Counts drops across all sessions, this one included, so nonzero means this call
            // logs, after unlocking.
            report = std::exchange(m_unreported, 0);
        }
    }
    if (report > 0) {
        if (too_large) {
            log::warn(k_gate_log,
                      "a page message of {} bytes was dropped (more than {} bytes); {} dropped since the last warning",
                      bytes, m_max_message_bytes, report);
        } else {
            log::warn(k_gate_log,
                      "a page message was dropped: {} messages or {} bytes already wait for the UI thread; {} dropped "
                      "since the last warning",
                      m_max_messages, m_max_bytes, report);
        }
    }
    return nullptr;
}

void PageMessageGate::release(const std::string& session, std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    auto it = m_waiting.find(session);
    if (it == m_waiting.end()) return;
    it->second.messages -= 1;
    it->second.bytes -= bytes;
    if (it->second.messages == 0) m_waiting.erase(it);
}

PageMessageGate::Waiting PageMessageGate::waiting(const std::string& session) const {
    std::lock_guard lock(m_mutex);
    auto it = m_waiting.find(session);
    return it == m_waiting.end() ? Waiting{} : it->second;
}

std::size_t PageMessageGate::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

}  // namespace bc::platform::cef::chromium
