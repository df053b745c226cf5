#include "bindings/builder.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "types/json_result.hpp"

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

// What the sender of a bound payload writes, from the samples of the record
// it carries: inside the envelope, in a list, or as it is.
std::vector<Json> bound_samples(const json::TypeCollection& types, const json::NamedType& self) {
    const auto bound = event_payload(self.name);
    if (!bound) return {};
    std::vector<Json> data;
    if (bound->record == "String") {
        data.push_back(json::write(std::string("text")));
    } else if (const json::NamedType* record = types.find_named(bound->record); record && record->samples) {
        data = record->samples(types, *record);
    }
    std::vector<Json> out;
    for (Json& one : data) {
        switch (bound->shape) {
            case PayloadShape::Envelope:
            case PayloadShape::Fallible:
                out.push_back(types::json_result::write_json(types::json_result::Envelope::ok(std::move(one))));
                break;
            case PayloadShape::List: out.push_back(json::write(std::vector<Json>{std::move(one)})); break;
            case PayloadShape::Record:
            case PayloadShape::Text: out.push_back(std::move(one)); break;
        }
    }
    if (bound->shape == PayloadShape::List) out.push_back(Json::array());
    if (bound->shape == PayloadShape::Fallible) {
        out.push_back(
            types::json_result::write_json(types::json_result::Envelope::err(types::error::Error{3, "gone"})));
    }
    return out;
}

// The payload of an event declared under another type's name, registered
// under the event's name in the shape its sender writes: the envelope around
// the record, or the record, its list or the text as they are.
json::TypeDesc describe_bound(std::string_view name, const EventPayloadBinding& bound, json::TypeCollection& types,
                              const NamedTypeResolver& resolve) {
    json::TypeDesc data =
        bound.record == "String" ? json::string_reference(types) : describe_named(bound.record, types, resolve);
    json::NamedDefinition def;
    switch (bound.shape) {
        case PayloadShape::Envelope:
            def = types::json_result::describe_envelope(std::move(data), types, types::json_result::Failing::Never);
            break;
        case PayloadShape::Fallible: def = types::json_result::describe_envelope(std::move(data), types); break;
        case PayloadShape::List: data = json::list_of(types, std::move(data)); [[fallthrough]];
        case PayloadShape::Record:
        case PayloadShape::Text: def = json::alias_of(std::move(data)); break;
    }
    // The lasting name's address is the payload's identity: one per event.
    const json::TypeId id = name.data();
    types.ensure(
        id, name, typeid(EventPayloadBinding), [&](json::TypeCollection&) { return std::move(def); }, &bound_samples);
    json::TypeDesc d;
    d.kind = json::TypeDesc::Kind::Reference;
    d.named = id;
    d.name = name;
    return d;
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
        const auto bound = event_payload(name);
        json::TypeDesc payload =
            bound ? describe_bound(name, *bound, m_types, resolve) : describe_named(name, m_types, resolve);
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
