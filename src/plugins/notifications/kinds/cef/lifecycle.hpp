#pragma once

// Web notifications raised by pages: those of ordinary tabs go to the centre
// at once; those of the messenger tab go through one chat worker that finds
// the messenger chat of the user's contexts behind the tab and routes to it.
//
// Threads: publish from any thread (the observer's callback); it never waits.
// Each application has one chat worker (made by the composition root, or at
// its first use): a task on the async runtime, started by the first
// messenger-tab notification; it alone waits for the database. Queued
// notifications do not keep the application alive, and the worker ends
// after its item when the application goes.

#include <cstddef>
#include <string>
#include <string_view>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/kinds/cef/types.hpp"
#include "plugins/notifications/route.hpp"

namespace bc::platform::shell {
class AppHandle;
class Builder;
}  // namespace bc::platform::shell

namespace bc::plugins::notifications::kinds::cef::lifecycle {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::kinds::cef::lifecycle";

// The engine id and the origin are the journal key: longer ones are dropped.
inline constexpr std::size_t max_key_part_bytes = 2048;
// Messenger-tab notifications waiting for the chat worker; more are dropped.
inline constexpr std::size_t chat_queue_capacity = 10000;
// Temporary tabs the agent opens to read pages; they never notify.
inline constexpr std::string_view agent_read_tab_prefix = "agent-read:";

// The chat worker's queue item.
struct ChatNotification {
    envelope::NotificationEnvelope envelope;
    std::string tab_id;
};

// Gives the application being built its chat worker (the composition root).
void install(platform::shell::Builder& builder);

// Drops a notification whose id or origin is over max_key_part_bytes
// (warning) or whose owner is a temporary agent tab (debug); queues one of
// the messenger tab for the chat worker; publishes every other one. Returns
// at once and reports nothing.
void publish(const platform::shell::AppHandle& app, types::CefNotification notification);

// Attaches the route; a route naming a context also addresses the envelope
// to that context.
envelope::NotificationEnvelope with_route(envelope::NotificationEnvelope envelope, route::NotificationRoute route);

namespace testing {
// Stops the application's chat worker (after the item it is handling) and
// joins it; the next messenger-tab notification starts a new one. Queued
// items are dropped.
void reset(const platform::shell::AppHandle& app);
}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::cef::lifecycle
