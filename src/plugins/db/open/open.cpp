#include "plugins/db/open/open.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "bindings/events.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "plugins/db/types/canvas_usage/canvas_usage.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::open {
namespace {

namespace fs = std::filesystem;

// The engine always keeps its cluster in `db` under the data root, so the
// storage path names the data root through its parent.
Result<fs::path> open_data_root(const fs::path& storage_path) {
    fs::path folder = storage_path.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    if (folder.filename() != "db") return fail(std::string("the database folder must be named db"));
    return folder.parent_path();
}

const std::string& open_usage_stats_event_name() {
    static const std::string name = bindings::kebab_case(canvas_app_usage_stats_event_type);
    return name;
}

void open_run_after_open_hooks(const DbOpenOptions& options, connection::EmbeddedDbConnection& conn) {
    for (const auto& hook : options.after_open) {
        if (!hook) continue;
        try {
            auto done = hook(conn);
            if (!done) log::warn(worker::log_target, "{}", done.error().to_string());
        } catch (const std::exception& e) {
            log::warn(worker::log_target, "[db] after-open step failed: {}", e.what());
        }
    }
}

}  // namespace

Result<void> configure_word_similarity_threshold(connection::EmbeddedDbConnection& conn) {
    // A plain SET: the global search's %> operator relies on it for every
    // later statement of this session, not one transaction.
    return conn.execute_batch("SET pg_trgm.word_similarity_threshold = 0.5")
        .context("failed to configure pg_trgm word similarity threshold");
}

void warm_up_vector(connection::EmbeddedDbConnection& conn) {
    (void)conn.query_rows("SELECT $1::vector AS warmup", {Json::array({0.0})});  // a warm-up: real use reports
}

Result<void> listen_for_canvas_app_usage_stats(connection::EmbeddedDbConnection& conn,
                                               const platform::shell::AppHandle& app) {
    return conn
        .listen(canvas_app_usage_stats_channel,
                [app = app](std::string_view, std::string_view payload) {
                    const Json event =
                        json::write(types::canvas_usage::CanvasAppUsageStatsInvalidatedEvent{std::string(payload)});
                    try {
                        auto emitted = app.emit_to(canvas_app_usage_stats_window, open_usage_stats_event_name(), event);
                        if (!emitted) {
                            log::warn(worker::log_target, "[db] failed to invalidate canvas app usage stats: {}",
                                      emitted.error().to_string());
                        }
                    } catch (const std::exception& e) {
                        // Thrown inside the connection's drain, it would fail an unrelated statement.
                        log::warn(worker::log_target, "[db] failed to invalidate canvas app usage stats: {}", e.what());
                    }
                })
        .context("failed to listen for canvas app usage stats changes");
}

Result<connection::EmbeddedDbConnection> open_embedded_db(const DbOpenOptions& options) {
    const std::string location = util::text::to_valid_utf8(options.storage_path.string());
    auto opened = [&]() -> Result<connection::EmbeddedDbConnection> {
        engine::EngineOptions engine_options = options.engine;
        engine_options.data_root = BC_TRY(open_data_root(options.storage_path));
        // pg_trgm comes with the server; vector is our module from module_dir.
        return connection::EmbeddedDbConnection::open(std::move(engine_options));
    }();
    if (!opened) {
        return std::unexpected(
            std::move(opened).error().context(fmt::format("failed to open embedded DB at {}", location)));
    }
    // From here on, returning early drops the connection, which stops the engine.
    connection::EmbeddedDbConnection conn = std::move(*opened);

    BC_TRY(configure_word_similarity_threshold(conn));
    warm_up_vector(conn);
    BC_TRY(migrations::run_migrations(conn, migrations::embedded_migrations()));
    BC_TRY(listen_for_canvas_app_usage_stats(conn, options.app));
    open_run_after_open_hooks(options, conn);
    return conn;
}

worker::DbOpenFunction db_open_function(DbOpenOptions options) {
    return [options = std::move(options)]() { return open_embedded_db(options); };
}

}  // namespace bc::plugins::db::open
