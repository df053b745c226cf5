/*
 * Answers the front end's notification commands and describes the notification types by name.
 * handle_command picks the work from the call's id; the handlers read their arguments from the
 * call, act on state reached through call.app(), and answer with a value, null or an argument
 * error. No notification state is kept here between calls.
 */
#include "plugins/notifications/commands.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/shell/invoke.hpp"
#include "plugins/notifications/activation.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/events.hpp"
#include "plugins/notifications/route.hpp"
#include "plugins/notifications/services.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::commands {
namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::command";

// The array is created up front, so an empty centre answers [] and not null.
dispatch::Reply list_notifications(dispatch::CommandCall& call) {
    Json out = Json::array();
    for (const auto& envelope : center::list(call.app())) out.push_back(envelope::write_json(envelope));
    return dispatch::Reply::value(std::move(out));
}

dispatch::Reply dismiss_notifications(dispatch::CommandCall& call) {
    const auto& ids = call.required<std::vector<std::string>>("ids");
    const bool* activated = call.get<bool>("activated");
    // The flag is optional: only a present true counts as Activated, while a missing or false one
    // means Closed.
    const auto how = activated && *activated ? center::Dismissal::Activated : center::Dismissal::Closed;
    const std::size_t dismissed = center::dismiss(call.app(), ids, how);
    // The count can be lower than the number of ids asked for; that shows up only in this log
    // line, since the reply is null either way.
    log::debug(log_target, "[dismiss_notifications] dismissed {} of {} requested", dismissed, ids.size());
    return dispatch::Reply::null();
}

dispatch::Reply set_notification_templates(dispatch::CommandCall& call) {
    auto read = call.read<templates::NotificationTemplates>("templates");
    if (!read) return dispatch::Reply::argument_error(read.error());
    // The row's argument is required: the dispatcher refuses a call without it.
    if (!*read) return dispatch::Reply::null();
    // Checked before the store is touched, so a text over the limit leaves the earlier templates
    // in force.
    if (auto bounded = templates::check_lengths(**read); !bounded) {
        return dispatch::Reply::argument_error(
            platform::shell::invalid_args("templates", call.name(), bounded.error().to_string()));
    }
    // Moves the templates out of read, so this has to stay their last use.
    services_of(call.app()).templates.set(std::move(**read));
    return dispatch::Reply::null();
}

}  // namespace

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    switch (call.id()) {
        case dispatch::CommandId::list_notifications: return list_notifications(call);
        case dispatch::CommandId::dismiss_notifications: return dismiss_notifications(call);
        case dispatch::CommandId::set_notification_templates: return set_notification_templates(call);
        case dispatch::CommandId::take_launch_notification_route: {
            auto route = activation::take_launch_notification_route(call.app());
            // An empty route is an ordinary outcome and becomes null, not an error.
            return route ? dispatch::Reply::value(json::write(*route)) : dispatch::Reply::null();
        }
        // Reached by any id that has no case above.
        default: return dispatch::Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    // Built on the first call and shared by later ones; a type missing from this table cannot be
    // found by its name.
    static const json::NamedEntry entries[] = {
        json::named_entry<envelope::NotificationEnvelope>(),
        json::named_entry<route::NotificationRoute>(),
        json::named_entry<templates::NotificationTemplates>(),
        json::named_entry<events::NotificationsInvalidatedEvent>(),
        json::named_entry<events::NotificationPublishedEvent>(),
        json::named_entry<events::NotificationActivatedEvent>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::notifications::commands
