#pragma once

// The remote configuration task: once a daemon runs for the signed-in user,
// it fetches the library settings, registers the library in the daemon's
// memory, probes it and then runs the file-sync session until told to stop.
// Configuration errors are retried after 1, 3 and 10 s; a daemon that is
// gone is restarted at most three times.
//
// Threads: the task runs detached on the runtime's blocking pool; every wait
// is raced against its cancel.

#include <string>

#include "plugins/auth/state.hpp"
#include "plugins/rclone/lifecycle.hpp"

namespace bc::plugins::rclone {

enum class ConfigurationEvent : std::uint8_t {
    Disabled,
    ProcessMissingBeforeProbe,
    ProcessDeadBeforeProbe,
    ProcessUninspectableBeforeProbe,
    ProcessRetiredDuringConfiguration,
    ProcessRetiredAfterProbe,
};
std::string_view event_name(ConfigurationEvent event);

struct ConfigurationOutcome {
    std::optional<connection::RcloneConnection> ready;
    ConfigurationEvent event = ConfigurationEvent::Disabled;
};

struct ProbeOutcome {
    enum class Kind : std::uint8_t { Ready, Failed, Cancelled, RequiresRetirement };
    Kind kind = Kind::Failed;
    std::optional<Failure> error;
};

struct RemoteProbe {
    // "operations/stat" on "brindlecourt-library:" as an async job, 15 s.
    static ProbeOutcome run(client::RcloneClient& client, CancelSlot& cancel);
};

// "config/create" of the library as "brindlecourt-library"; "failed to
// register rclone remote" (never the reply, which echoes the token).
Result<void> register_library(const RcloneState& state, client::RcloneClient& rc,
                              const connection::RcloneConnection& library, const std::string& access_token);

Result<ConfigurationOutcome> configure_remote(RcloneState& state, const auth::AuthState& auth,
                                              const std::string& user_id, const auth::AuthAccessTokenSnapshot& snapshot,
                                              CancelSlot& cancel);

void run_remote_configuration(RcloneState& state, const auth::AuthState& auth, const std::string& user_id,
                              const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot cancel);

// Takes the sender out of `configuration_cancel` and fires it.
void cancel_remote_configuration(RcloneState& state);

}  // namespace bc::plugins::rclone
