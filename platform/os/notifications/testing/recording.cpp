/*
 * Appends each call to a list under one mutex, so code under test may call from its own threads
 * while the test reads. While the backend is set unavailable, calls leave no trace.
 */
#include "platform/os/notifications/testing/recording.hpp"

namespace bc::platform::os::notifications::testing {

void RecordingBackend::show(Toast toast) {
    std::lock_guard lock(m_lock);
    if (m_available) m_calls.shown.push_back(std::move(toast));
}

void RecordingBackend::close(std::vector<std::string> identifiers) {
    std::lock_guard lock(m_lock);
    if (m_available) m_calls.closed.push_back(std::move(identifiers));
}

void RecordingBackend::retain(std::vector<std::string> kept_groups) {
    std::lock_guard lock(m_lock);
    if (m_available) m_calls.retained.push_back(std::move(kept_groups));
}

bool RecordingBackend::available() const {
    std::lock_guard lock(m_lock);
    return m_available;
}

void RecordingBackend::set_available(bool available) {
    std::lock_guard lock(m_lock);
    m_available = available;
}

RecordingBackend::Calls RecordingBackend::calls() const {
    std::lock_guard lock(m_lock);
    // A copy made under the lock, so the caller can go through it while more calls arrive.
    return m_calls;
}

void RecordingBackend::clear() {
    std::lock_guard lock(m_lock);
    // Availability stays as it was set.
    m_calls = {};
}

}  // namespace bc::platform::os::notifications::testing
