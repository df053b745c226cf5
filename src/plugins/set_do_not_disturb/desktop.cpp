/*
 * Reports the setting as unchangeable and lets both switches fail with the same error, so a caller
 * that ignores the report still gets no false success.
 */
#include "plugins/set_do_not_disturb/desktop.hpp"

#include "util/log.hpp"

namespace bc::plugins::set_do_not_disturb::desktop {

namespace {

constexpr std::string_view target = "brindlecourt_lib::plugins::set_do_not_disturb::macos";

// Gives the error its code and message through the kind; controller_test.cpp compares both
// literally.
types::error::Error unsupported() {
    return types::error::SystemNotificationError(types::error::SystemNotificationError::Kind::UnsupportedMacos)
        .to_error();
}

}  // namespace

bool can_change_do_not_disturb() { return false; }

std::expected<void, types::error::Error> enable_do_not_disturb() {
    log::warn(target, "[enable_do_not_disturb] noop on macos");
    return std::unexpected(unsupported());
}

std::expected<void, types::error::Error> restore_do_not_disturb() {
    log::warn(target, "[restore_do_not_disturb] noop on macos");
    return std::unexpected(unsupported());
}

void recover_unrestored_state() {}

}  // namespace bc::plugins::set_do_not_disturb::desktop
