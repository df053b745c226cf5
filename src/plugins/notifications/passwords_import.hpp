#pragma once

// The result of a password import from a CSV file as a notification to
// everyone, a new one per import; texts from the front end's templates
// (nothing is published until they were sent).

#include <cstdint>
#include <string_view>
#include <variant>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::kinds::passwords_import {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::kinds::passwords_import";

// The import failed as a whole.
struct ImportFailed {};
struct ImportCounts {
    std::int32_t imported_count = 0;
    std::int32_t failed_count = 0;
};
using PasswordsImportOutcome = std::variant<ImportFailed, ImportCounts>;

// Publishes "passwords:import:<now in ms>"; without templates only the
// warning "[publish] localized templates are not set yet".
void publish(const platform::shell::AppHandle& app, PasswordsImportOutcome outcome);

}  // namespace bc::plugins::notifications::kinds::passwords_import
