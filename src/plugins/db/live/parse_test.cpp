#include "plugins/db/live/live_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/types/live/json_text.hpp"

namespace bc::plugins::db::live {
namespace {

Json parse_test_json(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Json();
}

TEST(LiveLogRows, ParsingChecksEachColumnInTurn) {
    struct Case {
        std::string row;
        std::string outcome;  // the parsed row as text, or the error
    };
    const auto describe = [](const Result<PoolLogRow>& r) -> std::string {
        if (!r) return "ERROR: " + r.error().to_string();
        return r->table_name + " " + r->pool_name + (r->snapshot ? " snapshot " : " ") + r->op + " " + r->row_id + " " +
               r->context_id.value_or("-") + " " + (r->row_json ? json::dump(*r->row_json) : "-");
    };
    const std::string base =
        R"("table_name":"canvas_note","pool_name":"pool.canvasNote.byContext","snapshot":false,"row_id":"n1")";
    const std::vector<Case> cases = {
        {"{" + base + R"(,"op":"INSERT","context_id":"c1","row_json":{"id":"n1"}})",
         R"(canvas_note pool.canvasNote.byContext INSERT n1 c1 {"id":"n1"})"},
        {"{" + base + R"(,"op":"DELETE","context_id":null,"row_json":null})",
         "canvas_note pool.canvasNote.byContext DELETE n1 - -"},
        {"{" + base + R"(,"op":"DELETE"})", "canvas_note pool.canvasNote.byContext DELETE n1 - -"},
        {"{" + base + R"(,"op":"UPDATE","row_json":"{\"id\":\"n1\",\"x\":1}"})",
         R"(canvas_note pool.canvasNote.byContext UPDATE n1 - {"id":"n1","x":1})"},
        {"[]", "ERROR: embedded DB pool change log row must be an object"},
        {"{" + base + R"(,"op":"INSERT","context_id":7,"row_json":{}})",
         "ERROR: embedded DB pool change log has invalid context_id"},
        {"{" + base + R"(,"op":"INSERT","row_json":[1]})", "ERROR: embedded DB pool change row_json must be an object"},
        {"{" + base + R"(,"op":"INSERT","row_json":"[1]"})",
         "ERROR: embedded DB pool change row_json must be an object"},
        {"{" + base + R"(,"op":"INSERT","row_json":true})",
         "ERROR: embedded DB pool change row_json must be an object"},
        {"{" + base + R"(,"op":"INSERT","row_json":"{oops"})",
         "ERROR: failed to parse embedded DB pool change row_json: "
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
         "invalid literal; last read: '{o'; expected string literal"},
        {"{" + base + R"(,"row_json":{}})", "ERROR: embedded DB pool change log is missing op"},
        {"{" + base + R"(,"op":5,"row_json":{}})", "ERROR: embedded DB pool change log is missing op"},
        {"{" + base + R"(,"op":"MERGE","row_json":{}})", "ERROR: embedded DB pool change log has unsupported op MERGE"},
        {"{" + base + R"(,"op":"insert","row_json":{}})",
         "ERROR: embedded DB pool change log has unsupported op insert"},
        {"{" + base + R"(,"op":"INSERT"})", "ERROR: embedded DB pool change log INSERT is missing row_json"},
        {"{" + base + R"(,"op":"UPDATE","row_json":null})",
         "ERROR: embedded DB pool change log UPDATE is missing row_json"},
        {R"({"pool_name":"p","snapshot":false,"row_id":"r","op":"DELETE"})",
         "ERROR: embedded DB pool change log is missing table_name"},
        {R"({"table_name":"t","pool_name":1,"snapshot":false,"row_id":"r","op":"DELETE"})",
         "ERROR: embedded DB pool change log is missing pool_name"},
        {R"({"table_name":"t","pool_name":"p","snapshot":"false","row_id":"r","op":"DELETE"})",
         "ERROR: embedded DB pool change log is missing snapshot"},
        {R"({"table_name":"t","pool_name":"p","snapshot":true,"row_id":1,"op":"DELETE"})",
         "ERROR: embedded DB pool change log is missing row_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(describe(parse_log_row(parse_test_json(c.row))), c.outcome);
    }
}

PoolLogRow parse_test_log_row(std::string pool, std::optional<std::string> scope, std::string op, std::string id,
                              std::optional<std::string> image, bool snapshot = false) {
    return PoolLogRow{pool == "pool.appState" ? "app_state" : "t_" + pool,
                      pool,
                      snapshot,
                      std::move(op),
                      std::move(id),
                      std::move(scope),
                      image ? std::optional<Json>(parse_test_json(*image)) : std::nullopt};
}

TEST(LiveLogRows, BuildingGroupsByPoolAndScopeWithNoScopeFirst) {
    std::vector<PoolLogRow> rows;
    rows.push_back(parse_test_log_row("pool.b", "s2", "UPDATE", "r1", R"({"v":1})"));
    rows.push_back(parse_test_log_row("pool.appState", std::nullopt, "INSERT", "1", R"({"x":1})", true));
    rows.push_back(parse_test_log_row("pool.b", std::nullopt, "INSERT", "r2", R"({"v":2})"));
    rows.push_back(parse_test_log_row("pool.a", "s1", "DELETE", "r3", std::nullopt));
    rows.push_back(parse_test_log_row("pool.b", "s10", "INSERT", "r4", R"({"v":4})"));
    // A snapshot pool's DELETE is ignored and keeps the image before it.
    rows.push_back(parse_test_log_row("pool.appState", std::nullopt, "DELETE", "1", std::nullopt, true));
    auto events = build_events(std::move(rows), LiveSource::ServerEcho);

    ASSERT_TRUE(events.changes.has_value());
    EXPECT_EQ(
        types::live::to_json_text(json::write(*events.changes)),
        R"({"sets":[)"
        R"({"name":"pool.a","contextId":"s1","changes":[{"__op__":"DELETE","__source__":"server-echo","id":"r3"}]},)"
        R"({"name":"pool.b","contextId":null,"changes":[{"__op__":"INSERT","__source__":"server-echo","v":2.0}]},)"
        R"({"name":"pool.b","contextId":"s10","changes":[{"__op__":"INSERT","__source__":"server-echo","v":4.0}]},)"
        R"({"name":"pool.b","contextId":"s2","changes":[{"__op__":"INSERT","__source__":"server-echo","v":1.0}]}]})");
    ASSERT_EQ(events.snapshots.size(), 1u);
    EXPECT_EQ(types::live::to_json_text(json::write(events.snapshots[0])),
              R"({"name":"pool.appState","rows":[{"x":1.0}]})");
    EXPECT_EQ(events.touched, (std::vector<DirtyIdentity>{{"t_pool.a", "r3", "s1", true},
                                                          {"t_pool.b", "r1", "s2", false},
                                                          {"t_pool.b", "r2", std::nullopt, false},
                                                          {"t_pool.b", "r4", "s10", false}}));

    // Nothing in, nothing out.
    auto empty = build_events({}, LiveSource::Local);
    EXPECT_FALSE(empty.changes.has_value());
    EXPECT_TRUE(empty.snapshots.empty());
    EXPECT_TRUE(empty.touched.empty());
}

}  // namespace
}  // namespace bc::plugins::db::live
