#pragma once

// Opening the embedded database on the database thread: the engine with
// pg_trgm and vector, the session's word-similarity threshold, a vector
// warm-up, the schema migrations, the canvas-app usage listener, then the
// after-open hooks.
//
// Threads: everything here runs on the database thread, which must outlive
// the server it starts (the server's death signal belongs to the forking
// thread unless EngineOptions::fork_on names another). The listener's
// callback runs there too, called by the connection after a statement, and
// holds its own clone of the application handle.
//
// Errors: a failure of the engine, the session setting, the migrations or the
// listener fails the opening with its context text; the connection made so
// far is dropped, which stops the engine, so a later attempt starts over.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/connection/after_open_hook.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/worker/worker.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::open {

// The channel on which the schema's trigger announces changed canvas-app usage
// figures; the payload is the context id.
inline constexpr std::string_view canvas_app_usage_stats_channel = "canvas_app_usage_stats_invalidated";
// The front-end event record that carries such a change to the main window.
inline constexpr std::string_view canvas_app_usage_stats_event_type = "CanvasAppUsageStatsInvalidatedEvent";
// The only window that hears about it.
inline constexpr std::string_view canvas_app_usage_stats_window = "main";

// See after_open_hook.hpp.
using AfterOpenHook = connection::AfterOpenHook;

struct DbOpenOptions {
    DbOpenOptions(std::filesystem::path storage_path, platform::shell::AppHandle app)
        : storage_path(std::move(storage_path)), app(std::move(app)) {}

    // The database folder: `db` under the data root (the engine derives the
    // data root from it; a folder of another name is refused).
    std::filesystem::path storage_path;
    // Cloned for the listener's events.
    platform::shell::AppHandle app;
    // Everything the engine needs but the data root, which comes from
    // storage_path. module_dir must name the folder holding vector.so.
    engine::EngineOptions engine;
    // In order, after the listener.
    std::vector<AfterOpenHook> after_open;
};

// Opens the database as described at the top of this file. Fails with
// "failed to open embedded DB at <storage path>" (bytes that are not UTF-8
// replaced), "failed to configure pg_trgm word similarity threshold", the
// migration runner's texts, or "failed to listen for canvas app usage stats
// changes", each over its cause.
Result<connection::EmbeddedDbConnection> open_embedded_db(const DbOpenOptions& options);

// The production opener for the database worker: open_embedded_db on every
// call (the worker calls it only while closed, and again after a failure).
worker::DbOpenFunction db_open_function(DbOpenOptions options);

// Step by step, for callers that already hold a connection.

// SET pg_trgm.word_similarity_threshold = 0.5 for the life of the session.
Result<void> configure_word_similarity_threshold(connection::EmbeddedDbConnection& conn);

// Casts [0.0] to vector once so the first real request does not pay for the
// type's first use; any failure is ignored.
void warm_up_vector(connection::EmbeddedDbConnection& conn);

// Emits the canvas-app usage event to the main window for every notification
// on the channel; a failed emit logs "[db] failed to invalidate canvas app
// usage stats: <error>". The connection sends LISTEN only the first time.
Result<void> listen_for_canvas_app_usage_stats(connection::EmbeddedDbConnection& conn,
                                               const platform::shell::AppHandle& app);

}  // namespace bc::plugins::db::open
