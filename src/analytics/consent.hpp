#pragma once

// The process-wide statistics consent. Analytics and the database worker
// write it; error reporting reads it (only Granted lets reports without the
// consent marker leave the process). One byte, lock-free, any thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::analytics::consent {

enum class Consent : std::uint8_t {
    Undecided = 0,
    Granted = 1,
    Denied = 2,
};

// 0 undecided, 1 granted, 2 denied; Undecided at start. Written only through
// set(), so it never holds another value.
extern std::atomic<std::uint8_t> CURRENT;

// Read with acquire ordering; a byte that is none of the three reads as
// Undecided.
Consent current();
// Written sequentially consistent (the database worker, before it notifies).
void set(Consent value);

// The consent a stored byte stands for, or nullopt for a byte that is none of
// the three (stored data is input: callers decide what an unknown value means).
std::optional<Consent> from_byte(std::uint8_t value);

}  // namespace bc::analytics::consent

namespace bc::analytics {

// Tells analytics that the stored consent changed to `consent` (0, 1 or 2):
// granted sends the queued events, denied drops them, undecided does nothing,
// and so does an application without AnalyticsState. Acts on its argument,
// not on CURRENT. Any thread.
void notify_consent_changed(const platform::shell::AppHandle& app, std::uint8_t consent);

namespace testing {
// The consent values of the calls that reached the queue, in order.
std::vector<std::uint8_t> consent_notifications();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_consent_notifications();
}  // namespace testing

}  // namespace bc::analytics
