#pragma once

// The generated application context: the identity and the window list. (The
// security policy, permission tables and asset table come with their own
// subsystem.)

#include "platform/shell/app.hpp"

namespace bc::context {

// The context's window list: one window, "main", full screen and hidden,
// 800 x 600, titled with the product name.
platform::shell::AppContext generated_context();

// Builds the context on a dedicated thread with an 8 MiB stack and waits for
// it. Ends the process when the thread cannot be created ("unable to create
// thread with 8MiB stack") or the build fails (code 101).
platform::shell::AppContext run_inner();

}  // namespace bc::context
