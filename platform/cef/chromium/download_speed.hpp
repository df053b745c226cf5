#pragma once

// A download's current speed: the bytes of its last full second or more.
// The window restarts once a second has passed since it began, so a burst
// of updates within a second keeps the last speed, and time comes from the
// caller (the engine loop's clock), never from a sleep.
//
// Not thread-safe: the owner guards it.

#include <cstdint>

#include "runtime/clock.hpp"

namespace bc::platform::cef::chromium {

class DownloadSpeed {
public:
    // The window starts at `now` with `received` bytes.
    void start(std::int64_t received, runtime::TimePoint now);
    // The speed in bytes per second after `received` bytes at `now`; 0
    // until a first second has passed. Fewer bytes than at the window's
    // start (a restart from the beginning) count from nothing.
    std::int64_t update(std::int64_t received, runtime::TimePoint now);
    // At the end: no more speed.
    void stop() { m_speed = 0; }
    std::int64_t speed() const { return m_speed; }

private:
    std::int64_t m_window_bytes = 0;
    runtime::TimePoint m_window_start{};
    std::int64_t m_speed = 0;
};

}  // namespace bc::platform::cef::chromium
