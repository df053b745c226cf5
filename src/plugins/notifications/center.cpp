/*
 * Decides for each notification whether it is kept, toasted and told to the front end. publish
 * sends an envelope through the journal, which settles duplicates, then through classify, then on
 * to a toast and an event, or for another context into a waiting queue that deliver_deferred takes
 * after a switch. Removals by dismissal and by a change of user share finish_removal. publish,
 * list, is_known and deliver_deferred first call claim_for_current_user, so that they see the
 * journal of the present user; update and dismiss do not.
 */
#include "plugins/notifications/center.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/app_handle.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/events.hpp"
#include "plugins/notifications/store.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::center {
namespace {

namespace ac = db::active_context;
using envelope::Audience;
using envelope::NotificationEnvelope;
using envelope::NotificationRef;
using envelope::Origin;
using envelope::SystemDelivery;

Delivery classify(const Audience& audience, const ac::ActiveContext& active) {
    switch (audience.type) {
        case Audience::Type::Unaddressed: return Delivery::Unaddressed;
        case Audience::Type::Everyone: return Delivery::Everyone;
        case Audience::Type::Context: break;
    }
    // An unknown active context counts as a match, so nothing is hidden before the context is
    // known. A known absence of a context is different: it falls through to ForeignContext, and
    // the notification can wait.
    if (std::holds_alternative<ac::Unknown>(active)) return Delivery::ActiveContext;
    if (const auto* context = std::get_if<ac::Context>(&active); context && context->id == audience.context_id) {
        return Delivery::ActiveContext;
    }
    return Delivery::ForeignContext;
}

// Full-screen and not folded: the system does not take toasts now.
bool display_counts_as_full_screen() {
    auto& display = set_do_not_disturb::controller::DISPLAY_STATE();
    std::lock_guard lock(display.mutex);
    return display.state.mode == set_do_not_disturb::controller::AppDisplayMode::Fullscreen && !display.state.folded;
}

// Shows the toast when a server takes it; "withheld" when none does, so the
// front end shows the notification itself.
SystemDelivery show_or_withhold(const platform::shell::AppHandle& app, const NotificationEnvelope& envelope) {
    if (display_counts_as_full_screen() || !system_toast::available()) return SystemDelivery::Withheld;
    system_toast::show(app, envelope);
    return SystemDelivery::Forwarded;
}

// Common end of every removal, called after the journal has already dropped the entries. The ids
// are copied first because the refs are moved into the toast withdrawal. An empty list returns
// early, so no empty removal event is sent.
void finish_removal(const platform::shell::AppHandle& app, std::vector<NotificationRef> refs) {
    if (refs.empty()) return;
    std::vector<envelope::NotificationId> ids;
    ids.reserve(refs.size());
    for (const auto& ref : refs) ids.push_back(ref.id);
    system_toast::withdraw(app, std::move(refs));
    events::emit_removed(app, std::move(ids));
}

store::NotificationStore& journal_of(const platform::shell::AppHandle& app) { return services_of(app).journal; }

}  // namespace

std::string_view debug_name(Delivery delivery) {
    switch (delivery) {
        case Delivery::ActiveContext: return "ActiveContext";
        case Delivery::ForeignContext: return "ForeignContext";
        case Delivery::Unaddressed: return "Unaddressed";
        case Delivery::Everyone: return "Everyone";
    }
    return "Unaddressed";
}

std::string_view debug_name(PublishOutcome outcome) {
    switch (outcome) {
        case PublishOutcome::Published: return "Published";
        case PublishOutcome::Updated: return "Updated";
        case PublishOutcome::Duplicate: return "Duplicate";
    }
    return "Duplicate";
}

PublishOutcome publish(const platform::shell::AppHandle& app, NotificationEnvelope envelope) {
    // Must come before the journal takes the envelope, so that deduplication does not run against
    // entries of a previous user.
    claim_for_current_user(app);
    const store::Taken taken = journal_of(app).take(envelope);
    if (taken == store::Taken::Duplicate) {
        log::debug(log_target, "[publish] {} is a duplicate", envelope.id);
        return PublishOutcome::Duplicate;
    }
    const PublishOutcome outcome =
        taken == store::Taken::ReplacedLive ? PublishOutcome::Updated : PublishOutcome::Published;

    const Delivery delivery = classify(envelope.audience, ac::current());
    services_of(app).center_hooks.after_classify();
    SystemDelivery system = SystemDelivery::NotAddressed;
    // The origin is tested before the audience: a notification the system already shows must not
    // be toasted again, even when it is addressed to everyone.
    if (envelope.origin == Origin::System) {
        system = SystemDelivery::AlreadyShown;
    } else if (delivery == Delivery::ForeignContext || delivery == Delivery::Unaddressed) {
        system = SystemDelivery::NotAddressed;
    } else {
        system = show_or_withhold(app, envelope);
    }
    log::debug(log_target, "[publish] {} -> {} delivery={} system={}", envelope.id, debug_name(outcome),
               debug_name(delivery), envelope::debug_name(system));

    // For another context the front end hears nothing now. The entry is in the journal all the
    // same, so list returns it once that context is active.
    if (delivery != Delivery::ForeignContext) {
        if (outcome == PublishOutcome::Updated) {
            events::emit_updated(app, std::move(envelope));
        } else {
            events::emit_published(app, std::move(envelope), system);
        }
        return outcome;
    }
    if (envelope.deferral == envelope::Deferral::UntilContext && envelope.audience.type == Audience::Type::Context) {
        // The id is queued before the context is read again. In the other order a switch could
        // fall between the two: its delivery would find an empty queue, the earlier read would
        // still show the old context, and the notification would wait for the next switch.
        journal_of(app).defer(envelope.audience.context_id, envelope.id);
        // A switch to the context after the classification must still pop
        // the notification up: the queue is taken once, by whoever is first.
        const auto now = ac::current();
        const auto* context = std::get_if<ac::Context>(&now);
        if (std::holds_alternative<ac::Unknown>(now) || (context && context->id == envelope.audience.context_id)) {
            deliver_deferred(app);
        }
    }
    return outcome;
}

// The journal's answer is ignored, so an envelope whose id the journal doesn't hold still raises
// an updated event when it is visible, without being added.
void update(const platform::shell::AppHandle& app, NotificationEnvelope envelope) {
    (void)journal_of(app).update_in_place(envelope);
    if (classify(envelope.audience, ac::current()) == Delivery::ForeignContext) return;
    events::emit_updated(app, std::move(envelope));
}

std::size_t dismiss(const platform::shell::AppHandle& app, std::span<const envelope::NotificationId> ids,
                    Dismissal how) {
    // The journal returns refs for the newly dismissed ids alone. Unknown, repeated and already
    // dismissed ids add nothing to the count, the event or what the listener hears.
    auto refs = journal_of(app).dismiss(ids);
    const std::size_t count = refs.size();
    std::vector<envelope::NotificationId> gone;
    gone.reserve(count);
    for (const auto& ref : refs) gone.push_back(ref.id);
    finish_removal(app, std::move(refs));
    if (gone.empty()) return count;
    const auto listener = services_of(app).center_hooks.dismissal_listener();
    // Two checks, because both the holder and the function inside it may be empty. The listener
    // runs last, after the toasts are withdrawn and the event is sent.
    if (listener && *listener) (*listener)(gone, how);
    return count;
}

void set_dismissal_listener(const platform::shell::AppHandle& app, DismissalListener listener) {
    services_of(app).center_hooks.set_dismissal_listener(std::move(listener));
}

std::vector<NotificationEnvelope> list(const platform::shell::AppHandle& app) {
    claim_for_current_user(app);
    // Read once for the whole list, so that a switch during the filtering can't mix entries judged
    // against two contexts.
    const auto active = ac::current();
    auto envelopes = journal_of(app).list();
    std::erase_if(envelopes, [&active](const NotificationEnvelope& envelope) {
        return classify(envelope.audience, active) == Delivery::ForeignContext;
    });
    return envelopes;
}

bool is_known(const platform::shell::AppHandle& app, const envelope::NotificationId& id) {
    claim_for_current_user(app);
    return journal_of(app).contains(id);
}

void claim_for_current_user(const platform::shell::AppHandle& app) {
    const auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return;
    // Signed out is not a change of user: without a user id the journal is left as it is, and its
    // entries go when a different user signs in.
    const std::optional<std::string> user = auth->session().user_id;
    if (!user) return;
    auto refs = journal_of(app).claim_for(*user);
    if (refs.empty()) return;
    const std::size_t dropped = refs.size();
    finish_removal(app, std::move(refs));
    log::debug(log_target, "[claim_for_current_user] dropped {} of the previous user", dropped);
}

void deliver_deferred(const platform::shell::AppHandle& app) {
    // Comes before the queue is read, so that what waited for a previous user is dropped instead
    // of popping up for the new one.
    claim_for_current_user(app);
    const auto active = ac::current();
    const auto* context = std::get_if<ac::Context>(&active);
    if (context == nullptr) return;
    // Taking removes the ids from the queue, so of two calls racing for the same context one gets
    // each envelope and the other nothing. With no context, or an unknown one, the function
    // returns above and the queue stays untouched.
    for (auto& envelope : journal_of(app).take_deferred_for(context->id)) {
        const SystemDelivery system =
            envelope.origin == Origin::System ? SystemDelivery::AlreadyShown : show_or_withhold(app, envelope);
        events::emit_published(app, std::move(envelope), system);
    }
}

namespace testing {
void set_after_classify_hook(const platform::shell::AppHandle& app, std::function<void()> hook) {
    services_of(app).center_hooks.set_after_classify(std::move(hook));
}
}  // namespace testing

}  // namespace bc::plugins::notifications::center
