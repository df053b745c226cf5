#pragma once

// Connects the notifications to the database below them: a write delivers
// the held-back notifications, keeps the toasts of the active context and
// tells the pages; the notification kinds read through the database state.
// Called once at start-up, before the database opens (src/lib/run.cpp), and
// by tests that run the notifications over a real database.

namespace bc::plugins::notifications {

void install_database_hooks();

}  // namespace bc::plugins::notifications
