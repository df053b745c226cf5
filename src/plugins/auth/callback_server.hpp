#pragma once

// The process-wide registry of sign-in listeners, by port, each with its own
// server id, so that a delayed stop never stops a later listener that got the
// same port.
//
// Threads: any. Timers run on the current runtime (its clock).

#include <cstdint>
#include <string>

#include "plugins/auth/loopback_listener.hpp"
#include "util/failure.hpp"

namespace bc::plugins::auth::callback_server {

// Starts a listener and registers it; "failed to start OAuth callback
// listener: {why}".
Result<std::uint16_t> start(std::string page, LoopbackListener::Handler handler, LoopbackListenerOptions options = {});
// Stops the listener on `port` now, if one is registered.
void cancel(std::uint16_t port);
// Stops it 60 s later, if the port still belongs to the same listener.
void cancel_later(std::uint16_t port);
// Listeners registered (tests).
std::size_t registered();

}  // namespace bc::plugins::auth::callback_server
