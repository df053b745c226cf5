/*
 * Scans the command line for one exact switch and keeps the answer in a three-state atomic, so
 * readers need no lock. The overload without a flag argument and the reader share one process-wide
 * flag, while the overload that takes a flag lets a caller bring its own.
 */
#include "lib/config/performance_overlay.hpp"

#include <algorithm>
#include <string_view>

#include "util/log.hpp"

namespace bc::config {
namespace {

WriteOnceFlag& overlay_process_flag() {
    // Built on first use, so it is ready for a caller in any translation unit.
    static WriteOnceFlag flag;
    return flag;
}

}  // namespace

bool WriteOnceFlag::set(bool value) {
    std::uint8_t expected = 0;
    // Only the step away from 0 succeeds: set(true) then set(false) leaves 2 and returns false.
    return m_state.compare_exchange_strong(expected, value ? 2 : 1, std::memory_order_acq_rel);
}

std::optional<bool> WriteOnceFlag::get() const {
    const std::uint8_t state = m_state.load(std::memory_order_acquire);
    if (state == 0) return std::nullopt;
    return state == 2;
}

void init_performance_overlay(WriteOnceFlag& flag, std::span<const std::string> args) {
    const bool found = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return std::string_view(arg) == "--performance-overlay";
    });
    if (!flag.set(found)) {
        bc::log::write(bc::log::Level::Error, "brindlecourt_lib::config", "performance overlay flag is already set");
    }
}

void init_performance_overlay(std::span<const std::string> args) {
    init_performance_overlay(overlay_process_flag(), args);
}

bool performance_overlay_enabled() { return overlay_process_flag().get().value_or(false); }

}  // namespace bc::config
