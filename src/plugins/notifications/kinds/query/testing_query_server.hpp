#pragma once

// For the kinds' tests: a fresh database of a real schema test server, the
// database thread on it (whose read-only queries log in as the reader role,
// as the application's do) and a query function installed over it. A hook in
// front of each query lets a test hold, slow or break the database.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/notifications/kinds/query/query.hpp"

namespace bc::plugins::notifications::kinds::query::testing {

// Runs before each query on the caller's thread; a value answers in place of
// the database (a failure, or none for "no database").
using QueryHook = std::function<std::optional<std::optional<Result<Rows>>>(std::string_view sql, const Params& params)>;

class QueryServer {
public:
    // Connects an admin connection to a fresh database of `server`, starts
    // the database thread on it and installs the query function.
    void start(db::connection::testing::TestServer* server) {
        m_conninfo = server->fresh_database();
        auto admin = db::connection::EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
        m_admin.emplace(std::move(*admin));
        db::worker::DbWorkerOptions options;
        options.open = [conninfo = m_conninfo] { return db::connection::EmbeddedDbConnection::connect(conninfo); };
        auto handle = db::worker::DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_handle.emplace(std::move(*handle));
        auto shared = m_shared;
        shared->sender = m_handle->sender();
        install([shared](const platform::shell::AppHandle&, std::string_view sql,
                         const Params& params) -> std::optional<Result<Rows>> {
            QueryHook hook;
            db::worker::DbWorkerSender sender;
            {
                std::lock_guard lock(shared->mutex);
                hook = shared->hook;
                sender = shared->sender;
                ++shared->queries;
            }
            if (hook) {
                if (auto answer = hook(sql, params)) return std::move(*answer);
            }
            auto rows = db::worker::request_readonly_statement(sender, std::string(sql), params);
            return Result<Rows>(std::move(rows));
        });
    }

    // Removes the query function and stops the database thread.
    void stop() {
        install({});
        m_handle.reset();
        m_admin.reset();
    }

    void set_hook(QueryHook hook) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->hook = std::move(hook);
    }

    // Queries asked of the installed function so far.
    int queries() const {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->queries;
    }

    db::connection::EmbeddedDbConnection& admin() { return *m_admin; }

    // A read-only query on the database thread, as the installed function
    // runs them (for hooks that slow the database down).
    Result<Rows> readonly(std::string sql, Params params = {}) {
        db::worker::DbWorkerSender sender;
        {
            std::lock_guard lock(m_shared->mutex);
            sender = m_shared->sender;
        }
        return db::worker::request_readonly_statement(sender, std::move(sql), std::move(params));
    }

    void exec(const std::string& sql) {
        auto r = m_admin->execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    }

    std::string rows(const std::string& sql) { return db::migrations::testing::sql_rows(*m_admin, sql); }

private:
    struct Shared {
        mutable std::mutex mutex;
        QueryHook hook;
        db::worker::DbWorkerSender sender;
        int queries = 0;
    };

    std::string m_conninfo;
    std::optional<db::connection::EmbeddedDbConnection> m_admin;
    std::optional<db::worker::DbWorkerHandle> m_handle;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

}  // namespace bc::plugins::notifications::kinds::query::testing
