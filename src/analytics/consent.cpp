#include "analytics/consent.hpp"

#include "util/call_record.hpp"

#include <mutex>

#include "analytics/state.hpp"
#include "platform/shell/app.hpp"

namespace bc::analytics::consent {

std::atomic<std::uint8_t> CURRENT{static_cast<std::uint8_t>(Consent::Undecided)};

Consent current() { return static_cast<Consent>(CURRENT.load(std::memory_order_acquire)); }

void set(Consent value) { CURRENT.store(static_cast<std::uint8_t>(value), std::memory_order_release); }

std::optional<Consent> from_byte(std::uint8_t value) {
    switch (value) {
    case 0:
        return Consent::Undecided;
    case 1:
        return Consent::Granted;
    case 2:
        return Consent::Denied;
    default:
        return std::nullopt;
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
    if (consent != 1 && consent != 2) return;
    if (app.try_state<AnalyticsState>() == nullptr) return;
    consent_notifications_record().add(consent);
}

namespace testing {
std::vector<std::uint8_t> consent_notifications() { return consent_notifications_record().calls(); }
void clear_consent_notifications() { consent_notifications_record().clear(); }
}  // namespace testing

}  // namespace bc::analytics
