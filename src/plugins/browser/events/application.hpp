#pragma once

// Where a browser event goes: the application of the sender's tab registry
// (or services record), never the process's other applications. The sender
// hands it to each send; without one nothing is sent.

#include <functional>
#include <optional>

#include "platform/shell/app_handle.hpp"

namespace bc::plugins::browser::events {

// The application while it lives; none before it is set or once it is gone.
using Application = std::optional<platform::shell::AppHandle>;
// Asked at each send by a service that outlives a single call (a favicon
// chain, a password offer): the application of the record that made it.
using ApplicationSource = std::function<Application()>;

}  // namespace bc::plugins::browser::events
