/*
 * Builds the failure that StateRegistry::get_for returns when a command's parameter type was never
 * registered, naming both field and command.
 */
#include "platform/shell/state.hpp"

#include <fmt/format.h>

namespace bc::platform::shell {

Failure state_not_managed(std::string_view field, std::string_view command) {
    return Failure(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
        command));
}

}  // namespace bc::platform::shell
