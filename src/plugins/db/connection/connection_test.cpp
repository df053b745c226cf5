#include "plugins/db/connection/connection.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "plugins/db/connection/pg_values.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"

namespace bc::plugins::db::connection {
namespace {

namespace fs = std::filesystem;

// One server for the whole program; each test gets a fresh database copied
// from a template that has the vector type and an enum.
testing::TestServer* connection_test_server = testing::add_test_server({
    "connection-test",
    std::filesystem::path(BC_TEST_VECTOR_MODULE_DIR),
    [](EmbeddedDbConnection& tmpl) {
        auto vector = engine::install_vector_type(tmpl.native_handle());
        ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
        auto schema = tmpl.execute_batch("CREATE TYPE mood AS ENUM ('happy', 'sad')");
        ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
    },
});

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_conninfo = connection_test_server->fresh_database();
        auto c = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }

    EmbeddedDbConnection& conn() { return *m_conn; }

    // The rows as compact JSON text, or "ERROR: <text>".
    static std::string rows_text(const Result<Rows>& rows) {
        if (!rows) return "ERROR: " + rows.error().to_string();
        Json all = Json::array();
        for (const auto& r : *rows) all.push_back(r);
        return json::dump(all);
    }

    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_conn;
};

std::string connection_test_error(const Result<void>& r) { return r ? "OK" : r.error().to_string(); }

struct ConversionCase {
    const char* sql;
    Params params;
    const char* expected;
};

TEST_F(ConnectionTest, ParametersAreConvertedByTheTypeTheServerGivesThem) {
    const ConversionCase cases[] = {
        // integers
        {"SELECT $1::int2 AS v", {Json(-32768)}, R"([{"v":-32768}])"},
        {"SELECT $1::int4 AS v", {Json(2147483647)}, R"([{"v":2147483647}])"},
        {"SELECT $1::int8 AS v", {Json(INT64_MIN)}, R"([{"v":-9223372036854775808}])"},
        {"SELECT $1::int8 AS v", {Json(INT64_MAX)}, R"([{"v":9223372036854775807}])"},
        {"SELECT $1::int4 AS v", {Json(2.0)}, R"([{"v":2}])"},
        {"SELECT $1::int4 AS v", {Json("12")}, R"([{"v":12}])"},
        {"SELECT $1::int2 AS v", {Json(40000)}, "ERROR: parameter $1 is out of range for type int2: 40000"},
        {"SELECT $1::int4 AS v", {Json(3000000000LL)}, "ERROR: parameter $1 is out of range for type int4: 3000000000"},
        {"SELECT $1::int8 AS v",
         {Json(UINT64_MAX)},
         "ERROR: parameter $1 is out of range for type int8: 18446744073709551615"},
        {"SELECT $1::int8 AS v", {Json(1e19)}, "ERROR: parameter $1 is out of range for type int8: 1e+19"},
        {"SELECT $1::int4 AS v", {Json(1.5)}, "ERROR: parameter $1 of type int4 must be a whole number, not 1.5"},
        {"SELECT $1::int4 AS v", {Json(true)}, "ERROR: parameter $1 of type int4 cannot take a JSON boolean"},
        {"SELECT $2::int8 - $1::int4 AS v", {Json(1), Json(-5)}, R"([{"v":-6}])"},
        // floats keep every digit
        {"SELECT $1::float8 AS v", {Json(0.1)}, R"([{"v":0.1}])"},
        {"SELECT $1::float8 AS v", {Json(0.30000000000000004)}, R"([{"v":0.30000000000000004}])"},
        {"SELECT $1::float8 AS v", {Json(5e-324)}, R"([{"v":5e-324}])"},
        {"SELECT $1::float8 AS v", {Json(1.7976931348623157e308)}, R"([{"v":1.7976931348623157e+308}])"},
        {"SELECT $1::float8 = 0.1::float8 AS v", {Json(0.1)}, R"([{"v":true}])"},
        {"SELECT $1::float4 AS v", {Json(0.1)}, R"([{"v":0.1}])"},
        {"SELECT $1::float8 AS v", {Json(7)}, R"([{"v":7.0}])"},
        {"SELECT $1::float8 AS v", {Json("NaN")}, R"([{"v":"NaN"}])"},
        {"SELECT $1::numeric AS v", {Json(12345.678)}, R"([{"v":12345.678}])"},
        {"SELECT $1::numeric AS v", {Json(42)}, R"([{"v":42}])"},
        // booleans
        {"SELECT $1::bool AS a, NOT $2::bool AS b", {Json(true), Json(true)}, R"([{"a":true,"b":false}])"},
        {"SELECT $1::bool AS v", {Json(1)}, "ERROR: parameter $1 of type bool cannot take a JSON number"},
        // texts
        {"SELECT $1 AS v", {Json("hello")}, R"([{"v":"hello"}])"},
        {"SELECT $1::varchar AS v", {Json("привет, мир")}, R"([{"v":"привет, мир"}])"},
        {"SELECT $1::text AS v", {Json(5)}, "ERROR: parameter $1 of type text cannot take a JSON number"},
        {"SELECT $1::text AS v",
         {Json(std::string("a\0b", 3))},
         "ERROR: parameter $1 contains a NUL character, which the database cannot store"},
        {"SELECT $1::uuid AS v",
         {Json("0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b")},
         R"([{"v":"0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b"}])"},
        {"SELECT $1::uuid AS v", {Json("not-a-uuid")}, R"(ERROR: invalid input syntax for type uuid: "not-a-uuid")"},
        {"SELECT $1::mood AS v", {Json("sad")}, R"([{"v":"sad"}])"},
        {"SELECT $1::mood AS v", {Json(1)}, "ERROR: parameter $1 of type mood cannot take a JSON number"},
        // json and jsonb take any value; SQL NULL is null for every type
        {"SELECT $1::jsonb AS v",
         {Json::parse(R"({"a":[1,{"b":null}],"c":"x"})")},
         R"([{"v":{"a":[1,{"b":null}],"c":"x"}}])"},
        {"SELECT $1::jsonb AS v", {Json("text")}, R"([{"v":"text"}])"},
        {"SELECT $1::json AS v", {Json::parse(R"({"z":1,"a":2})")}, R"([{"v":{"z":1,"a":2}}])"},
        {"SELECT $1::jsonb IS NULL AS a, $2::int4 AS b, $3::text AS c",
         {Json(nullptr), Json(nullptr), Json(nullptr)},
         R"([{"a":true,"b":null,"c":null}])"},
        // arrays
        {"SELECT $1::text[] AS v",
         {Json::parse(R"(["a","b,c","d\"e","f\\g",null,"NULL","",  " s "])")},
         R"([{"v":["a","b,c","d\"e","f\\g",null,"NULL",""," s "]}])"},
        {"SELECT cardinality($1::text[]) AS n, ($1::text[])[5] IS NULL AS fifth_null",
         {Json::parse(R"(["a","b,c","d\"e","f\\g",null])")},
         R"([{"fifth_null":true,"n":5}])"},
        {"SELECT $1::int8[] AS v", {Json::parse("[1,null,-3]")}, R"([{"v":[1,null,-3]}])"},
        {"SELECT $1::int4[] AS v", {Json::parse("[[1,2],[3,4]]")}, R"([{"v":[[1,2],[3,4]]}])"},
        {"SELECT $1::int4[] AS v", {Json::parse("[]")}, R"([{"v":[]}])"},
        {"SELECT $1::int4[] AS v",
         {Json::parse("[1.5]")},
         "ERROR: parameter $1 of type int4[] must be a whole number, not 1.5"},
        {"SELECT $1::uuid[] AS v",
         {Json::parse(R"(["0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b"])")},
         R"([{"v":["0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b"]}])"},
        {"SELECT $1::mood[] AS v", {Json::parse(R"(["happy",null,"sad"])")}, R"([{"v":["happy",null,"sad"]}])"},
        {"SELECT $1::jsonb[] AS v", {Json::parse(R"([{"k":"a,\"}"},[1,2]])")}, R"([{"v":[{"k":"a,\"}"},[1,2]]}])"},
        {"SELECT $1::bool[] AS v", {Json::parse("[true,false]")}, R"([{"v":[true,false]}])"},
        {"SELECT $1::text[] AS v", {Json(5)}, "ERROR: parameter $1 of type text[] cannot take a JSON number"},
        {"SELECT $1::text[] AS v",
         {Json::array({std::string("x\0", 2)})},
         "ERROR: parameter $1 contains a NUL character, which the database cannot store"},
        {"SELECT $1::text[] AS v", {Json("{a,b}")}, R"([{"v":["a","b"]}])"},
        // timestamps
        {"SELECT $1::timestamptz AS v",
         {Json("2026-12-15T20:52:04.123456Z")},
         R"([{"v":"2026-12-15T20:52:04.123456Z"}])"},
        {"SELECT $1::timestamptz AS v", {Json("2026-12-15T22:52:04+02:00")}, R"([{"v":"2026-12-15T20:52:04Z"}])"},
        {"SELECT $1::timestamptz[] AS v",
         {Json::parse(R"(["2026-01-02T03:04:05Z",null])")},
         R"([{"v":["2026-01-02T03:04:05Z",null]}])"},
        {"SELECT $1::timestamp AS v", {Json("2026-12-15 20:52:04.5")}, R"([{"v":"2026-12-15T20:52:04.5"}])"},
        {"SELECT $1::date AS v", {Json("2026-12-15")}, R"([{"v":"2026-12-15"}])"},
        {"SELECT $1::timestamptz AS v",
         {Json(12)},
         "ERROR: parameter $1 of type timestamptz cannot take a JSON number"},
        // vector
        {"SELECT $1::vector::text AS v", {Json::parse("[1, 2.5, -0.03]")}, R"([{"v":"[1,2.5,-0.03]"}])"},
        {"SELECT $1::vector::text AS v", {Json("[4,5]")}, R"([{"v":"[4,5]"}])"},
        {"SELECT $1::vector AS v",
         {Json::parse(R"(["x"])")},
         "ERROR: parameter $1 of type vector takes an array of numbers, not a JSON string in it"},
        // a count of values other than the statement's
        {"SELECT $1::int4 AS v", {Json(1), Json(2)}, "ERROR: the statement takes 1 parameters, but 2 were given"},
        {"SELECT $1::int4 AS a, $2::int4 AS b", {Json(1)}, "ERROR: the statement takes 2 parameters, but 1 were given"},
    };
    for (int round = 0; round < 2; ++round) {
        // The second round runs with the remembered descriptions.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.sql) + " " + json::dump(Json(c.params)) + " round " + std::to_string(round));
            EXPECT_EQ(rows_text(conn().query_rows(c.sql, c.params)), c.expected);
        }
    }
}

// The check before the statement takes and refuses what the server's own
// input takes and refuses, with its words: each text through $1::uuid (our
// check) and through a text parameter cast by the server.
TEST_F(ConnectionTest, UuidTextsAreCheckedAsTheServerReadsThem) {
    const std::vector<std::string> texts = {
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
        "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
        "a0eebc999c0b4ef8bb6d6bb9bd380a11",
        "{a0eebc999c0b4ef8bb6d6bb9bd380a11}",
        "a0ee-bc99-9c0b-4ef8-bb6d-6bb9-bd38-0a11",
        "a0eebc99-9c0b4ef8-bb6d6bb9-bd380a11",
        "",
        "-",
        "{}",
        "nope",
        "not-a-uuid",
        " a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11 ",
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1-",
        "a0eebc999c0b4ef8bb6d6bb9bd380a11-",
        "a0e-ebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
        "a0eebc99--9c0b-4ef8-bb6d-6bb9bd380a11",
        "-a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11a0",
        "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1",
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\n",
        "'); DROP TABLE x; --",
        "\u00e9\u00e9",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(json::dump(Json(text)));
        const std::string ours = rows_text(conn().query_rows("SELECT $1::uuid AS v", {Json(text)}));
        const std::string servers = rows_text(conn().query_rows("SELECT $1::text::uuid AS v", {Json(text)}));
        EXPECT_EQ(ours, servers);
        EXPECT_EQ(pg_uuid_text(text), !ours.starts_with("ERROR"));
        // In a uuid[] the elements are checked alike.
        const std::string array = rows_text(conn().query_rows("SELECT $1::uuid[] AS v", {Json::array({text})}));
        EXPECT_EQ(array.starts_with("ERROR"), ours.starts_with("ERROR")) << array;
        if (ours.starts_with("ERROR")) {
            EXPECT_EQ(array, ours);
        }
    }
}

// A refused text of any size costs a bounded failure and never reaches the
// server (whose log would keep it whole); enums are bounded by their longest
// possible label.
TEST_F(ConnectionTest, RefusedTextsOfMegabytesNeverReachTheServer) {
    const auto before = connection_test_server->server_log_size();
    ASSERT_TRUE(before.has_value());
    std::string huge(std::size_t{4} << 20, 'x');
    huge.replace(100, 17, "\r\nSet-Cookie: x=1");
    const std::string shown =
        std::string(100, 'x') + "\\r\\nSet-Cookie: x=1" + std::string(137, 'x') + "\u2026 (4194304 bytes)";
    EXPECT_EQ(rows_text(conn().query_rows("SELECT $1::uuid AS v", {Json(huge)})),
              "ERROR: invalid input syntax for type uuid: \"" + shown + "\"");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT $1::uuid[] AS v", {Json::array({huge})})),
              "ERROR: invalid input syntax for type uuid: \"" + shown + "\"");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT $1::mood AS v", {Json(huge)})),
              "ERROR: invalid input value for enum mood: \"" + shown + "\"");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT $1::mood[] AS v", {Json::array({"sad", huge})})),
              "ERROR: invalid input value for enum mood: \"" + shown + "\"");
    // At the longest label the server answers itself, in the same words.
    const std::string label(pg_max_enum_label_bytes, 'm');
    EXPECT_EQ(rows_text(conn().query_rows("SELECT $1::mood AS v", {Json(label)})),
              "ERROR: invalid input value for enum mood: \"" + label + "\"");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT $1::mood AS v", {Json(label + "m")})),
              "ERROR: invalid input value for enum mood: \"" + label + "m\"");
    const auto after = connection_test_server->server_log_size();
    ASSERT_TRUE(after.has_value());
    // Other test processes may share the server; none writes megabytes.
    EXPECT_LT(*after - *before, std::uintmax_t{64} << 10);
}

// Statements over every column conversion, with their JSON rows.
const std::pair<const char*, const char*> connection_column_cases[] = {
    {"SELECT 1::int2 AS a, -2::int4 AS b, 3000000000::int8 AS c, 42::oid AS d",
     R"([{"a":1,"b":-2,"c":3000000000,"d":42}])"},
    {"SELECT true AS t, false AS f", R"([{"f":false,"t":true}])"},
    {"SELECT 'x'::text AS z, 1 AS a, NULL::int4 AS m", R"([{"a":1,"m":null,"z":"x"}])"},
    {"SELECT 1 AS b, 2 AS b", R"([{"b":2}])"},
    {"SELECT 1 AS \"B\", 2 AS a, 3 AS \"_\"", R"([{"B":1,"_":3,"a":2}])"},
    {"SELECT '{\"b\":1,\"a\":[true]}'::json AS j", R"([{"j":{"b":1,"a":[true]}}])"},
    {"SELECT 'null'::jsonb AS j", R"([{"j":null}])"},
    {"SELECT '2026-12-15 20:52:04.123456+00'::timestamptz AS ts", R"([{"ts":"2026-12-15T20:52:04.123456Z"}])"},
    {"SELECT 'infinity'::timestamptz AS ts", R"([{"ts":"infinity"}])"},
    {"SELECT '2026-12-15 20:52:04+00'::timestamptz::text AS ts", R"([{"ts":"2026-12-15 20:52:04+00"}])"},
    {"SELECT 'NaN'::float8 AS f, 1.5::float4 AS g", R"([{"f":"NaN","g":1.5}])"},
    {"SELECT 2.50::numeric AS n, 'NaN'::numeric AS m", R"([{"m":"NaN","n":2.5}])"},
    {"SELECT ARRAY[true, false, NULL] AS a", R"([{"a":[true,false,null]}])"},
    {"SELECT '[2:3]={7,8}'::int4[] AS a", R"([{"a":[7,8]}])"},
    {"SELECT ARRAY['{\"k\":1}'::jsonb] AS a", R"([{"a":[{"k":1}]}])"},
    {"SELECT ARRAY['a b', 'c\"d', NULL, 'NULL'] AS a", R"([{"a":["a b","c\"d",null,"NULL"]}])"},
    {"SELECT '\\x0102'::bytea AS b, 'happy'::mood AS m", R"([{"b":"\\x0102","m":"happy"}])"},
    {"SELECT", "[{}]"},
    {"SELECT 1 AS n WHERE false", "[]"},
    {"SELECT * FROM (VALUES (3), (1), (2)) AS t(n)", R"([{"n":3},{"n":1},{"n":2}])"},
};

TEST_F(ConnectionTest, ColumnsComeBackAsJsonKeyedInTextOrder) {
    for (const auto& [sql, expected] : connection_column_cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(rows_text(conn().query_rows(sql)), expected);
    }
}

// Reads `sql` both ways and checks that every cell, by its kind's accessor
// and by value(), holds what the JSON row holds under its column's name
// (for the last column of a name, which the row keeps).
void connection_test_cells_match(DbExecutor& ex, const char* sql, const Params& params = {}) {
    SCOPED_TRACE(sql);
    auto rows = ex.query_rows(sql, params);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    bool read = false;
    auto cells = ex.query_cells(sql, params, [&](const ResultCells& cells) {
        read = true;
        ASSERT_EQ(cells.row_count(), rows->size());
        std::string scratch = "left over from before";
        for (std::size_t r = 0; r < cells.row_count(); ++r) {
            const Json& row = (*rows)[r];
            std::size_t named = 0;
            for (std::size_t c = 0; c < cells.column_count(); ++c) {
                const std::string name(cells.column_name(c));
                bool last = true;
                for (std::size_t later = c + 1; later < cells.column_count(); ++later) {
                    if (cells.column_name(later) == name) last = false;
                }
                if (!last) continue;
                ++named;
                SCOPED_TRACE(name);
                ASSERT_TRUE(row.contains(name));
                const Json& expected = row.at(name);
                EXPECT_EQ(cells.value(r, c), expected);
                // SQL NULL is null; so is a JSON null inside a json column.
                if (cells.is_null(r, c)) {
                    EXPECT_TRUE(expected.is_null());
                    continue;
                }
                switch (cells.column_kind(c)) {
                    case ResultCells::Kind::String:
                        ASSERT_TRUE(expected.is_string());
                        EXPECT_EQ(cells.string_value(r, c), expected.get<std::string>());
                        // One scratch for every cell: a converted text left in it
                        // must not show through the next cell's view.
                        EXPECT_EQ(cells.string_text(r, c, scratch), expected.get<std::string>());
                        break;
                    case ResultCells::Kind::Bool:
                        ASSERT_TRUE(expected.is_boolean());
                        EXPECT_EQ(cells.bool_value(r, c), expected.get<bool>());
                        break;
                    case ResultCells::Kind::Integer:
                        ASSERT_TRUE(expected.is_number_integer());
                        EXPECT_EQ(cells.integer_value(r, c), expected.get<std::int64_t>());
                        break;
                    case ResultCells::Kind::Float:
                        if (expected.is_string()) {
                            EXPECT_EQ(cells.float_value(r, c), std::nullopt);
                        } else {
                            EXPECT_EQ(cells.float_value(r, c), std::optional<double>(expected.get<double>()));
                        }
                        break;
                    case ResultCells::Kind::Other:
                        // The server's text of a json or jsonb cell reads as the row's value.
                        if (const auto text = cells.json_text(r, c)) {
                            auto parsed = json::parse(*text);
                            EXPECT_EQ(parsed ? *parsed : Json(std::string(*text)), expected);
                        }
                        break;
                }
                if (cells.column_kind(c) != ResultCells::Kind::Other) {
                    EXPECT_FALSE(expected.is_null());
                    EXPECT_EQ(cells.json_text(r, c), std::nullopt);
                }
            }
            EXPECT_EQ(named, row.size());
        }
    });
    ASSERT_TRUE(cells.has_value()) << cells.error().to_string();
    EXPECT_TRUE(read);
}

TEST_F(ConnectionTest, CellsHoldWhatTheJsonRowsHold) {
    auto check_all = [](DbExecutor& ex) {
        for (const auto& [sql, expected] : connection_column_cases) connection_test_cells_match(ex, sql);
        connection_test_cells_match(ex, "SELECT $1::text AS a, $2::int8 AS b, $3::float8 AS c, $4::timestamptz AS d",
                                    {Json("x"), Json(-7), Json(0.25), Json("2026-12-15T20:52:04.5+01:00")});
        connection_test_cells_match(
            ex,
            "SELECT '1 day'::interval AS i, '2026-01-02 03:04:05'::timestamp AS t, '[1,2]'::vector(2) AS v, "
            "'b' AS \"__op__\", 1 AS x, 2 AS x, 'last' AS x");
    };
    {
        SCOPED_TRACE("on the connection");
        check_all(conn());
    }
    {
        SCOPED_TRACE("in a transaction");
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
        check_all(*tx);
    }
    {
        SCOPED_TRACE("over JSON rows");
        testing::RowsOnlyExecutor rows_only(conn());
        check_all(rows_only);
    }
}

TEST_F(ConnectionTest, FailingCellReadsReportTheEngineErrorAndReadNothing) {
    bool called = false;
    auto reader = [&](const ResultCells&) { called = true; };
    const std::pair<const char*, Params> failing[] = {
        {"SELECT * FROM missing_table", {}},
        {"SELECT $1::int4 AS n", {Json("seven")}},
        {"SELECT $1::int4 AS n", {}},
        {"SELECT 1/0 AS n", {}},
    };
    for (const auto& [sql, params] : failing) {
        SCOPED_TRACE(sql);
        auto rows = conn().query_rows(sql, params);
        ASSERT_FALSE(rows.has_value());
        auto cells = conn().query_cells(sql, params, reader);
        ASSERT_FALSE(cells.has_value());
        EXPECT_EQ(cells.error().to_string(), rows.error().to_string());
    }
    EXPECT_FALSE(called);
    // The connection goes on, and the same statement reads once it can.
    ASSERT_EQ(connection_test_error(conn().execute_batch("CREATE TABLE missing_table (n int); "
                                                         "INSERT INTO missing_table VALUES (4)")),
              "OK");
    std::int64_t seen = 0;
    auto again = conn().query_cells("SELECT * FROM missing_table", {},
                                    [&](const ResultCells& cells) { seen = cells.integer_value(0, 0); });
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(seen, 4);

    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(connection_test_error(conn().query_cells("SELECT 1", {}, reader)),
              "the database connection is in use by an open transaction");
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_EQ(connection_test_error(tx->query_cells("SELECT 1", {}, reader)), "the transaction is already finished");
    EXPECT_FALSE(called);
}

// The operations over query_rows, identical on both executors.
void connection_test_operations(DbExecutor& ex) {
    auto one = ex.query_one("SELECT * FROM (VALUES (3, 'c'), (1, 'a'), (2, 'b')) AS t(n, s)");
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ(json::dump(**one), R"({"n":3,"s":"c"})");
    auto none = ex.query_one("SELECT 1 AS n WHERE false");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    const std::pair<const char*, bool> bools[] = {
        {"SELECT true AS v WHERE false", false},
        {"SELECT NULL::bool AS v", false},
        {"SELECT 't'::text AS v", false},
        {"SELECT 1 AS v", false},
        {"SELECT", false},
        {"SELECT true AS v", true},
        {"SELECT false AS b, true AS a", true},
        {"SELECT true AS b, false AS a", false},
    };
    for (const auto& [sql, expected] : bools) {
        SCOPED_TRACE(sql);
        auto v = ex.query_bool(sql);
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        EXPECT_EQ(*v, expected);
    }

    const std::pair<const char*, std::optional<std::string>> strings[] = {
        {"SELECT '0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b'::uuid::text AS v", "0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b"},
        {"SELECT '0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b'::uuid AS v", "0e4f3a5c-1b2d-4e6f-8a9b-0c1d2e3f4a5b"},
        {"SELECT 7 AS v", std::nullopt},
        {"SELECT NULL::text AS v", std::nullopt},
        {"SELECT true AS v", std::nullopt},
        {"SELECT 'x' AS v WHERE false", std::nullopt},
        {"SELECT", std::nullopt},
        {"SELECT 'second' AS b, 'first' AS a", "first"},
    };
    for (const auto& [sql, expected] : strings) {
        SCOPED_TRACE(sql);
        auto v = ex.query_optional_string(sql);
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        EXPECT_EQ(*v, expected);
    }
    auto param = ex.query_optional_string("SELECT $1::text || '!' AS v", {Json("hi")});
    ASSERT_TRUE(param.has_value());
    EXPECT_EQ(*param, std::optional<std::string>("hi!"));

    EXPECT_EQ(connection_test_error(ex.execute_batch("CREATE TABLE item (id int PRIMARY KEY, name text); "
                                                     "INSERT INTO item VALUES (1, 'one'); SELECT 1")),
              "OK");
    EXPECT_EQ(connection_test_error(ex.execute_statement("INSERT INTO item VALUES ($1, $2)", {Json(2), Json("two")})),
              "OK");
    auto names = ex.query_rows("SELECT name FROM item ORDER BY id");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->size(), 2u);
}

TEST_F(ConnectionTest, OperationsOnTheConnection) {
    connection_test_operations(conn());
    EXPECT_EQ(connection_test_error(
                  conn().execute_statement("INSERT INTO item VALUES ($1, $2)", {Json(2), Json("again")})),
              "duplicate key value violates unique constraint \"item_pkey\"");
    EXPECT_EQ(connection_test_error(conn().execute_batch("SELEC 1")), "syntax error at or near \"SELEC\"");
    EXPECT_EQ(conn().execute_batch("SELEC 1").error().code(), "42601");
    EXPECT_EQ(connection_test_error(conn().execute_statement("SELECT * FROM missing")),
              "relation \"missing\" does not exist");
    // Outside a transaction a local setting lasts only for its own statement.
    EXPECT_EQ(connection_test_error(conn().set_local("brindlecourt.test_value", "v1")), "OK");
    auto after = conn().query_optional_string("SELECT current_setting('brindlecourt.test_value', true) AS v");
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, std::optional<std::string>("v1"));
}

TEST_F(ConnectionTest, OperationsInsideATransaction) {
    auto result = conn().transaction([](EmbeddedDbTransaction& tx) -> Result<void> {
        connection_test_operations(tx);
        return {};
    });
    EXPECT_EQ(connection_test_error(result), "OK");
    auto count = conn().query_rows("SELECT count(*) AS n FROM item");
    EXPECT_EQ(rows_text(count), R"([{"n":2}])");
}

TEST_F(ConnectionTest, SetLocalLastsUntilTheTransactionEnds) {
    const char* read = "SELECT current_setting('brindlecourt.pool_change_batch_id', true) AS v";
    auto inside = conn().transaction([&](EmbeddedDbTransaction& tx) -> Result<std::optional<std::string>> {
        BC_TRY(tx.set_local("brindlecourt.pool_change_batch_id", "batch-7"));
        BC_TRY(tx.execute_statement("SELECT 1"));
        return tx.query_optional_string(read);
    });
    ASSERT_TRUE(inside.has_value()) << inside.error().to_string();
    EXPECT_EQ(*inside, std::optional<std::string>("batch-7"));
    auto after = conn().query_optional_string(read);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, std::optional<std::string>(""));
}

TEST_F(ConnectionTest, SettingsSentWithBeginLastUntilTheTransactionEnds) {
    const char* read =
        "SELECT current_setting('brindlecourt.pool_change_batch_id', true) || '|' || "
        "current_setting('brindlecourt.test_value', true) AS v";
    const std::pair<std::string_view, std::string_view> settings[] = {
        {"brindlecourt.pool_change_batch_id", "batch-8"}, {"brindlecourt.test_value", "it's; SELECT 1; --"}};
    auto inside = conn().transaction(settings, [&](EmbeddedDbTransaction& tx) -> Result<std::optional<std::string>> {
        return tx.query_optional_string(read);
    });
    ASSERT_TRUE(inside.has_value()) << inside.error().to_string();
    EXPECT_EQ(*inside, std::optional<std::string>("batch-8|it's; SELECT 1; --"));
    auto after = conn().query_optional_string(read);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, std::optional<std::string>("|"));

    // A setting that cannot be set leaves no transaction open.
    const std::pair<std::string_view, std::string_view> bad[] = {{"no dots", "x"}};
    auto refused = conn().begin(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(connection_test_error(conn().execute_batch("SELECT 1")), "OK");
}

TEST_F(ConnectionTest, TransactionsRollBackUnlessCommitted) {
    ASSERT_EQ(connection_test_error(conn().execute_batch("CREATE TABLE t (v int)")), "OK");
    const char* count = "SELECT count(*) AS n FROM t";
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
        ASSERT_EQ(connection_test_error(tx->execute_statement("INSERT INTO t VALUES (1)")), "OK");
        // The connection itself waits for the transaction.
        EXPECT_EQ(rows_text(conn().query_rows(count)),
                  "ERROR: the database connection is in use by an open transaction");
        auto second = conn().begin();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().to_string(), "the database connection is in use by an open transaction");
    }
    EXPECT_EQ(rows_text(conn().query_rows(count)), R"([{"n":0}])");

    // A failing statement: nothing stays, and its error is what the caller sees.
    auto failed = conn().transaction([](EmbeddedDbTransaction& tx) -> Result<int> {
        BC_TRY(tx.execute_statement("INSERT INTO t VALUES ($1)", {Json(1)}));
        BC_TRY(tx.execute_statement("INSERT INTO nope VALUES (1)"));
        return 1;
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "relation \"nope\" does not exist");
    // Callers act on the server's SQLSTATE, which the failure carries out.
    EXPECT_EQ(failed.error().code(), "42P01");
    EXPECT_EQ(rows_text(conn().query_rows(count)), R"([{"n":0}])");

    auto done = conn().transaction([](EmbeddedDbTransaction& tx) -> Result<int> {
        BC_TRY(tx.execute_statement("INSERT INTO t VALUES ($1)", {Json(1)}));
        return 7;
    });
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(*done, 7);
    EXPECT_EQ(rows_text(conn().query_rows(count)), R"([{"n":1}])");

    // A failure the function swallowed: the server turns COMMIT into ROLLBACK.
    auto swallowed = conn().transaction([](EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(tx.execute_statement("INSERT INTO t VALUES (2)"));
        (void)tx.execute_statement("SELECT 1/0");
        return {};
    });
    EXPECT_EQ(connection_test_error(swallowed), "the transaction was rolled back because a statement in it failed");
    EXPECT_EQ(rows_text(conn().query_rows(count)), R"([{"n":1}])");
}

TEST_F(ConnectionTest, FailingCommitReportsTheCommitError) {
    ASSERT_EQ(connection_test_error(
                  conn().execute_batch("CREATE TABLE p (id int PRIMARY KEY);"
                                       "CREATE TABLE c (pid int REFERENCES p DEFERRABLE INITIALLY DEFERRED)")),
              "OK");
    bool ran = false;
    auto result = conn().transaction([&](EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(tx.execute_statement("INSERT INTO c VALUES (1)"));
        ran = true;
        return {};
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(connection_test_error(result),
              "insert or update on table \"c\" violates foreign key constraint \"c_pid_fkey\"");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT count(*) AS n FROM c")), R"([{"n":0}])");
}

// Outcomes of statements run together as texts.
std::vector<std::string> connection_test_texts(const std::vector<Result<Rows>>& outcomes) {
    std::vector<std::string> out;
    for (const auto& outcome : outcomes) {
        if (!outcome) {
            out.push_back("ERROR: " + outcome.error().to_string());
            continue;
        }
        Json all = Json::array();
        for (const auto& r : *outcome) all.push_back(r);
        out.push_back(json::dump(all));
    }
    return out;
}

// The outcomes of query_rows_together as texts.
std::vector<std::string> connection_test_together(DbExecutor& ex, std::span<const Statement> statements) {
    return connection_test_texts(ex.query_rows_together(statements));
}

TEST_F(ConnectionTest, StatementsSentTogetherRunInOrderAndStopAtTheFirstFailure) {
    ASSERT_EQ(connection_test_error(conn().execute_batch("CREATE TABLE t (id int PRIMARY KEY, v text)")), "OK");
    const std::string not_run = "ERROR: " + std::string(statement_not_run_text);
    const char* insert = "INSERT INTO t VALUES ($1, $2)";
    const char* count = "SELECT count(*)::int8 AS n FROM t WHERE id >= $1";
    for (int round = 0; round < 3; ++round) {
        // The first round prepares them one by one; later rounds go in one round trip.
        SCOPED_TRACE(round);
        const int base = round * 10;
        auto committed = conn().transaction([&](EmbeddedDbTransaction& tx) -> Result<void> {
            const Statement ok[] = {{insert, {Json(base), Json("a")}}, {count, {Json(base)}}};
            EXPECT_EQ(connection_test_together(tx, ok), (std::vector<std::string>{"[]", R"([{"n":1}])"}));
            return {};
        });
        EXPECT_EQ(connection_test_error(committed), "OK");

        // A failure: the later statements are not run, and the transaction is lost.
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        const Statement failing[] = {
            {insert, {Json(base + 1), Json("b")}},
            {insert, {Json(base), Json("duplicate")}},
            {count, {Json(base)}},
        };
        EXPECT_EQ(connection_test_together(*tx, failing),
                  (std::vector<std::string>{"[]", R"(ERROR: duplicate key value violates unique constraint "t_pkey")",
                                            not_run}));
        EXPECT_EQ(connection_test_error(tx->commit()),
                  "the transaction was rolled back because a statement in it failed");
        EXPECT_EQ(rows_text(conn().query_rows(count, {Json(base)})), R"([{"n":1}])");
    }
    // On the connection itself each statement stands alone.
    const Statement alone[] = {{insert, {Json(100), Json("a")}}, {insert, {Json(100), Json("b")}}, {count, {Json(0)}}};
    EXPECT_EQ(connection_test_together(conn(), alone),
              (std::vector<std::string>{"[]", R"(ERROR: duplicate key value violates unique constraint "t_pkey")",
                                        not_run}));
    EXPECT_EQ(rows_text(conn().query_rows(count, {Json(100)})), R"([{"n":1}])");
    // A value that cannot be sent fails its own statement only after the earlier ones ran.
    auto refused = conn().transaction([&](EmbeddedDbTransaction& tx) -> Result<void> {
        const Statement bad[] = {{insert, {Json(101), Json("x")}}, {count, {Json(std::string("a\0b", 3))}}};
        auto outcomes = connection_test_together(tx, bad);
        EXPECT_EQ(outcomes[0], "[]");
        EXPECT_EQ(outcomes[1], "ERROR: parameter $1 contains a NUL character, which the database cannot store");
        return {};
    });
    EXPECT_EQ(connection_test_error(refused), "OK");
    EXPECT_EQ(rows_text(conn().query_rows(count, {Json(101)})), R"([{"n":1}])");
}

// Statements sent ahead answer as if run together, whatever else runs on the
// transaction before they are taken; the end of the transaction drops what
// was never taken, and a failure among them still loses the transaction.
TEST_F(ConnectionTest, StatementsSentAheadAnswerAsIfRunTogether) {
    ASSERT_EQ(connection_test_error(conn().execute_batch("CREATE TABLE t (id int PRIMARY KEY, v text)")), "OK");
    const std::string not_run = "ERROR: " + std::string(statement_not_run_text);
    const std::string duplicate = R"(ERROR: duplicate key value violates unique constraint "t_pkey")";
    const std::string rolled_back = "the transaction was rolled back because a statement in it failed";
    const char* insert = "INSERT INTO t VALUES ($1, $2)";
    const char* count = "SELECT count(*)::int8 AS n FROM t WHERE id >= $1 AND id < $1 + 10";
    enum class Between { Nothing, Query, SecondSend, NoTake };
    struct Case {
        const char* name;
        bool fails;
        Between between;
        std::string between_outcome;
        std::vector<std::string> outcomes;
        std::string commit;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"taken at once", false, Between::Nothing, "", {"[]", "[]", R"([{"n":2}])"}, "OK", R"([{"n":2}])"},
        {"a query first sees them",
         false,
         Between::Query,
         R"([{"n":2}])",
         {"[]", "[]", R"([{"n":2}])"},
         "OK",
         R"([{"n":2}])"},
        {"one set at a time",
         false,
         Between::SecondSend,
         std::string(sent_not_taken_text),
         {"[]", "[]", R"([{"n":2}])"},
         "OK",
         R"([{"n":2}])"},
        {"never taken", false, Between::NoTake, "", {}, "OK", R"([{"n":2}])"},
        {"a failure", true, Between::Nothing, "", {"[]", duplicate, not_run}, rolled_back, R"([{"n":0}])"},
        {"a query after a failure",
         true,
         Between::Query,
         "ERROR: current transaction is aborted, commands ignored until end of transaction block",
         {"[]", duplicate, not_run},
         rolled_back,
         R"([{"n":0}])"},
        {"a failure never taken", true, Between::NoTake, "", {}, rolled_back, R"([{"n":0}])"},
    };
    int base = 0;
    // The first round prepares them one by one; the second sends them in one pipeline.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            base += 10;
            auto tx = conn().begin();
            ASSERT_TRUE(tx.has_value());
            const Statement sent[] = {{insert, {Json(base), Json("a")}},
                                      {insert, {Json(c.fails ? base : base + 1), Json("b")}},
                                      {count, {Json(base)}}};
            ASSERT_EQ(connection_test_error(tx->send_together(sent)), "OK");
            if (c.between == Between::Query) {
                EXPECT_EQ(rows_text(tx->query_rows(count, {Json(base)})), c.between_outcome);
            }
            if (c.between == Between::SecondSend) {
                EXPECT_EQ(connection_test_error(tx->send_together(sent)), c.between_outcome);
            }
            if (c.between != Between::NoTake) {
                EXPECT_EQ(connection_test_texts(tx->take_together()), c.outcomes);
            }
            EXPECT_EQ(connection_test_error(tx->commit()), c.commit);
            EXPECT_EQ(rows_text(conn().query_rows(count, {Json(base)})), c.kept);
        }
    }
    // On the connection itself they run at once, each standing alone.
    const Statement alone[] = {{insert, {Json(1000), Json("a")}}, {insert, {Json(1000), Json("b")}}};
    ASSERT_EQ(connection_test_error(conn().send_together(alone)), "OK");
    EXPECT_EQ(rows_text(conn().query_rows(count, {Json(1000)})), R"([{"n":1}])");
    EXPECT_EQ(connection_test_texts(conn().take_together()), (std::vector<std::string>{"[]", duplicate}));
}

TEST_F(ConnectionTest, CommitThenRunsItsStatementAfterTheCommitOnly) {
    ASSERT_EQ(connection_test_error(
                  conn().execute_batch("CREATE TABLE t (id int PRIMARY KEY, v text);"
                                       "CREATE TABLE p (id int PRIMARY KEY);"
                                       "CREATE TABLE c (pid int REFERENCES p DEFERRABLE INITIALLY DEFERRED)")),
              "OK");
    const std::string not_run = std::string(statement_not_run_text);
    // Committed, then the follow-up sees the committed row (the second time
    // the follow-up goes by its prepared name).
    for (int round = 0; round < 2; ++round) {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        ASSERT_EQ(connection_test_error(tx->execute_statement("UPDATE t SET v = 'in' WHERE id = 1")), "OK");
        if (round == 0) {
            ASSERT_EQ(connection_test_error(tx->execute_statement("INSERT INTO t VALUES (1, 'in')")), "OK");
        }
        Result<void> then = fail("unset");
        EXPECT_EQ(connection_test_error(tx->commit_then("UPDATE t SET v = 'after' WHERE v = 'in'", then)), "OK");
        EXPECT_EQ(connection_test_error(then), "OK");
        EXPECT_EQ(rows_text(conn().query_rows("SELECT v FROM t")), R"([{"v":"after"}])");
    }
    // A failing follow-up does not undo the commit.
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        ASSERT_EQ(connection_test_error(tx->execute_statement("INSERT INTO t VALUES (2, 'in')")), "OK");
        Result<void> then;
        EXPECT_EQ(connection_test_error(tx->commit_then("SELECT * FROM missing", then)), "OK");
        EXPECT_EQ(connection_test_error(then), "relation \"missing\" does not exist");
        EXPECT_EQ(rows_text(conn().query_rows("SELECT count(*)::int8 AS n FROM t")), R"([{"n":2}])");
    }
    // A failed COMMIT: the follow-up never runs.
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        ASSERT_EQ(connection_test_error(tx->execute_statement("INSERT INTO c VALUES (1)")), "OK");
        Result<void> then;
        EXPECT_EQ(connection_test_error(tx->commit_then("UPDATE t SET v = 'never'", then)),
                  "insert or update on table \"c\" violates foreign key constraint \"c_pid_fkey\"");
        EXPECT_EQ(connection_test_error(then), not_run);
        EXPECT_EQ(rows_text(conn().query_rows("SELECT count(*)::int8 AS n FROM t WHERE v = 'never'")), R"([{"n":0}])");
        EXPECT_TRUE(tx->is_finished());
    }
    // The connection works as before afterwards.
    EXPECT_EQ(rows_text(conn().query_rows("SELECT count(*)::int8 AS n FROM t WHERE id = $1", {Json(1)})),
              R"([{"n":1}])");
    EXPECT_EQ(connection_test_error(conn().transaction([](EmbeddedDbTransaction& tx) -> Result<void> {
                  return tx.execute_statement("INSERT INTO t VALUES (3, 'x')");
              })),
              "OK");
}

TEST_F(ConnectionTest, FinishedTransactionRefusesFurtherUse) {
    const char* finished = "the transaction is already finished";
    auto result = conn().transaction([&](EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(tx.execute_batch("CREATE TABLE kept (v int)"));
        BC_TRY(tx.commit());
        EXPECT_TRUE(tx.is_finished());
        EXPECT_EQ(rows_text(tx.query_rows("SELECT 1 AS v")), std::string("ERROR: ") + finished);
        EXPECT_EQ(connection_test_error(tx.execute_batch("SELECT 1")), finished);
        EXPECT_EQ(connection_test_error(tx.set_local("a.b", "c")), finished);
        EXPECT_EQ(connection_test_error(tx.commit()), finished);
        EXPECT_EQ(connection_test_error(tx.rollback()), finished);
        return {};
    });
    EXPECT_EQ(connection_test_error(result), "OK");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT to_regclass('kept') IS NOT NULL AS v")), R"([{"v":true}])");

    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(connection_test_error(tx->rollback()), "OK");
    EXPECT_EQ(connection_test_error(tx->rollback()), finished);
    EXPECT_EQ(rows_text(conn().query_rows("SELECT 1 AS v")), R"([{"v":1}])");
}

TEST_F(ConnectionTest, ClosedConnectionRefusesWork) {
    EmbeddedDbConnection moved = std::move(conn());
    EXPECT_TRUE(moved.is_ready());
    moved.close();
    EXPECT_FALSE(moved.is_ready());
    const char* closed = "the database connection is closed";
    EXPECT_EQ(rows_text(moved.query_rows("SELECT 1")), std::string("ERROR: ") + closed);
    EXPECT_EQ(connection_test_error(moved.execute_batch("SELECT 1")), closed);
    auto tx = moved.transaction([](EmbeddedDbTransaction&) -> Result<void> { return {}; });
    EXPECT_EQ(connection_test_error(tx), closed);
    EXPECT_EQ(connection_test_error(moved.listen("c", [](std::string_view, std::string_view) {})), closed);

    auto refused = EmbeddedDbConnection::connect(m_conninfo + " dbname=does_not_exist");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("database \"does_not_exist\" does not exist"), std::string::npos)
        << refused.error().to_string();
}

TEST_F(ConnectionTest, ListenersGetNotificationsAfterTheNextStatement) {
    std::vector<std::string> got;
    auto record = [&](std::string_view channel, std::string_view payload) {
        got.push_back(std::string(channel) + "|" + std::string(payload));
    };
    const std::string channel = "Canvas \"usage\"";
    ASSERT_EQ(connection_test_error(conn().listen(channel, record)), "OK");
    ASSERT_EQ(connection_test_error(conn().listen(channel, record)), "OK");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT pg_listening_channels() AS c")), R"([{"c":"Canvas \"usage\""}])");

    auto other = EmbeddedDbConnection::connect(m_conninfo);
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    ASSERT_EQ(connection_test_error(
                  other->execute_statement("SELECT pg_notify($1, $2)", {Json(channel), Json("ctx-1")})),
              "OK");
    ASSERT_EQ(connection_test_error(other->execute_statement("SELECT pg_notify('elsewhere', 'x')")), "OK");
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(connection_test_error(conn().execute_statement("SELECT 1")), "OK");
    EXPECT_EQ(got, (std::vector<std::string>{"Canvas \"usage\"|ctx-1", "Canvas \"usage\"|ctx-1"}));

    // The session's own notification arrives once its transaction commits.
    got.clear();
    auto result = conn().transaction([&](EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(tx.execute_statement("SELECT pg_notify($1, $2)", {Json(channel), Json("ctx-2")}));
        EXPECT_TRUE(got.empty());
        return {};
    });
    EXPECT_EQ(connection_test_error(result), "OK");
    EXPECT_EQ(got, (std::vector<std::string>{"Canvas \"usage\"|ctx-2", "Canvas \"usage\"|ctx-2"}));
}

TEST_F(ConnectionTest, SchemaChangesForgetRememberedParameterTypes) {
    const char* insert = "INSERT INTO t VALUES ($1)";
    ASSERT_EQ(connection_test_error(conn().execute_batch("CREATE TABLE t (x int)")), "OK");
    ASSERT_EQ(connection_test_error(conn().execute_statement(insert, {Json(5)})), "OK");
    ASSERT_EQ(connection_test_error(conn().execute_statement(insert, {Json(6)})), "OK");
    // A batch: the column is now jsonb, and an object must be rendered as JSON.
    ASSERT_EQ(connection_test_error(conn().execute_batch("DROP TABLE t; CREATE TABLE t (x jsonb)")), "OK");
    ASSERT_EQ(connection_test_error(conn().execute_statement(insert, {Json::parse(R"({"a":1})")})), "OK");
    // A single DDL statement: a string must now go as plain text, not as JSON.
    ASSERT_EQ(connection_test_error(conn().execute_statement("ALTER TABLE t ALTER COLUMN x TYPE text USING x::text")),
              "OK");
    ASSERT_EQ(connection_test_error(conn().execute_statement(insert, {Json("plain")})), "OK");
    EXPECT_EQ(rows_text(conn().query_rows("SELECT x FROM t ORDER BY x")), R"([{"x":"plain"},{"x":"{\"a\": 1}"}])");
}

// The statements this connection has prepared on the server.
std::int64_t connection_test_prepared(EmbeddedDbConnection& conn) {
    auto rows = conn.query_rows("SELECT count(*)::int8 AS n FROM pg_prepared_statements WHERE name LIKE 'bc_s%'");
    return rows && rows->size() == 1 ? (*rows)[0]["n"].get<std::int64_t>() : -1;
}

TEST_F(ConnectionTest, PreparedStatementsSurviveFailuresAndStayBounded) {
    ASSERT_EQ(connection_test_error(conn().execute_batch("CREATE TABLE t (id int PRIMARY KEY, v text)")), "OK");
    const char* select = "SELECT v FROM t WHERE id = $1";
    EXPECT_EQ(rows_text(conn().query_rows(select, {Json(1)})), "[]");

    // A failure inside a transaction: the same statements work after the rollback.
    auto failed = conn().transaction([&](EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(tx.execute_statement("INSERT INTO t VALUES ($1, $2)", {Json(1), Json("a")}));
        BC_TRY(tx.execute_statement("INSERT INTO t VALUES ($1, $2)", {Json(1), Json("dup")}));
        return {};
    });
    EXPECT_EQ(connection_test_error(failed), "duplicate key value violates unique constraint \"t_pkey\"");
    EXPECT_EQ(connection_test_error(conn().execute_statement("INSERT INTO t VALUES ($1, $2)", {Json(1), Json("b")})),
              "OK");
    EXPECT_EQ(rows_text(conn().query_rows(select, {Json(1)})), R"([{"v":"b"}])");

    // A statement that failed (its table was missing) is prepared afresh.
    const char* other = "SELECT w FROM u WHERE id = $1";
    EXPECT_EQ(rows_text(conn().query_rows(other, {Json(1)})), R"(ERROR: relation "u" does not exist)");
    ASSERT_EQ(connection_test_error(
                  conn().execute_batch("CREATE TABLE u (id int, w text); INSERT INTO u VALUES (1, 'w')")),
              "OK");
    EXPECT_EQ(rows_text(conn().query_rows(other, {Json(1)})), R"([{"w":"w"}])");

    // A result shape changed by a single DDL statement is read afresh.
    const char* star = "SELECT * FROM t WHERE id = $1";
    EXPECT_EQ(rows_text(conn().query_rows(star, {Json(1)})), R"([{"id":1,"v":"b"}])");
    ASSERT_EQ(connection_test_error(conn().execute_statement("ALTER TABLE t ADD COLUMN z int DEFAULT 7")), "OK");
    EXPECT_EQ(rows_text(conn().query_rows(star, {Json(1)})), R"([{"id":1,"v":"b","z":7}])");

    // A statement without parameters is prepared when it comes back.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rows_text(conn().query_rows("SELECT count(*)::int8 AS n FROM t")), R"([{"n":1}])");

    // Many distinct statements: the server never holds more than the cache.
    for (int i = 0; i < 300; ++i) {
        const std::string sql = "SELECT $1::int4 + " + std::to_string(i) + " AS v";
        ASSERT_EQ(rows_text(conn().query_rows(sql, {Json(1)})), "[{\"v\":" + std::to_string(i + 1) + "}]");
    }
    const std::int64_t held = connection_test_prepared(conn());
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 130);
    EXPECT_EQ(rows_text(conn().query_rows(select, {Json(1)})), R"([{"v":"b"}])");

    // A DEALLOCATE from the caller: the statements are prepared again, not failed.
    EXPECT_EQ(connection_test_error(conn().execute_statement("DEALLOCATE ALL")), "OK");
    EXPECT_EQ(rows_text(conn().query_rows(select, {Json(1)})), R"([{"v":"b"}])");
}

TEST(ConnectionOpen, OpensTheEngineWithItsExtensions) {
    std::string pattern = "/tmp/bc-connection-open-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path folder = pattern;
    ::chmod(folder.c_str(), 0711);
    {
        engine::EngineOptions options;
        options.data_root = folder / "data-root";
        options.module_dir = BC_TEST_VECTOR_MODULE_DIR;
        auto conn = EmbeddedDbConnection::open(std::move(options));
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        auto rows = conn->query_rows(
            "SELECT $1::vector::text AS v, word_similarity('привет', 'Привет, мир') AS s, "
            "current_setting('TimeZone') AS tz, current_setting('DateStyle') AS ds",
            {Json::parse("[0.0]")});
        ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
        EXPECT_EQ(json::dump(Json(*rows)), R"([{"ds":"ISO, MDY","s":1.0,"tz":"UTC","v":"[0]"}])");
        conn->close();
        EXPECT_FALSE(conn->is_ready());
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

TEST(ConnectionRfc3339, TimestampTextsMapToRfc3339) {
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-15 20:52:04.123456+00", "2026-12-15T20:52:04.123456Z"},
        {"2026-12-15 20:52:04+00", "2026-12-15T20:52:04Z"},
        {"2026-12-15 20:52:04+05:30", "2026-12-15T20:52:04+05:30"},
        {"2026-12-15 20:52:04-03", "2026-12-15T20:52:04-03:00"},
        {"1850-01-01 00:00:00+00:53:28", "1850-01-01 00:00:00+00:53:28"},
        {"0044-03-15 12:00:00+00 BC", "0044-03-15 12:00:00+00 BC"},
        {"infinity", "infinity"},
        {"-infinity", "-infinity"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pg_rfc3339(text), expected);
    }
}

TEST_F(ConnectionTest, StatementsRunOnceInOnePipelineAreAlwaysCleanedUp) {
    const std::string not_run = "ERROR: " + std::string(statement_not_run_text);
    const std::string_view cleanup[] = {"ROLLBACK", "SELECT pg_catalog.pg_advisory_unlock_all()"};
    struct Case {
        const char* name;
        std::vector<Statement> statements;
        std::vector<std::string> expected;
        std::string sqlstate;
        std::size_t position;
    };
    const std::vector<Case> cases = {
        {"all run, in order",
         {{"BEGIN READ ONLY", {}}, {"SELECT pg_advisory_lock(7)", {}}, {"SELECT 2 AS two", {}}},
         {"[]", R"([{"pg_advisory_lock":""}])", R"([{"two":2}])"},
         "",
         0},
        {"a failure skips the rest",
         {{"BEGIN", {}}, {"SELECT pg_advisory_lock(7)", {}}, {"SELECT 1/0 AS x", {}}, {"SELECT 2 AS two", {}}},
         {"[]", R"([{"pg_advisory_lock":""}])", "ERROR: division by zero", not_run},
         "22012",
         0},
        {"values rendered by the types the server gives",
         {{"BEGIN", {}},
          {"SELECT $1::int4[] AS a, $2::text AS b", {Json::array({1, 2}), Json("x")}},
          {"SELECT 3 AS c", {}}},
         {"[]", R"([{"a":[1,2],"b":"x"}])", R"([{"c":3}])"},
         "",
         0},
        {"a statement with values that does not parse",
         {{"BEGIN", {}}, {"SELECT pg_advisory_lock(7)", {}}, {"SELECT $1::int4 FROM", {Json(1)}}, {"SELECT 3", {}}},
         {"[]", R"([{"pg_advisory_lock":""}])", R"(ERROR: syntax error at end of input)", not_run},
         "42601",
         21},
        {"a value the server refuses",
         {{"BEGIN", {}}, {"SELECT $1::int4 AS a", {Json("seven")}}, {"SELECT 3", {}}},
         {"[]", "ERROR: invalid input syntax for type integer: \"seven\"", not_run},
         "22P02",
         0},
        {"two statements with values are refused before sending",
         {{"SELECT $1::int4 AS a", {Json(1)}}, {"SELECT $1::int4 AS b", {Json(2)}}},
         {not_run, "ERROR: only one statement of a pipeline may take parameters"},
         "",
         0},
        {"a NUL is refused before sending",
         {{"BEGIN", {}}, {std::string_view("SELECT 1\0", 9), {}}},
         {not_run, "ERROR: the SQL text contains a NUL character"},
         "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbServerError error;
        auto sent = conn().query_once_pipelined(c.statements, cleanup, error);
        std::vector<std::string> outcomes;
        for (const auto& outcome : sent.statements) outcomes.push_back(rows_text(outcome));
        EXPECT_EQ(outcomes, c.expected);
        EXPECT_EQ(error.sqlstate, c.sqlstate);
        EXPECT_EQ(error.position, c.position);
        for (const auto& outcome : sent.statements) {
            if (!outcome && outcome.error().message() != statement_not_run_text) {
                EXPECT_EQ(outcome.error().code(), c.sqlstate) << outcome.error().to_string();
            }
        }
        ASSERT_EQ(sent.cleanup.size(), 2u);
        for (const auto& ended : sent.cleanup) EXPECT_EQ(connection_test_error(ended), "OK");
        // Behind the failure the cleanup ran: no transaction, no lock is left.
        EXPECT_EQ(::PQtransactionStatus(conn().native_handle()), PQTRANS_IDLE);
        EXPECT_EQ(rows_text(conn().query_rows("SELECT count(*)::int8 AS n FROM pg_locks WHERE locktype = 'advisory' "
                                              "AND pid = pg_backend_pid()")),
                  R"([{"n":0}])");
    }
    // Refused inside a transaction of the connection, with nothing sent.
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    DbServerError error;
    const Statement one[] = {{"SELECT 1", {}}};
    auto refused = conn().query_once_pipelined(one, cleanup, error);
    EXPECT_EQ(rows_text(refused.statements[0]), "ERROR: the database connection is in use by an open transaction");
    for (const auto& ended : refused.cleanup) EXPECT_EQ(connection_test_error(ended), "OK");
}

}  // namespace
}  // namespace bc::plugins::db::connection
