#include "analytics/consent.hpp"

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
