/*
 * Checks the two database tools against a live database, and their text rules without one. The
 * plain tests call the statement check and the description lookups directly. The fixture tests
 * build a fresh tool for each call and send JSON argument text through ToolEntry, so argument
 * reading, the call and the error text are covered together. Setup and control queries go through
 * the harness rather than the tool, which is how a test can create tables or update a row and then
 * read the outcome as the model would.
 */
#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/db_query_readonly.hpp"
#include "plugins/agent/tools/db_scheme_with_description.hpp"
#include "plugins/agent/tools/registry.hpp"
#include "plugins/db/worker/worker.hpp"

namespace bc::plugins::agent::tools {
namespace {

// Gives each test a short way to ask either tool and get back one string, whether the call
// succeeded or failed. The helpers build their tool anew, so no tool object is reused between
// calls.
class DbToolsTest : public agent::testing::AgentFixture {
protected:
    AgentToolContext context() const { return AgentToolContext(m_harness.app(), AgentBridge{}, db(), "chat-1"); }
    // The tool's answer as the model reads it, failures as "Error: {text}".
    std::string run(const AgentTool& tool, std::string_view arguments) const {
        // The deleter does nothing because the tool belongs to the caller, often as a temporary.
        // The entry is a temporary too and ends with this statement, before the tool does.
        auto out = ToolEntry(std::shared_ptr<const AgentTool>(&tool, [](const AgentTool*) {})).call(arguments);
        return out ? *out : "Error: " + out.error().to_string();
    }
    std::string scheme() const { return run(DbSchemeWithDescriptionTool(context()), "{}"); }
    std::string query(std::string_view arguments) const { return run(DbQueryReadonlyTool(context()), arguments); }
    // A snapshot of two row counts as text; comparing it before and after shows whether a refused
    // statement added or removed rows there.
    std::string counts() const {
        return m_harness.sql_rows("SELECT (SELECT count(*) FROM context) AS c, (SELECT count(*) FROM app_state) AS a");
    }
};

TEST(ValidateReadonlySqlTest, TheFirstRuleThatFailsGivesTheText) {
    constexpr std::string_view empty = "SQL query is empty";
    constexpr std::string_view semicolon = "Only a single SQL statement without semicolon is allowed";
    constexpr std::string_view not_select = "Only SELECT or WITH read-only queries are allowed";
    constexpr std::string_view write = "Write or schema-changing SQL is not allowed";
    // An empty expected text means the statement is accepted. Some cases break two rules, to fix
    // the order: "SELECT 1; DROP TABLE context" holds a semicolon and a write keyword and must
    // report the semicolon. Others sit on either side of an edge: "(revoke x)" is refused while
    // "(revoke" at the end passes, as no space follows, and "(\tDELETE" passes because a tab is
    // neither "(" nor a space.
    const std::vector<std::pair<std::string, std::string_view>> cases{
        {"", empty},
        {" \t\r\n\u00a0\u3000", empty},
        {"SELECT 1;", semicolon},
        {"SELECT ';' AS x", semicolon},
        {"DELETE FROM context;", semicolon},
        {"SELECT 1; DROP TABLE context", semicolon},
        {"SELECT\tx", not_select},
        {"SELECT\r\nx", not_select},
        {"select", not_select},
        {"EXPLAIN SELECT 1", not_select},
        {"SHOW search_path", not_select},
        {"VALUES (1)", not_select},
        {"(SELECT 1)", not_select},
        {"SET ROLE postgres", not_select},
        {"SELECT 'a insert b' AS x", write},
        {"SELECT 1 /* insert into x */", write},
        {"SELECT 1 -- DROP table\n", write},
        {"WITH d AS (delete FROM context RETURNING id) SELECT id FROM d", write},
        {"with x as (select 1) select * from x where (revoke x)", write},
        {"with x as (select 1) select * from x where (revoke", ""},
        {"SELECT grant FROM t", write},
        {"SELECT granted, (1) AS drop_x FROM t", ""},
        {"SELECT 1 AS created_at", ""},
        {"SELECT insert_at, updated FROM t", ""},
        {"WITH d AS (\tDELETE FROM context RETURNING id) SELECT id FROM d", ""},
        {"  \n SeLeCt 1\n ", ""},
        {"SELECT\nx", ""},
        {"WiTh a AS (SELECT 1) SELECT * FROM a", ""},
    };
    for (const auto& [sql, text] : cases) {
        SCOPED_TRACE(sql);
        const auto checked = validate_readonly_sql(sql);
        if (text.empty()) {
            // The streamed part runs when the expectation fails, so error() is not called on a
            // result that has none.
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, text);
        }
    }
}

// The same column name is asked for under different tables: a lookup by column alone would still
// pass for "deleted", but would give "id" one text for both "context" and "context_runtime". The
// pair "stage" and "deleted" must give nothing, although each name occurs in the built-in texts.
TEST(DbSchemeDescriptionTest, LookupsGoByTheExactPair) {
    EXPECT_EQ(table_description("context"),
              "User workspace/context. This is the top-level entity for canvas, files, "
              "chats and onboarding context.");
    EXPECT_EQ(table_description("Context"), std::nullopt);
    EXPECT_EQ(table_description("context "), std::nullopt);
    EXPECT_EQ(column_description("context", "deleted"), "Soft-delete marker.");
    EXPECT_EQ(column_description("canvas_app", "deleted"), "Soft-delete marker.");
    EXPECT_EQ(column_description("canvas_split", "context_id"), "Owning context/workspace id.");
    EXPECT_EQ(column_description("context", "id"), "Context id.");
    EXPECT_EQ(column_description("context_runtime", "id"), "Context id; also primary key.");
    EXPECT_EQ(column_description("messenger_message", "data"), "JSON payload with message content and metadata.");
    EXPECT_EQ(column_description("canvas_app", "data"), std::nullopt);
    EXPECT_EQ(column_description("stage", "deleted"), std::nullopt);
    EXPECT_EQ(get_string(Json::parse(R"({"a":null})"), "a").error().message, "Schema row is missing string field: a");
    EXPECT_EQ(get_string(Json::parse(R"({"a":"x"})"), "a").value(), "x");
}

TEST_F(DbToolsTest, TheSchemeListsWhatTheReaderMayReadInByteOrder) {
    const Json tables = Json::parse(scheme());
    ASSERT_TRUE(tables.is_array());
    std::vector<std::string> names;
    for (const auto& table : tables) names.push_back(table["name"].get<std::string>());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // These must be missing altogether, not listed with empty columns; a later test shows the
    // reader refused on one of them, sync_outbox_batch.
    for (const char* hidden :
         {"sync_shape_state", "sync_shape_membership_row", "sync_outbox_batch", "sync_outbox_mutation"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
    }
    const auto context_at = std::find(names.begin(), names.end(), "context");
    ASSERT_NE(context_at, names.end());
    const Json& context_table = tables[static_cast<std::size_t>(context_at - names.begin())];
    EXPECT_EQ(context_table["description"], table_description("context").value());
    // The first entry is the column with the lowest ordinal position, and the exact dump also pins
    // the four keys and their order.
    const Json& first = context_table["columns"][0];
    EXPECT_EQ(json::dump(first), R"({"dataType":"uuid","description":"Context id.","name":"id","nullable":false})");
    // The framework's key order: alphabetical.
    EXPECT_EQ(scheme().substr(0, 12), R"([{"columns":)");
}

// The names are such that byte order and a language-aware collation can disagree: 'C' is 0x43, '_'
// 0x5F and 'a' 0x61, which gives Context, _under, a_view; a_view precedes app_state because '_' is
// below 'p'. "Context" must also not pick up the description of "context".
TEST_F(DbToolsTest, OddNamesAndViewsComeInByteOrderWithTheirOwnDescriptions) {
    // Made before the reader's first connection, which grants it these too.
    for (const char* made :
         {"CREATE TABLE \"Context\" (id int NOT NULL, deleted bool)", "CREATE TABLE \"_under\" (\"Data\" text)",
          "CREATE VIEW \"a_view\" AS SELECT 1 AS one, 'x'::text AS \"Two\""}) {
        ASSERT_EQ(m_harness.sql_rows(made), "[]") << made;
    }
    const Json tables = Json::parse(scheme());
    std::vector<std::string> names;
    for (const auto& table : tables) names.push_back(table["name"].get<std::string>());
    // Gives names.size() for a missing name, which the ASSERT_LT lines turn into a failure before
    // the value is used as an index.
    const auto at = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    ASSERT_LT(at("Context"), names.size());
    ASSERT_LT(at("_under"), names.size());
    ASSERT_LT(at("a_view"), names.size());
    EXPECT_LT(at("Context"), at("_under"));
    EXPECT_LT(at("_under"), at("a_view"));
    EXPECT_LT(at("a_view"), at("app_state"));
    EXPECT_EQ(json::dump(tables[at("Context")]),
              R"({"columns":[{"dataType":"integer","description":null,"name":"id","nullable":false},)"
              R"({"dataType":"boolean","description":null,"name":"deleted","nullable":true}],)"
              R"("description":null,"name":"Context"})");
    // "one" comes before "Two" although 'T' sorts below 'o': columns follow their position in the
    // view, not their names.
    EXPECT_EQ(json::dump(tables[at("a_view")]["columns"]),
              R"([{"dataType":"integer","description":null,"name":"one","nullable":true},)"
              R"({"dataType":"text","description":null,"name":"Two","nullable":true}])");
    // Arguments are ignored, whatever they are.
    const std::string all = scheme();
    for (const char* arguments : {"{\"x\":1}", "[]", "null", " null "}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(run(DbSchemeWithDescriptionTool(context()), arguments), all);
    }
}

TEST_F(DbToolsTest, AReadAnswersColumnsRowsAndCount) {
    EXPECT_EQ(query(R"({"sql":"SELECT 1 AS one"})"),
              R"({"columns":[{"name":"one","typeName":null}],"rowCount":1,"rows":[{"one":1}]})");
    // Parameters bind by number, so 7 goes to a and "x" to b, while the answer lists a first
    // because columns are sorted by name. The blanks and the line feed round the statement do not
    // get in the way.
    EXPECT_EQ(query(R"({"sql":"  SELECT $2::text AS b, $1::int AS a\n","params":[7,"x"]})"),
              R"({"columns":[{"name":"a","typeName":null},{"name":"b","typeName":null}],"rowCount":1,)"
              R"("rows":[{"a":7,"b":"x"}]})");
    // Without a row the columns list is empty too, even though the statement selects one column.
    EXPECT_EQ(query(R"({"sql":"SELECT 1 WHERE false"})"), R"({"columns":[],"rowCount":0,"rows":[]})");
    // The reader sees what was committed a moment ago.
    (void)m_harness.sql_rows("UPDATE app_state SET active_context_id = NULL");
    EXPECT_EQ(query(R"({"sql":"SELECT active_context_id FROM app_state"})"),
              R"({"columns":[{"name":"active_context_id","typeName":null}],"rowCount":1,)"
              R"("rows":[{"active_context_id":null}]})");
}

// The answer written from the fetched result on the reader thread is, byte
// for byte, the one its JSON rows give, over odd values of every kind.
TEST_F(DbToolsTest, TheWrittenAnswerIsTheTextOfTheJsonRows) {
    // The statements aim at the branches and edges of query_result_text: NULL cells, values of
    // many types, floats that JSON has no number for, repeated and escaped column names, no
    // columns, no rows. The last one returns 10000 rows, as many as the reader allows, and its
    // rows lengthen after the first, so the reserved room is exercised as an estimate. Backslashes
    // in the raw strings reach PostgreSQL as written.
    const std::vector<std::string> statements{
        // Integers, booleans and floats at their edges, with a row of NULLs.
        R"(SELECT * FROM (VALUES (32767::int2, '-2147483648'::int4, 9223372036854775807::int8,
           '-9223372036854775808'::int8, true, false, 0.1::float8, 1e308::float8, 5e-324::float8, -0.0::float8,
           (1::float8 / 3), 3.4e38::float4, 'Infinity'::float8, '-Infinity'::float8, 'NaN'::float4, 4294967295::oid),
           (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))
           AS t(i2, i4, i8max, i8min, yes, no, tenth, huge, tiny, negzero, third, f4, inf, neginf, nan, o))",
        // Numerics: integral, past 64 bits, fractional, past a double, not a number.
        R"(SELECT 42::numeric AS a, '-9223372036854775809'::numeric AS b, 123456789012345678901234567890::numeric AS c,
           12345.678900::numeric AS d, 1e-30::numeric AS e, 1e400::numeric AS f, 'NaN'::numeric AS g,
           NULL::numeric AS h)",
        // Texts: letters of other scripts, a pictograph, every escape, DEL, an empty one, a long one.
        R"(SELECT 'Ключ — ✓ 😀 é' AS a, E'quote " back \\ tab \t nl \n cr \r bell \x07 one \x01 del \x7f' AS b,
           '' AS c, repeat('x', 70000) AS d, chr(8232) || chr(65279) AS e, NULL::text AS f)",
        // JSON: nested objects out of order, repeated keys, numbers of every form.
        R"(SELECT '{"b":1,"a":[2,{"d":null,"c":"é"}],"a":3}'::json AS j,
           '{"z":{"y":[1,2.50,1e3,-0,1E-7]},"a":"\u00e9\n","":true}'::jsonb AS jb, '[]'::json AS empty,
           '"text"'::jsonb AS s, 'null'::json AS n, NULL::json AS missing)",
        // Times, bytes and the types read as their text.
        R"(SELECT '2026-12-15 20:52:04.123456+00'::timestamptz AS a, 'infinity'::timestamptz AS b,
           '0044-03-15 12:00:00+00 BC'::timestamptz AS c, '2026-12-15 20:52:04'::timestamp AS d,
           '2026-12-15'::date AS e, '20:52:04'::time AS f, '1 day 02:03:04'::interval AS g,
           '\x00ff10'::bytea AS h, ''::bytea AS i, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS j,
           int4range(1, 5) AS k, ROW(1, 'a b', NULL) AS l, '[1.5,2,3]'::vector(3) AS m, 'ab  '::char(4) AS n)",
        // Arrays of several kinds and depths, with NULL elements.
        R"(SELECT '{1,NULL,3}'::int[] AS a, '{{1,2},{3,4}}'::int8[] AS b, '{"a b","Ключ",NULL,""}'::text[] AS c,
           '{1.5,NaN,Infinity}'::float8[] AS d, '{t,f}'::bool[] AS e, '{}'::int[] AS f,
           ARRAY['{"b":1,"a":2}'::jsonb] AS g, ARRAY['2026-12-15 20:52:04+00'::timestamptz] AS h)",
        // Names: repeated (the last wins), case, quotes, other scripts, control characters.
        "SELECT 1 AS a, 'x' AS a, 2 AS \"A\", 3 AS \"Ключ\", 4 AS \"q\"\"uote\", 5 AS \"tab\tname\", 6 AS \"_\", "
        "7 AS \"back\\slash\"",
        // No column, no row, many rows.
        "SELECT FROM generate_series(1, 3)",
        "SELECT 1 AS a WHERE false",
        "SELECT g AS a, g * 2 AS b, 'row ' || g AS c, g % 7 = 0 AS d, (g::float8 / 3) AS e "
        "FROM generate_series(1, 10000) g",
    };
    for (const auto& sql : statements) {
        SCOPED_TRACE(sql);
        // The reference path: the same statement fetched as JSON rows and turned into text by
        // result_text, without query_result_text.
        auto rows = db().readonly_query(sql, {});
        ASSERT_TRUE(rows) << rows.error().to_string();
        const std::string from_rows = result_text(to_json_value(AgentDbQueryResult::from_rows(std::move(*rows))));
        const std::string written = query(json::dump(Json{{"sql", sql}}));
        EXPECT_EQ(written, from_rows);
        // Equality alone would hold if both paths wrote the same malformed text, so the answer
        // must also parse.
        EXPECT_TRUE(Json::accept(written)) << written.substr(0, 200);
    }
    // A literal answer, independent of the other path. Columns come out as a, b, c, é since é
    // starts with byte 0xC3 in UTF-8, above the ASCII letters, and 0.5 is exact in float4 and so
    // prints without extra digits.
    EXPECT_EQ(query(R"({"sql":"SELECT 1 AS b, NULL AS a, 0.5::float4 AS c, 'é' AS \"é\""})"),
              R"({"columns":[{"name":"a","typeName":null},{"name":"b","typeName":null},{"name":"c","typeName":null},)"
              R"({"name":"é","typeName":null}],"rowCount":1,"rows":[{"a":null,"b":1,"c":0.5,"é":"é"}]})");
    // The ~ delimiter is needed because the SQL ends in )" which would close a plain raw string.
    // Rows without columns still count and appear as empty objects.
    EXPECT_EQ(query(R"~({"sql":"SELECT FROM generate_series(1, 2)"})~"),
              R"({"columns":[],"rowCount":2,"rows":[{},{}]})");
}

TEST_F(DbToolsTest, BadStatementsAndArgumentsAnswerTheirTextAndChangeNothing) {
    const std::string before = counts();
    namespace w = db::worker;
    // The first four cases are stopped by validate_readonly_sql. The tab before DELETE and the
    // INTO TEMP form pass that check and are refused further on, as are the table the reader may
    // not read and the NUL character. The remaining cases fail on the arguments themselves, before
    // a statement is checked.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"sql":""})", "Error: SQL query is empty"},
        {R"({"sql":"SELECT 1; DROP TABLE context"})",
         "Error: Only a single SQL statement without semicolon is allowed"},
        {R"({"sql":"SELECT\tx"})", "Error: Only SELECT or WITH read-only queries are allowed"},
        {R"({"sql":"SELECT 1 /* insert into context */"})", "Error: Write or schema-changing SQL is not allowed"},
        {R"({"sql":"WITH d AS (\tDELETE FROM context RETURNING id) SELECT id FROM d"})",
         "Error: " + std::string(w::readonly_not_a_read_text)},
        {R"({"sql":"SELECT * INTO TEMP t FROM context"})", "Error: " + std::string(w::readonly_not_a_read_text)},
        {R"({"sql":"SELECT * FROM sync_outbox_batch"})", "Error: " + std::string(w::readonly_refused_text)},
        {R"({"sql":"SELECT a\u0000 FROM b"})", "Error: the SQL text contains a NUL character"},
        {R"({"sql":1})", "Error: invalid type: integer `1`, expected a string"},
        {R"({"params":[]})", "Error: missing field `sql`"},
        {R"({"sql":"SELECT 1","params":"x"})", "Error: invalid type: string \"x\", expected a sequence"},
        {R"({"sql":"SELECT 1","params":[],"params":[]})", "Error: duplicate field `params`"},
        {R"([])", "Error: invalid type: sequence, expected struct DbQueryReadonlyArgs"},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments);
        const std::string out = query(arguments);
        EXPECT_TRUE(out.starts_with(expected)) << out;
    }
    EXPECT_EQ(counts(), before);
}

TEST_F(DbToolsTest, TheSandboxBoundsTimeRowsAndPrivilege) {
    // The time and row limits are crossed by a little: 6 seconds against 5000 ms, 10001 rows
    // against 10000. The set_config and pg_terminate_backend statements are SELECTs that pass the
    // text check, so their refusal comes from the database's own permissions. The last case gives
    // two values to a statement with one parameter.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"~({"sql":"SELECT pg_sleep(6)"})~",
         "Error: the read-only query took longer than 5000 ms and was stopped: canceling statement due to statement "
         "timeout"},
        {R"({"sql":"SELECT g FROM generate_series(1, 10001) g"})",
         "Error: the read-only query returned more than 10000 rows"},
        {R"~({"sql":"SELECT set_config('role', (SELECT rolname FROM pg_roles WHERE rolsuper LIMIT 1), false)"})~",
         "Error: the read-only query was refused: permission denied to set role \"brindlecourt\""},
        {R"~({"sql":"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()"})~",
         "Error: the read-only query was refused: permission denied for function pg_terminate_backend"},
        {R"({"sql":"SELECT $1::int AS a","params":[1,2]})",
         "Error: the statement takes 1 parameters, but 2 were given"},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(query(arguments), expected);
    }
    Json many = Json::array();
    for (int i = 0; i < 10000; ++i) many.push_back(i);
    EXPECT_EQ(query(json::dump(Json{{"sql", "SELECT $1::int AS a"}, {"params", many}})),
              "Error: the statement takes 1 parameters, but 10000 were given");
    // The reader's session is still good after each refusal.
    EXPECT_EQ(query(R"({"sql":"SELECT count(*) AS n FROM generate_series(1, 10000) g"})"),
              R"({"columns":[{"name":"n","typeName":null}],"rowCount":1,"rows":[{"n":10000}]})");
}

}  // namespace
}  // namespace bc::plugins::agent::tools
