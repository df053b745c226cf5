#pragma once

// The process-wide facts the database worker keeps in step with the stored
// data: the active context, and the reads, consent update and profile-binding
// updates that follow a write.
//
// Threads: ACTIVE_CONTEXT is written only on the database thread (opening and
// post-commit) and read from any thread; its lock is held only for a compare
// or a copy. The reads run on the database thread inside the caller's
// transaction and return the executor's error unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/connection/after_open_hook.hpp"
#include "plugins/db/connection/executor.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/db/live/live_events.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::active_context {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::db::active_context";

// Sets ACTIVE_CONTEXT to None (no id) or Context(id). True when nothing
// changed; false when the value was replaced (then logs
// "[switch] active context is now {}" at debug level). Database thread only.
bool switch_to(const std::optional<std::string>& context_id);

// app_state.active_context_id, none when absent or not text.
Result<std::optional<std::string>> read_active_context_id(connection::DbExecutor& executor);

// The stored user's consent: 0 undecided, 1 granted, 2 denied.
Result<std::uint8_t> read_statistics_consent(connection::DbExecutor& executor);

// Both reads above in one statement (one round trip inside a write), with
// the same results.
struct ActiveContextAndConsent {
    std::optional<std::string> active_context_id;
    std::uint8_t consent = 0;
};
Result<ActiveContextAndConsent> read_active_context_and_consent(connection::DbExecutor& executor);
// The same read in two halves, for a caller that sends it with other
// statements: the statement, then its rows (or its failure) read.
connection::Statement active_context_and_consent_statement();
Result<ActiveContextAndConsent> active_context_and_consent_of(Result<connection::Rows> rows);

// Hands a consent read from the database to analytics when it differs from
// the process-wide value. Cannot fail.
void update_consent(const platform::shell::AppHandle& app, std::uint8_t consent);

// A touched context and the browser profile it now has; none when the context
// is deleted, gone or has no profile.
struct ProfileBinding {
    std::string context_id;
    std::optional<std::string> profile_id;
    friend bool operator==(const ProfileBinding&, const ProfileBinding&) = default;
};

// One binding per touched "context" row, in the identities' order; the first
// query failure ends the read.
Result<std::vector<ProfileBinding>> read_profile_binding_updates(connection::DbExecutor& executor,
                                                                 const std::vector<live::DirtyIdentity>& touched);

// One detached task per binding on the async runtime: the browser's tab store
// switches the context's profile, or closes its tabs when it has none.
void apply_profile_binding_updates(std::vector<ProfileBinding> bindings);

// The hooks that prime ACTIVE_CONTEXT and the consent when the database opens;
// a failed read is logged as a warning and the opening goes on.
std::vector<connection::AfterOpenHook> opening_hooks(platform::shell::AppHandle app);

}  // namespace bc::plugins::db::active_context
