#include "bindings/builder.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace bc::bindings {
namespace {

// The type collection keeps names as views: an event's type name must outlive
// every copy of the builder, so it is kept for the program's life (a few
// dozen short names).
std::string_view lasting_name(std::string_view name) {
    static std::mutex lock;
    static std::deque<std::string> names;
    const std::lock_guard guard(lock);
    for (const std::string& known : names) {
        if (known == name) return known;
    }
    return names.emplace_back(name);
}

}  // namespace

TypedBindings::TypedBindings()
    : m_commands{std::make_shared<const CommandHandler>([](platform::shell::Invoke) { return false; }), {}} {}

void TypedBindings::commands(CommandSet set) {
    if (!set.handler) return;
    if (set.describe) m_descriptors = set.describe(m_types);
    m_commands = std::move(set);
}

void TypedBindings::events(EventRegistryBuilder map, const NamedTypeResolver& resolve) {
    m_events = std::move(map);
    m_event_payloads.clear();
    m_event_payloads.reserve(m_events.entries().size());
    for (const EventEntry& entry : m_events.entries()) {
        const std::string_view name = lasting_name(entry.type_name);
        json::TypeDesc payload = describe_named(name, m_types, resolve);
        m_event_payloads.push_back(EventPayload{entry.event_name, entry.type_name, std::move(payload)});
    }
}

Result<TypedBindings> build_typed_bindings(CommandHandler handler, NamedTypeResolver owners,
                                           std::span<const std::string_view> types) {
    TypedBindings bindings;
    bindings.owners(owners);
    bindings.commands(CommandSet{std::make_shared<const CommandHandler>(std::move(handler)),
                                 [owners = std::move(owners)](json::TypeCollection& collection) {
                                     return export_descriptors(collection, owners);
                                 }});
    if (bindings.types().failure()) return std::unexpected(*bindings.types().failure());
    const NamedTypeResolver found = bindings.owners();
    bindings.events(BC_TRY(build_event_registry(types)), found);
    if (bindings.types().failure()) return std::unexpected(*bindings.types().failure());
    return bindings;
}

}  // namespace bc::bindings
