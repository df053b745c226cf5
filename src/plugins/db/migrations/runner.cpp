#include "plugins/db/migrations/runner.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/locale/native.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::migrations {
namespace {

constexpr std::string_view runner_log_target = "brindlecourt_lib::plugins::db::migrations";

constexpr std::string_view runner_metadata_sql =
    // The IF NOT EXISTS notices of every later open are noise.
    "SET LOCAL client_min_messages = warning;\n"
    "CREATE SCHEMA IF NOT EXISTS meta;\n"
    "CREATE TABLE IF NOT EXISTS meta.schema_migrations (\n"
    "    version TEXT PRIMARY KEY,\n"
    "    checksum INTEGER,\n"
    "    applied_at TIMESTAMPTZ NOT NULL DEFAULT now()\n"
    ");\n"
    "ALTER TABLE meta.schema_migrations ADD COLUMN IF NOT EXISTS checksum INTEGER;\n";

constexpr std::string_view runner_history_sql =
    "SELECT version, checksum FROM meta.schema_migrations ORDER BY applied_at, version";

constexpr std::string_view runner_record_sql = "INSERT INTO meta.schema_migrations (version, checksum) VALUES ($1, $2)";

// A history row as the database gives it; the values are checked by hand
// because each fault has its own text.
struct RunnerHistoryRow {
    Json version;
    Json checksum;
};

constexpr auto json_record(json::Tag<RunnerHistoryRow>) {
    using namespace bc::json;
    return record<RunnerHistoryRow>("RunnerHistoryRow", Unknown::Ignore,
                                    field("version", &RunnerHistoryRow::version).or_default(),
                                    field("checksum", &RunnerHistoryRow::checksum).or_default());
}

struct RunnerExistsRow {
    bool exists = false;
};

constexpr auto json_record(json::Tag<RunnerExistsRow>) {
    using namespace bc::json;
    return record<RunnerExistsRow>("RunnerExistsRow", Unknown::Ignore, field("exists", &RunnerExistsRow::exists));
}

// Version text to stored checksum, in text order of the version.
using RunnerHistory = std::map<std::string, std::int32_t, std::less<>>;

Result<RunnerHistory> runner_read_history(const connection::Rows& rows) {
    RunnerHistory history;
    for (const Json& raw : rows) {
        auto row = json::read<RunnerHistoryRow>(raw);
        if (!row || !row->version.is_string()) return fail("embedded DB migration history has invalid version");
        const std::string& version = row->version.get_ref<const std::string&>();
        const Json& checksum = row->checksum;
        std::int64_t value = 0;
        if (checksum.is_number_unsigned()) {
            const auto u = checksum.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail("embedded DB migration history has missing checksum for {}", version);
            }
            value = static_cast<std::int64_t>(u);
        } else if (checksum.is_number_integer()) {
            value = checksum.get<std::int64_t>();
        } else {
            return fail("embedded DB migration history has missing checksum for {}", version);
        }
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            return fail("embedded DB migration checksum is out of range for {}", version);
        }
        history[version] = static_cast<std::int32_t>(value);
    }
    return history;
}

// Steps before anything is applied: the metadata, the history and its checks.
// Returns the migrations still to apply, in table order.
Result<std::vector<const Migration*>> runner_check_history(connection::DbExecutor& db,
                                                           std::span<const Migration> migrations) {
    BC_TRY(db.execute_batch(runner_metadata_sql).context("failed to ensure embedded DB migration metadata"));
    auto rows = BC_TRY(db.query_rows(runner_history_sql).context("failed to load embedded DB migration history"));
    RunnerHistory history = BC_TRY(runner_read_history(rows));

    if (history.empty()) {
        if (BC_TRY(relation_exists(db, "public.context"))) {
            return fail("embedded DB schema exists without migration history; reset local DB storage");
        }
    }

    std::unordered_map<std::string_view, const Migration*> by_version;
    for (const Migration& m : migrations) by_version.emplace(m.version, &m);
    for (const auto& [version, stored] : history) {
        auto found = by_version.find(version);
        if (found == by_version.end()) {
            return fail("embedded DB schema is newer than this app build: unknown migration {}", version);
        }
        const std::int32_t local = found->second->checksum();
        if (stored != local) {
            return fail("embedded DB migration checksum mismatch for {}: applied={}, local={}", version, stored, local);
        }
    }

    std::vector<const Migration*> pending;
    bool earlier_missing = false;
    for (const Migration& m : migrations) {
        if (history.contains(m.version)) {
            if (earlier_missing) return fail("embedded DB migration history has a gap before {}", m.version);
        } else {
            earlier_missing = true;
            pending.push_back(&m);
        }
    }
    return pending;
}

Result<void> runner_apply(connection::EmbeddedDbConnection& conn, const Migration& migration) {
    const std::int32_t checksum = migration.checksum();
    return conn.transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(tx.set_local(default_profile_name_setting, locale::native::t("cefProfile.defaultName")));
        BC_TRY(tx.execute_batch(migration.sql)
                   .context(fmt::format("failed to apply embedded DB migration {}", migration.version)));
        BC_TRY(tx.execute_statement(runner_record_sql,
                                    connection::Params{Json(std::string(migration.version)), Json(checksum)})
                   .context(fmt::format("failed to record embedded DB migration {}", migration.version)));
        return {};
    });
}

}  // namespace

Result<bool> relation_exists(connection::DbExecutor& db, std::string_view qualified_name) {
    const std::string context = fmt::format("failed to inspect embedded DB relation {}", qualified_name);
    auto row = BC_TRY(db.query_one("SELECT to_regclass($1) IS NOT NULL AS exists",
                                   connection::Params{Json(std::string(qualified_name))})
                          .context(context));
    if (!row) return fail(Failure("the relation check returned no row").context(context));
    auto exists = json::read<RunnerExistsRow>(*row);
    if (!exists) return fail(std::move(exists).error().context(context));
    return exists->exists;
}

Result<void> run_migrations(connection::EmbeddedDbConnection& conn, std::span<const Migration> migrations) {
    // The checks share one transaction: a refused database keeps no trace of
    // the metadata set-up.
    auto tx = BC_TRY(conn.begin().context("failed to ensure embedded DB migration metadata"));
    auto pending = runner_check_history(tx, migrations);
    if (!pending) {
        BC_TRY(tx.rollback());
        return fail(std::move(pending).error());
    }
    BC_TRY(tx.commit().context("failed to ensure embedded DB migration metadata"));

    for (const Migration* migration : *pending) {
        BC_TRY(runner_apply(conn, *migration));
        log::info(runner_log_target, "[db] applied embedded DB migration {}", migration->version);
    }
    return {};
}

}  // namespace bc::plugins::db::migrations
