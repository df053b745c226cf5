/*
 * Answers get_app_locale with the run's locale written as JSON; a call with another id gets the
 * not-available reply.
 */
#include "plugins/locale/commands.hpp"

#include "plugins/locale/locale.hpp"
#include "types/locale.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::locale::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() != dispatch::CommandId::get_app_locale) return dispatch::Reply::not_available();
    return dispatch::Reply::value(json::write(app_locale()));
}

}  // namespace bc::plugins::locale::commands
