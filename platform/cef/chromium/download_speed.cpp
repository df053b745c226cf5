#include "platform/cef/chromium/download_speed.hpp"

#include <chrono>

namespace bc::platform::cef::chromium {

void DownloadSpeed::start(std::int64_t received, runtime::TimePoint now) {
    m_window_bytes = received;
    m_window_start = now;
    m_speed = 0;
}

std::int64_t DownloadSpeed::update(std::int64_t received, runtime::TimePoint now) {
    // Fewer bytes than at the window's start: it began again from nothing.
    if (received < m_window_bytes) m_window_bytes = 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_window_start).count();
    if (elapsed < 1'000'000) return m_speed;
    m_speed = (received - m_window_bytes) * 1'000'000 / elapsed;
    m_window_bytes = received;
    m_window_start = now;
    return m_speed;
}

}  // namespace bc::platform::cef::chromium
