#pragma once

// The application as the database benchmarks run it: a temporary data root
// (APP_DATA_DIR), the dispatcher, a "main" window, the sign-in state and
// DbState, the database opened by the production opener (so opening stays
// out of the figures), and a raw libpq connection to the same server. All of
// it is removed at exit. A benchmark derives from it and adds its seed.
// The out-of-line helpers (raw statements, mutations, the counting front
// end) are in bench_app.cpp.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/browser/profiles/database_hooks.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "util/json.hpp"

namespace bc::bench {

// A raw statement and its values as text; nullopt is SQL NULL.
struct RawStatement {
    std::string sql;
    std::vector<std::optional<std::string>> values;
};

struct BenchApp {
    std::filesystem::path folder;
    std::optional<platform::shell::App> app;
    std::string conninfo;
    PGconn* raw = nullptr;
    // Empty while everything works.
    std::string error;
    // Events the front end was sent, when count_frontend_events installed the sink.
    std::atomic<std::uint64_t> events{0};

    // `before_database` runs on the built application before DbState is
    // managed (a front-end sink, the event registry).
    explicit BenchApp(std::string_view name,
                      const std::function<void(const platform::shell::AppHandle&)>& before_database = {}) {
        std::string pattern = fmt::format("/tmp/bc-bench-{}-XXXXXX", name);
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        folder = pattern;
        // As root the server runs as postgres, which must pass through.
        ::chmod(folder.c_str(), 0711);
        ::setenv("APP_DATA_DIR", folder.c_str(), 1);

        platform::shell::Builder builder;
        dispatch::install(builder);
        auto built = builder.build({});
        if (!built) {
            error = built.error().to_string();
            return;
        }
        app.emplace(std::move(*built));
        platform::shell::WindowConfig config;
        config.label = "main";
        config.focus = false;
        if (auto w = handle().create_window(config); !w) {
            error = w.error().to_string();
            return;
        }
        if (before_database) before_database(handle());
        handle().manage(plugins::auth::AuthState::create(handle()));
        // As start-up does: the hooks of the plugins above the database, then DbState.
        plugins::browser::install_database_hooks();
        plugins::notifications::install_database_hooks();
        plugins::db::state::init_db_state(handle());
        if (auto probe = state().probe(); !probe) {
            error = "probe: " + probe.error().to_string();
            return;
        }
        conninfo =
            fmt::format("host={} dbname={} user={} options='' client_encoding=UTF8", (folder / "db" / "run").string(),
                        plugins::db::engine::default_database, plugins::db::engine::database_user);
        raw = ::PQconnectdb(conninfo.c_str());
        if (::PQstatus(raw) != CONNECTION_OK) {
            error = std::string("raw connect: ") + ::PQerrorMessage(raw);
            return;
        }
    }

    BenchApp(const BenchApp&) = delete;
    BenchApp& operator=(const BenchApp&) = delete;

    ~BenchApp() {
        if (raw != nullptr) ::PQfinish(raw);
        if (app) state().shutdown();
        app.reset();
        ::unsetenv("APP_DATA_DIR");
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
        if (ec) std::fprintf(stderr, "failed to remove %s: %s\n", folder.c_str(), ec.message().c_str());
    }

    const platform::shell::AppHandle& handle() const { return app->handle(); }
    const plugins::db::state::DbState& state() const { return handle().state<plugins::db::state::DbState>(); }
    bool ready() const { return error.empty(); }

    // A command as the front end invokes it, waited for.
    platform::shell::InvokeOutcome invoke(std::string command, Json payload) const {
        auto promise = std::make_shared<std::promise<platform::shell::InvokeOutcome>>();
        auto future = promise->get_future();
        handle().invoke({"main", std::move(command), std::move(payload)},
                        [promise](platform::shell::InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
        return future.get();
    }

    // Whether a raw result succeeded (`error` is set when not); clears it.
    bool raw_ok(PGresult* r) {
        const auto status = ::PQresultStatus(r);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) error = ::PQerrorMessage(raw);
        ::PQclear(r);
        return ok;
    }

    // For `before_database`: registers the application's events and a
    // front-end sink that counts them, so they are produced and delivered,
    // not dropped early.
    void count_frontend_events(const platform::shell::AppHandle& app);

    // A named mutation as the front end sends it: an error text, or empty.
    std::string mutation(std::string_view name, Json args) const;

    // One statement over the raw connection: an error text, or empty;
    // `rows` receives a result's first column when given.
    std::string raw_exec(const RawStatement& s, std::vector<std::string>* rows = nullptr);

    // Several statements without parameters in one text (a seed, with its
    // own BEGIN and COMMIT): an error text, or empty.
    std::string raw_batch(const std::string& sql);

    // The statements in one transaction of their own.
    std::string raw_transaction(const std::vector<RawStatement>& statements);

    // The first column of the first row, or the error text prefixed by "!".
    std::string raw_value(const RawStatement& s);

    // A fresh context of no owner, or an error text prefixed by "!".
    std::string new_context();
};

// A benchmark program's one application, made on first use. Reset the slot
// before main returns: statics that the mutations create on their first run
// are destroyed before those of the benchmark's file, so the shutdown must
// not wait for exit.
template <class App>
std::unique_ptr<App>& app_slot() {
    static std::unique_ptr<App> slot;
    return slot;
}

template <class App>
App& shared_app() {
    auto& slot = app_slot<App>();
    if (!slot) slot = std::make_unique<App>();
    return *slot;
}

// Mean of `count` runs in microseconds.
inline double mean_us(std::chrono::steady_clock::duration total, std::int64_t count) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(count);
}

// Resident memory in KiB (second field of /proc/self/statm, in pages).
// Of this process, or of another by its /proc/<pid>/statm.
inline double resident_kib(const std::string& statm_path = "/proc/self/statm") {
    std::ifstream statm(statm_path);
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

}  // namespace bc::bench
