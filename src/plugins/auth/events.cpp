/*
 * Keeps the written JSON and its described type in step: both stand for the bare session.
 */
#include "plugins/auth/events.hpp"

#include "util/json_describe.hpp"

namespace bc::plugins::auth {

Json write_json(const AuthSessionChangedEvent& event) { return json::write(event.session); }

json::NamedDefinition describe_json(json::Tag<AuthSessionChangedEvent>, json::TypeCollection& types) {
    return json::alias_of(json::describe<AuthSession>(types));
}

}  // namespace bc::plugins::auth
