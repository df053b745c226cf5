#pragma once

// The notification centre: the only way into the journal. It deduplicates a
// publication, classifies its audience against the active context, decides
// the system delivery and tells the front end. Plain synchronous functions
// that report nothing to their callers.
//
// Threads: any (command handlers, producers' tasks, the database thread).
// The journal's lock is never held while the account, the active context or
// the display state is read, a toast is shown or withdrawn, or an event sent;
// toasts are blocking-pool jobs and events never wait for the main thread,
// so no call here blocks its thread on anything but those short locks.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/services.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::center {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::center";

enum class Delivery : std::uint8_t { ActiveContext, ForeignContext, Unaddressed, Everyone };
enum class PublishOutcome : std::uint8_t { Published, Updated, Duplicate };

std::string_view debug_name(Delivery delivery);
std::string_view debug_name(PublishOutcome outcome);

PublishOutcome publish(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope);
// In place, without claim or deduplication; emits when visible.
void update(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope);
using notifications::Dismissal;

// The number newly dismissed; their toasts are withdrawn and their ids sent
// in one removal event (none when nothing was new), then the dismissal
// listener hears those ids.
std::size_t dismiss(const platform::shell::AppHandle& app, std::span<const envelope::NotificationId> ids,
                    Dismissal how = Dismissal::Closed);
// The application's one listener of dismissals (the pages' notifications
// tell the page that raised one); empty to remove. Called on the dismissing
// thread, outside every lock of the centre.
using notifications::DismissalListener;
void set_dismissal_listener(const platform::shell::AppHandle& app, DismissalListener listener);
// The undismissed envelopes visible in the active context, newest first.
std::vector<envelope::NotificationEnvelope> list(const platform::shell::AppHandle& app);
bool is_known(const platform::shell::AppHandle& app, const envelope::NotificationId& id);
// Follows a change of the signed-in user: a different user drops the
// previous one's app-owned entries.
void claim_for_current_user(const platform::shell::AppHandle& app);
// Pops up what waited for the context that is active now.
void deliver_deferred(const platform::shell::AppHandle& app);

namespace testing {
// Runs inside publish right after the audience was classified (the race
// window before a deferral is re-checked); empty to remove.
void set_after_classify_hook(const platform::shell::AppHandle& app, std::function<void()> hook);
}  // namespace testing

}  // namespace bc::plugins::notifications::center
