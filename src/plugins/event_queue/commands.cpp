/*
 * Accepts only frontend_ready: passes the application, the calling web view's label and the
 * required startupSucceeded flag to the event queue, then replies null.
 */
#include "plugins/event_queue/commands.hpp"

#include "platform/shell/app_handle.hpp"
#include "plugins/event_queue/event_queue.hpp"

namespace bc::plugins::event_queue::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() != dispatch::CommandId::frontend_ready) return dispatch::Reply::not_available();
    event_queue::frontend_ready(call.app(), call.webview().label(), call.required<bool>("startupSucceeded"));
    return dispatch::Reply::null();
}

}  // namespace bc::plugins::event_queue::commands
