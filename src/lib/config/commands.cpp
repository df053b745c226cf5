/*
 * Answers one command id with the result of performance_overlay_enabled(), and any other id with a
 * not_available reply.
 */
#include "lib/config/commands.hpp"

#include "lib/config/performance_overlay.hpp"

namespace bc::config::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() != dispatch::CommandId::is_performance_overlay_enabled) return dispatch::Reply::not_available();
    return dispatch::Reply::value(performance_overlay_enabled());
}

}  // namespace bc::config::commands
