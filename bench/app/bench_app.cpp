/*
 * Runs SQL over the raw connection, or mutations through the dispatcher, and reports each outcome
 * as text. Raw results end in raw_ok, which frees them and records a failure in `error`; raw_batch
 * clears that again, while after a failed raw_exec it stays set and ready() turns false.
 */
#include "bench/app/bench_app.hpp"

#include "bindings/events.hpp"
#include "util/uuid.hpp"

namespace bc::bench {

void BenchApp::count_frontend_events(const platform::shell::AppHandle& app) {
    auto registry = bindings::build_event_registry();
    if (!registry) {
        error = registry.error().to_string();
        return;
    }
    for (const auto& entry : registry->entries()) {
        (void)app.event_registry().insert(entry.type_name, entry.event_name);  // the table has no repeats
    }
    platform::shell::FrontendSink sink;
    // The sink keeps `this`, which holds because BenchApp cannot be copied and resets `app` in its
    // destructor. Relaxed order is enough for a plain count.
    sink.event = [this](const platform::shell::Webview&, std::string_view, const Json&) -> Result<void> {
        events.fetch_add(1, std::memory_order_relaxed);
        return {};
    };
    app.set_frontend_sink(std::move(sink));
}

std::string BenchApp::mutation(std::string_view name, Json args) const {
    Json input{{"input", Json{{"name", name}, {"args", std::move(args)}}}};
    auto outcome = invoke("db_execute_mutation", std::move(input));
    if (outcome.kind != platform::shell::InvokeOutcome::Kind::Resolved) return json::dump(outcome.value);
    return {};
}

std::string BenchApp::raw_exec(const RawStatement& s, std::vector<std::string>* rows) {
    std::vector<const char*> values;
    values.reserve(s.values.size());
    // The pointers borrow the strings in `s`, which outlive this blocking call. A null pointer
    // means SQL NULL, so an empty string remains a real value.
    for (const auto& v : s.values) values.push_back(v ? v->c_str() : nullptr);
    PGresult* r = ::PQexecParams(raw, s.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    // Copied before raw_ok clears the result. A NULL column arrives as an empty string, and on
    // failure `rows` keeps its old contents.
    if (rows != nullptr && ::PQresultStatus(r) == PGRES_TUPLES_OK) {
        rows->clear();
        for (int i = 0; i < ::PQntuples(r); ++i) rows->emplace_back(::PQgetvalue(r, i, 0));
    }
    // The SQL stands in for a missing message, because an empty return would read as success.
    if (!raw_ok(r)) return error.empty() ? s.sql : error;
    return {};
}

std::string BenchApp::raw_batch(const std::string& sql) {
    if (raw_ok(::PQexec(raw, sql.c_str()))) return {};
    std::string failed = error.empty() ? sql : error;
    // A failed batch may leave its transaction open and aborted.
    ::PQclear(::PQexec(raw, "ROLLBACK"));
    error.clear();
    return failed;
}

// BEGIN and COMMIT are separate calls since PQexecParams takes one command at a time.
std::string BenchApp::raw_transaction(const std::vector<RawStatement>& statements) {
    if (auto failed = raw_exec({"BEGIN", {}}); !failed.empty()) return failed;
    for (const auto& s : statements) {
        if (auto failed = raw_exec(s); !failed.empty()) {
            (void)raw_exec({"ROLLBACK", {}});  // the statement's error is the one to report
            return failed;
        }
    }
    return raw_exec({"COMMIT", {}});
}

std::string BenchApp::raw_value(const RawStatement& s) {
    std::vector<std::string> rows;
    if (auto failed = raw_exec(s, &rows); !failed.empty()) return "!" + failed;
    // No row counts as a failure, but a NULL first column gives an empty string without the "!".
    return rows.empty() ? std::string("!no row") : rows.front();
}

std::string BenchApp::new_context() {
    const std::string id = uuid::new_v4();
    if (auto failed = raw_exec({"INSERT INTO context (id, title, color, cef_profile_id) "
                                "SELECT $1::uuid, 'Bench', '#112233', id FROM cef_profile WHERE user_id IS NULL",
                                {id}});
        !failed.empty()) {
        return "!" + failed;
    }
    return id;
}

}  // namespace bc::bench
