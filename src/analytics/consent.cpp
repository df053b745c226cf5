/*
 * Keeps the consent as one atomic byte and, separately, reacts to a change by emptying the event
 * queue of AnalyticsState. The two halves don't touch each other: storing the byte notifies
 * nobody, and a notification neither reads nor writes it, so a caller does both, storing first.
 */
#include "analytics/consent.hpp"

#include "util/call_record.hpp"

#include "analytics/state.hpp"
#include "platform/shell/app_handle.hpp"

namespace bc::analytics::consent {

std::atomic<std::uint8_t> CURRENT{static_cast<std::uint8_t>(Consent::Undecided)};

Consent current() {
    // Any other stored value reads as undecided.
    const auto value = CURRENT.load(std::memory_order_acquire);
    return value <= 2 ? static_cast<Consent>(value) : Consent::Undecided;
}

void set(Consent value) { CURRENT.store(static_cast<std::uint8_t>(value), std::memory_order_seq_cst); }

std::optional<Consent> from_byte(std::uint8_t value) {
    switch (value) {
        case 0: return Consent::Undecided;
        case 1: return Consent::Granted;
        case 2: return Consent::Denied;
        // A byte such as 7 gives nullopt here, while current() folds it into Undecided.
        default: return std::nullopt;
    }
}

}  // namespace bc::analytics::consent

namespace bc::analytics {
namespace {

CallRecord<std::uint8_t>& consent_notifications_record() {
    static CallRecord<std::uint8_t> record;
    return record;
}

}  // namespace

void notify_consent_changed(const platform::shell::AppHandle& app, std::uint8_t consent) {
    // Acts on its argument, never on CURRENT: the caller stored it first.
    if (consent != 1 && consent != 2) return;
    const auto* state = app.try_state<AnalyticsState>();
    if (state == nullptr) return;
    consent_notifications_record().add(consent);
    // Taken for both values: a grant sends the queue, a denial lets it go out of scope unsent.
    auto taken = state->take_pending();
    if (consent == 1) state->send(std::move(taken));
}

namespace testing {
std::vector<std::uint8_t> consent_notifications() { return consent_notifications_record().calls(); }
void clear_consent_notifications() { consent_notifications_record().clear(); }
}  // namespace testing

}  // namespace bc::analytics
