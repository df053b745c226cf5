#pragma once

// Events to the front end: a registry of typed event names, the name rule,
// and the records of in-process listeners.
//
// An emission goes to every web view, or to one label: a web view matches a
// label when its own label or its window's label is that label. In-process
// listeners registered with a target label match emissions to every window
// and to that label; listeners without a target match every emission of
// their name. Emitting to a label that no window has succeeds and reaches
// nobody.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {

// Event names: every character a letter or digit, or one of "-", "/", ":",
// "_"; the empty name passes. Fails with "illegal event name `{}`: only
// letters, digits, '-', '/', ':' and '_' are allowed".
Result<void> check_event_name(std::string_view name);

// Maps each typed event's record type to its event name (the kebab-case form
// of the type name, computed by the typed bindings). Filled once at start-up
// by the bootstrap plugin; thread-safe (a reader-writer lock).
class EventRegistry {
public:
    // Fails with "Another event with name {} is already registered!" when the
    // event name is present already (start-up treats that as fatal), and with
    // "event type {} is already registered" for a repeated type.
    Result<void> insert(std::string type_name, std::string event_name);
    // The event name of a record type, or nothing when it was never registered.
    std::optional<std::string> event_name(std::string_view type_name) const;
    std::size_t size() const;

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_by_type;
    std::map<std::string, std::string, std::less<>> m_by_name;
};

// What an in-process listener receives.
struct EventDelivery {
    std::string_view name;
    // The label of a targeted emission, or nothing for an emission to all.
    const std::optional<std::string>& target;
    const Json& payload;
};

using EventListener = std::function<void(const EventDelivery&)>;
using ListenerId = std::uint64_t;

}  // namespace bc::platform::shell
