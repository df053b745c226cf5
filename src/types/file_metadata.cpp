#include "types/file_metadata.hpp"

#include <limits>

namespace bc::types::file_metadata {

std::optional<std::uint64_t> millis_since_epoch(std::optional<FileTime> time) {
    if (!time) return std::nullopt;
    constexpr std::int64_t nanos_per_second = 1'000'000'000;
    // Floor division carries any nanoseconds outside [0, 1e9) into whole
    // seconds without overflowing.
    std::int64_t carry = time->nanoseconds / nanos_per_second;
    std::int64_t nanos = time->nanoseconds % nanos_per_second;
    if (nanos < 0) {
        nanos += nanos_per_second;
        carry -= 1;
    }
    std::int64_t seconds = 0;
    // Past the range either way: long before the epoch, or far beyond what
    // 64 bits of milliseconds hold.
    if (__builtin_add_overflow(time->seconds, carry, &seconds)) return std::nullopt;
    if (seconds < 0) return std::nullopt;
    const auto whole = static_cast<std::uint64_t>(seconds);
    const auto sub = static_cast<std::uint64_t>(nanos) / 1'000'000u;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (whole > (max - sub) / 1000u) return std::nullopt;
    return whole * 1000u + sub;
}

}  // namespace bc::types::file_metadata
