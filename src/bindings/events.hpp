#pragma once

// The typed events known to the front end: each record type's event name is
// the kebab-case form of its type name ("AudioEvent" is "audio-event").

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::bindings {

// "DbPoolChangesEvent" -> "db-pool-changes-event".
std::string kebab_case(std::string_view type_name);

// The event record types registered at start-up, in registration order.
std::span<const std::string_view> event_types();

struct EventEntry {
    std::string type_name;
    std::string event_name;
};

// The typed-bindings builder's event part: names in registration order.
class EventRegistryBuilder {
public:
    // Fails with "Another event with name {} is already registered!" when the
    // name is present; start-up treats that as fatal.
    Result<void> register_event(std::string_view type_name);
    const std::vector<EventEntry>& entries() const { return m_entries; }

private:
    std::vector<EventEntry> m_entries;
};

// Registers every type of `types` in order (by default event_types()).
Result<EventRegistryBuilder> build_event_registry(std::span<const std::string_view> types);
Result<EventRegistryBuilder> build_event_registry();

// ---- the browser events ----------------------------------------------------

// What an event's one value is.
enum class PayloadShape {
    Envelope,  // {"status":"ok","data":<record>}: the sender never sends a failure
    Fallible,  // the same, or {"status":"err","data":<Error>}
    Record,    // the record's object
    List,      // a JSON array of records
    Text,      // a JSON string
};

// Whom a browser event goes to.
enum class EventTarget {
    All,
    Passwords,  // the window label "passwords"
    Main,       // the window label "main"
    None,       // registered for the declarations, never sent
};

struct BrowserEventBinding {
    std::string_view type_name;
    PayloadShape shape;
    // The data record of an envelope or list, the record itself, or "String".
    std::string_view record;
    EventTarget target;
};

// The 32 browser events in registration order.
std::span<const BrowserEventBinding> browser_events();
// The row of a browser event type, or null.
const BrowserEventBinding* browser_event(std::string_view type_name);

// ---- what the events carry -------------------------------------------------

// An event whose payload is declared under another type's name: the record
// ("String" for text) in the shape the sender writes it.
struct EventPayloadBinding {
    std::string_view type_name;
    PayloadShape shape;
    std::string_view record;
};

// The payload row of a registered event type (the browser events' included),
// or nullopt when the payload is the type registered under the event's own
// name.
std::optional<EventPayloadBinding> event_payload(std::string_view type_name);

}  // namespace bc::bindings
