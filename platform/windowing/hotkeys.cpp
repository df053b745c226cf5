#include "platform/windowing/hotkeys.hpp"

#include <memory>
#include <utility>

namespace bc::platform::windowing {

HotKeyRegistry::HotKeyRegistry(HotKeyHolders holders, FrontmostSink frontmost)
    : m_holders(std::move(holders)), m_frontmost(std::move(frontmost)) {}

Result<HotKeyId> HotKeyRegistry::register_hot_key(const Accelerator& combination, HotKeyHandler handler) {
    const std::string text = accelerator_text(combination);
    if (modifier_flag_of(combination.key)) {
        return fail("hot key {} cannot use a modifier key as its key", text);
    }
    if ((combination.modifiers & ~modifier::combination_mask) != 0) {
        return fail("hot key {} has modifier flags outside Control, Alt, Shift and Command", text);
    }
    // Asked before taking the lock: the check may be slow or call back.
    if (m_holders) {
        if (auto holder = m_holders(combination)) {
            return fail("hot key {} is held by another application ({})", text, *holder);
        }
    }
    std::lock_guard lock(m_mutex);
    if (m_by_combination.contains(combination)) {
        return fail("hot key {} is already registered", text);
    }
    if (m_entries.size() >= max_hot_keys) {
        return fail("hot key {} cannot be registered: {} hot keys are registered already", text, max_hot_keys);
    }
    const HotKeyId id = m_next_id++;
    m_entries.emplace(id, Entry{combination, std::make_shared<HotKeyHandler>(std::move(handler))});
    m_by_combination.emplace(combination, id);
    return id;
}

Result<void> HotKeyRegistry::unregister(HotKeyId id) {
    std::shared_ptr<HotKeyHandler> released;  // destroyed after the lock is gone
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        return fail("hot key id {} is not registered", id);
    }
    released = std::move(it->second.handler);
    m_by_combination.erase(it->second.combination);
    m_entries.erase(it);
    return {};
}

void HotKeyRegistry::unregister_all() {
    std::map<HotKeyId, Entry> released;
    std::lock_guard lock(m_mutex);
    released.swap(m_entries);
    m_by_combination.clear();
}

bool HotKeyRegistry::is_registered(const Accelerator& combination) const {
    std::lock_guard lock(m_mutex);
    return m_by_combination.contains(combination);
}

void HotKeyRegistry::deliver(const KeyEvent& event) {
    std::shared_ptr<HotKeyHandler> handler;
    Accelerator combination;
    HotKeyPhase phase = HotKeyPhase::pressed;
    bool to_frontmost = false;
    {
        std::lock_guard lock(m_mutex);
        if (event.phase == KeyPhase::down) {
            const Accelerator pressed{event.flags & modifier::combination_mask, event.code};
            if (auto it = m_by_combination.find(pressed); it != m_by_combination.end()) {
                m_pressed[event.code] = it->second;
                combination = pressed;
                handler = m_entries.at(it->second).handler;
            }
        } else if (auto it = m_pressed.find(event.code); it != m_pressed.end()) {
            const HotKeyId id = it->second;
            m_pressed.erase(it);
            phase = HotKeyPhase::released;
            if (auto entry = m_entries.find(id); entry != m_entries.end()) {
                combination = entry->second.combination;
                handler = entry->second.handler;
            } else {
                return;  // unregistered since its press: the release has no one to go to
            }
        }
        if (!handler) {
            to_frontmost = true;
            if (m_frontmost_log.size() >= max_recorded_frontmost_events) {
                m_frontmost_log.pop_front();
            }
            m_frontmost_log.push_back(event);
        }
    }
    if (to_frontmost) {
        if (m_frontmost) {
            m_frontmost(event);
        }
        return;
    }
    (*handler)(combination, phase);
}

std::vector<KeyEvent> HotKeyRegistry::frontmost_events() const {
    std::lock_guard lock(m_mutex);
    return {m_frontmost_log.begin(), m_frontmost_log.end()};
}

}  // namespace bc::platform::windowing
