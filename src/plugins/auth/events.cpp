#include "plugins/auth/events.hpp"

#include "platform/shell/typed_event.hpp"

namespace bc::plugins::auth {

Json write_json(const AuthSessionChangedEvent& event) { return json::write(event.session); }

json::NamedDefinition describe_json(json::Tag<AuthSessionChangedEvent>, json::TypeCollection& types) {
    return platform::shell::same_as_definition(json::describe<AuthSession>(types));
}

}  // namespace bc::plugins::auth
