#include "lib/dispatch/wired_commands.hpp"

#include "lib/config/performance_overlay.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/locale/locale.hpp"
#include "plugins/notifications/activation.hpp"
#include "types/locale.hpp"
#include "util/json_record.hpp"

namespace bc::dispatch::wired {

Reply handle_command(CommandCall& call) {
    switch (call.id()) {
        case CommandId::is_performance_overlay_enabled:
            return Reply::value(config::performance_overlay_enabled());
        case CommandId::get_app_locale:
            return Reply::value(json::write(plugins::locale::app_locale()));
        case CommandId::take_launch_notification_route: {
            auto route = plugins::notifications::activation::take_launch_notification_route();
            return route ? Reply::value(json::write(*route)) : Reply::null();
        }
        case CommandId::frontend_ready:
            plugins::event_queue::event_queue::frontend_ready(call.app(), call.webview().label(),
                                                              call.required<bool>("startupSucceeded"));
            return Reply::null();
        default:
            return Reply::not_available();
    }
}

}  // namespace bc::dispatch::wired
