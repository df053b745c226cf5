#include "bindings/builder.hpp"

#include <utility>

namespace bc::bindings {

TypedBindings::TypedBindings()
    : m_commands{std::make_shared<const CommandHandler>([](platform::shell::Invoke) { return false; }), {}} {}

void TypedBindings::commands(CommandSet set) {
    if (!set.handler) return;
    if (set.describe) m_descriptors = set.describe(m_types);
    m_commands = std::move(set);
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
    bindings.events(BC_TRY(build_event_registry(types)));
    return bindings;
}

}  // namespace bc::bindings
