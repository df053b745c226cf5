#include "runtime/clock.hpp"

#include <utility>

namespace bc::runtime {

std::shared_ptr<Clock> real_clock() {
    // Leaked on purpose: timers of a leaked runtime may use it during exit.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
    return *clock;
}

Clock::ListenerId ManualClock::add_listener(std::function<void()> listener) {
    std::lock_guard lock(m_mutex);
    const ListenerId id = m_next_id++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void ManualClock::remove_listener(ListenerId id) {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(m_mutex);
    if (d > Duration::zero()) {
        m_now.fetch_add(d.count());
    }
    // Under m_mutex so that a listener being removed is never running.
    for (auto& [id, listener] : m_listeners) {
        listener();
    }
}

}  // namespace bc::runtime
