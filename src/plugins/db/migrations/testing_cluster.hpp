#pragma once

// For tests that start the application: a database cluster whose default
// database already holds this build's schema, for the application's first
// open to copy (BRINDLECOURT_DB_CLUSTER_TEMPLATE) instead of migrating.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "plugins/locale/native.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::migrations::testing {

// What a migrated cluster depends on: the program that makes it (its code
// installs the types), the base cluster's flags, every migration's version and
// checksum, and the default profile's name that the runner writes (the
// locale's).
inline std::string migrated_cluster_stamp(const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const auto exe_time = fs::last_write_time(exe, ec).time_since_epoch().count();
    std::ifstream flags(base.parent_path() / "initdb.flags", std::ios::binary);
    std::string stamp = exe.string() + " " + std::to_string(exe_time) + "\n" +
                        std::string(std::istreambuf_iterator<char>(flags), {}) + "\n" +
                        std::string(locale::native::t("cefProfile.defaultName")) + "\n";
    for (const auto& m : embedded_migrations()) {
        stamp += std::string(m.version) + " " + std::to_string(m.checksum()) + "\n";
    }
    return stamp;
}

// Opens a server on a copy of `base` the way the application does, migrates
// its default database and shuts it down cleanly; its data folder is then
// copied to `target`.
inline Result<void> make_migrated_cluster(const std::filesystem::path& base, const std::filesystem::path& module_dir,
                                          const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    const fs::path scratch = connection::testing::temp_server_folder("migrated-cluster");
    if (scratch.empty()) return fail("failed to create a folder in /tmp");
    engine::EngineOptions options;
    options.data_root = scratch / "data-root";
    options.module_dir = module_dir;
    options.cluster_template = base;
    options.durability = engine::Durability::Relaxed;
    auto migrated = [&]() -> Result<void> {
        auto conn = BC_TRY(connection::EmbeddedDbConnection::open(options));
        BC_TRY(run_migrations(conn, embedded_migrations()));
        BC_TRY(conn.execute_batch("CHECKPOINT"));
        return {};  // the connection's end stops the server
    }();
    const fs::path data = options.data_root / "db" / "data";
    std::error_code ec;
    if (migrated) {
        fs::remove_all(target, ec);
        fs::copy(data, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (!ec) fs::remove(target / "postmaster.pid", ec);
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    if (!migrated) return std::unexpected(std::move(migrated).error().context("failed to migrate a test cluster"));
    if (ec) return fail("failed to copy {} to {}: {}", data.string(), target.string(), ec.message());
    return {};
}

// A shut-down cluster copied from `base` (engine::prepare_cluster_template)
// whose default database holds every migration of this build. Made once under
// `folder` and remade when what it depends on changes (migrated_cluster_stamp);
// concurrent callers, in any process, take turns.
inline Result<std::filesystem::path> prepare_migrated_cluster(const std::filesystem::path& base,
                                                              const std::filesystem::path& module_dir,
                                                              const std::filesystem::path& folder) {
    return connection::testing::stamped_cluster(folder, migrated_cluster_stamp(base),
                                                [&](const std::filesystem::path& into) {
                                                    return make_migrated_cluster(base, module_dir, into);
                                                });
}

}  // namespace bc::plugins::db::migrations::testing
