#pragma once

// End-to-end fixture for the database commands: the shell app with the
// dispatcher, windows, the typed event registry, a front-end sink, AuthState
// and a DbState over a test database, and calls that wait for their reply.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/handle.hpp"

namespace bc::plugins::db::commands::testing {

// Every event the front end receives, with the window it went to.
using EventRecorder =
    std::function<void(const platform::shell::Webview& target, std::string_view event, const Json& payload)>;

// The database thread's opener and handlers, for the test database.
using HarnessWorker =
    std::function<worker::DbWorkerOptions(const platform::shell::AppHandle& app, const std::string& conninfo)>;

struct HarnessOptions {
    // The folder name under the test server's temporary folder (the data root).
    std::string root_name = "db-commands-root";
    // Run on the fresh database before the app starts; empty runs nothing.
    std::string seed_sql;
    std::vector<std::string> windows{"main"};
    EventRecorder on_event;  // empty: no front-end sink
    // Called with the command's name just before its reply is handed back.
    std::function<void(const std::string& command)> on_reply;
    HarnessWorker worker;
};

// The test database's connection opened as is, for workers without hooks.
inline worker::DbWorkerOptions plain_worker(const std::string& conninfo) {
    worker::DbWorkerOptions w;
    w.open = [conninfo] { return connection::EmbeddedDbConnection::connect(conninfo); };
    return w;
}

// The shell app with the dispatcher, the windows `labels` (unfocused) and the
// typed event registry, into `out`. Use under ASSERT_NO_FATAL_FAILURE.
inline void build_app(std::optional<platform::shell::App>& out, const std::vector<std::string>& labels) {
    platform::shell::Builder builder;
    dispatch::install(builder);
    auto built = builder.build({});
    ASSERT_TRUE(built) << built.error().to_string();
    out.emplace(std::move(*built));
    for (const auto& label : labels) {
        platform::shell::WindowConfig config;
        config.label = label;
        config.focus = false;
        ASSERT_TRUE(out->handle().create_window(config));
    }
    auto registry = bindings::build_event_registry();
    ASSERT_TRUE(registry);
    for (const auto& entry : registry->entries()) {
        ASSERT_TRUE(out->handle().event_registry().insert(entry.type_name, entry.event_name));
    }
}

class CommandsHarness {
public:
    // Use under ASSERT_NO_FATAL_FAILURE. `conninfo` is the test database,
    // usually a `fresh_database()`.
    void start(std::string conninfo, HarnessOptions options) {
        m_options = std::move(options);
        m_conninfo = std::move(conninfo);
        app_exit::exit::testing::reset();
        m_root = connection::testing::temp_server_folder(m_options.root_name);
        ASSERT_FALSE(m_root.empty());
        if (!m_options.seed_sql.empty()) {
            auto seed = connection::EmbeddedDbConnection::connect(m_conninfo);
            ASSERT_TRUE(seed) << seed.error().to_string();
            ASSERT_EQ(migrations::testing::sql_outcome(*seed, m_options.seed_sql), "OK");
        }

        ASSERT_NO_FATAL_FAILURE(build_app(m_app, m_options.windows));
        if (m_options.on_event) {
            platform::shell::FrontendSink sink;
            sink.event = [record = m_options.on_event](const platform::shell::Webview& target, std::string_view event,
                                                       const Json& payload) -> Result<void> {
                record(target, event, payload);
                return {};
            };
            app().set_frontend_sink(std::move(sink));
        }

        state::DbStateOptions db_options;
        const std::string root = m_root.string();
        db_options.environment.getenv = [root](const char* name) -> const char* {
            return std::string_view(name) == "APP_DATA_DIR" ? root.c_str() : nullptr;
        };
        db_options.is_root = false;
        db_options.worker = [factory = m_options.worker, conninfo = m_conninfo](
                                const platform::shell::AppHandle& handle, const std::filesystem::path&) {
            return factory ? factory(handle, conninfo) : plain_worker(conninfo);
        };
        app().manage(auth::AuthState::create(app()));
        app().manage(state::DbState::create(app(), std::move(db_options)));
    }

    void stop() {
        if (m_app) db().shutdown();
        m_app.reset();
        app_exit::exit::testing::reset();
        std::error_code ignored;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }
    const state::DbState& db() const { return app().state<state::DbState>(); }
    const std::string& conninfo() const { return m_conninfo; }
    const std::filesystem::path& root() const { return m_root; }

    // Invokes from the main window through the shell and the dispatcher, as
    // the front end does.
    std::future<platform::shell::InvokeOutcome> start_call(std::string command, Json payload) {
        auto promise = std::make_shared<std::promise<platform::shell::InvokeOutcome>>();
        auto future = promise->get_future();
        app().invoke({"main", command, std::move(payload)},
                     [promise, command, on_reply = m_options.on_reply](platform::shell::InvokeOutcome outcome) {
                         if (on_reply) on_reply(command);
                         promise->set_value(std::move(outcome));
                     });
        return future;
    }

    static platform::shell::InvokeOutcome await(std::future<platform::shell::InvokeOutcome>& future) {
        // A guard against a lost answer, not a timing assumption.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    platform::shell::InvokeOutcome call(std::string command, Json payload) {
        auto future = start_call(std::move(command), std::move(payload));
        return await(future);
    }

    // The rows of `sql` on a connection of its own.
    std::string sql_rows(const std::string& sql) const {
        auto conn = connection::EmbeddedDbConnection::connect(m_conninfo);
        if (!conn) return conn.error().to_string();
        return migrations::testing::sql_rows(*conn, sql);
    }

private:
    HarnessOptions m_options;
    std::optional<platform::shell::App> m_app;
    std::filesystem::path m_root;
    std::string m_conninfo;
};

}  // namespace bc::plugins::db::commands::testing
