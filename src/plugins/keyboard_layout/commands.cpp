#include "plugins/keyboard_layout/commands.hpp"

#include "plugins/keyboard_layout/tracking.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::keyboard_layout::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() != dispatch::CommandId::get_keyboard_layout) return dispatch::Reply::not_available();
    auto layout = input_source::get_keyboard_layout();
    if (!layout) return dispatch::Reply::error(std::move(layout).error());
    return dispatch::Reply::value(bc::json::write(*layout));
}

}  // namespace bc::plugins::keyboard_layout::commands
