#pragma once

// The typed-bindings builder: what the front end's typed view of the native
// side is made of. It holds the command set (the bindings command handler
// over the typed commands) and the event map (the typed events, one entry
// per name, in registration order).
//
// Built once by `run` on the main thread before the shell exists, then moved
// into the bootstrap plugin, whose set-up enters the events in the shell's
// registry. The command handler is held here, never installed: the shell's
// handler is the dispatcher's. Immutable once built; the handler may be
// called from any thread.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/descriptors.hpp"
#include "bindings/events.hpp"
#include "platform/shell/invoke.hpp"
#include "util/failure.hpp"

namespace bc::bindings {

// The command handler: true when it took the call (the name is a typed
// command), false after releasing it otherwise. Holds no state.
using CommandHandler = platform::shell::InvokeHandler;

// Describes the typed commands into the builder's type collection.
using CommandExport = std::function<DescriptorExport(json::TypeCollection&)>;

struct CommandSet {
    std::shared_ptr<const CommandHandler> handler;
    CommandExport describe;
};

// One typed event as the declarations state it.
struct EventPayload {
    std::string event_name;
    std::string type_name;
    json::TypeDesc payload;
};

class TypedBindings {
public:
    // A builder with the defaults: no commands (its handler takes nothing),
    // no events.
    TypedBindings();

    // Keeps the command set, releasing the one held before, and describes its
    // commands at once into the type collection.
    void commands(CommandSet set);
    // Keeps the event map and describes each event's payload type into the
    // type collection, in registration order (by `resolve`, or by the owners'
    // lookup without one; a type not found is one not built here).
    void events(EventRegistryBuilder map, const NamedTypeResolver& resolve = {});

    // Hands the call to the command handler.
    bool handle(platform::shell::Invoke call) const { return (*m_commands.handler)(std::move(call)); }
    const std::shared_ptr<const CommandHandler>& command_handler() const { return m_commands.handler; }
    const EventRegistryBuilder& events() const { return m_events; }
    // One entry per event, in registration order.
    const std::vector<EventPayload>& event_payloads() const { return m_event_payloads; }
    const DescriptorExport& descriptors() const { return m_descriptors; }
    const json::TypeCollection& types() const { return m_types; }
    // The owners' types by name, for describing what the events carry.
    const NamedTypeResolver& owners() const { return m_owners; }
    void owners(NamedTypeResolver resolve) { m_owners = std::move(resolve); }

private:
    CommandSet m_commands;
    json::TypeCollection m_types;
    DescriptorExport m_descriptors;
    EventRegistryBuilder m_events;
    std::vector<EventPayload> m_event_payloads;
    NamedTypeResolver m_owners;
};

// Builds the builder: the command set of `handler` with the export of the
// command rows (named types found through `owners`), then the events of
// `types` in order with their payloads, found the same way. A repeated event
// name fails with "Another event with name {} is already registered!", and
// two described types under one name with the names of both; either stops
// start-up.
Result<TypedBindings> build_typed_bindings(CommandHandler handler, NamedTypeResolver owners = {},
                                           std::span<const std::string_view> types = event_types());

}  // namespace bc::bindings
