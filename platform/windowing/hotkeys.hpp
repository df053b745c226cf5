#pragma once

// The hot-key registry of the window server. A registered combination's
// presses and releases go to its registrant wherever the keyboard focus is;
// every other key event goes to the frontmost application.
//
// Routing rules:
// - A key-down whose key and held modifiers (Caps Lock ignored) equal a
//   registered combination is a press of it. The key-up of that same key is
//   its release, whatever modifiers are held by then, so a press is always
//   followed by its release at the same registrant.
// - A combination unregistered between press and release loses the release.
// - Everything else, modifier keys included, goes to the frontmost
//   application and is recorded (frontmost_events), so it can be shown that
//   unregistering gives a combination back.
//
// Thread use: any thread. The table lock is never held while a handler, the
// frontmost sink or the holder check runs, so a handler may call the registry.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <deque>
#include <vector>

#include "platform/windowing/accelerator.hpp"
#include "platform/windowing/keyboard.hpp"
#include "util/failure.hpp"

namespace bc::platform::windowing {

enum class HotKeyPhase { pressed, released };

using HotKeyId = std::uint64_t;
using HotKeyHandler = std::function<void(const Accelerator&, HotKeyPhase)>;

// Which other application holds a combination system-wide, if any (by name).
using HotKeyHolders = std::function<std::optional<std::string>(const Accelerator&)>;

// Receives the key events that no hot key takes.
using FrontmostSink = std::function<void(const KeyEvent&)>;

// At most this many events are kept for frontmost_events (the oldest go).
inline constexpr std::size_t max_recorded_frontmost_events = 1024;

// At most this many combinations are registered at once.
inline constexpr std::size_t max_hot_keys = 256;

class HotKeyRegistry {
public:
    HotKeyRegistry(HotKeyHolders holders, FrontmostSink frontmost);

    // Refused with a displayable text: a key that is a modifier key, a
    // combination already registered here or held by another application,
    // or a full table.
    Result<HotKeyId> register_hot_key(const Accelerator& combination, HotKeyHandler handler);
    Result<void> unregister(HotKeyId id);
    void unregister_all();
    bool is_registered(const Accelerator& combination) const;

    // Routes one key event (the keyboard's sink).
    void deliver(const KeyEvent& event);

    // The events that went to the frontmost application, oldest first.
    std::vector<KeyEvent> frontmost_events() const;

private:
    struct Entry {
        Accelerator combination;
        std::shared_ptr<HotKeyHandler> handler;
    };

    HotKeyHolders m_holders;
    FrontmostSink m_frontmost;
    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    HotKeyId m_next_id = 1;
    std::map<HotKeyId, Entry> m_entries;
    std::map<Accelerator, HotKeyId> m_by_combination;
    std::map<KeyCode, HotKeyId> m_pressed;  // keys down as a hot-key press
    std::deque<KeyEvent> m_frontmost_log;
};

}  // namespace bc::platform::windowing
