#pragma once

// What the sign-in commands take from the application: the backend
// configuration, and the store of a session change through server sync's
// state with its effects on the canvas clipboard, cloud file sync, analytics
// and the front end's event.

#include "plugins/auth/commands.hpp"
#include "plugins/auth/finalize.hpp"
#include "platform/shell/app_handle.hpp"

namespace bc::dispatch::session_effects {

// The effects of a session change other than the claim and sync, which
// server sync's state adds: canvas clipboard owner, analytics, the event.
plugins::auth::SessionSideEffects session_side_effects(const platform::shell::AppHandle& app);

// The sign-in commands' wiring to the above.
const plugins::auth::commands::Wiring& auth_wiring();

}  // namespace bc::dispatch::session_effects
