#pragma once

// Connects the browser to the database below it: a context's removal asks
// for its downloads, closes its tabs and deletes its profile's data here, and
// a write that rebinds a context moves or closes its tabs. Called once at
// start-up, before the database opens (src/lib/run.cpp), and by tests that
// remove contexts over the real browser.

namespace bc::plugins::browser {

void install_database_hooks();

}  // namespace bc::plugins::browser
