#pragma once

// For tests: a schema server and a small canvas of known rows, committed and
// with clean synchronisation bookkeeping, so a test sees exactly what its
// mutation wrote.
//
// Owners: A and B are anonymous (B archived), U1 and U2 belong to users,
// DEL is a deleted anonymous context. The current owner starts anonymous.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/mutations/execute_mutation.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::mutations::testing {

inline connection::testing::TestServer* canvas_test_server =
    migrations::testing::add_schema_test_server("mutations-canvas");

inline constexpr const char* user_1 = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* user_2 = "aaaaaaaa-0000-4000-8000-000000000002";

inline constexpr const char* profile_1 = "bbbbbbbb-0000-4000-8000-000000000001";
inline constexpr const char* profile_2 = "bbbbbbbb-0000-4000-8000-000000000002";

inline constexpr const char* ctx_a = "c0000000-0000-4000-8000-00000000000a";
inline constexpr const char* ctx_b = "c0000000-0000-4000-8000-00000000000b";
inline constexpr const char* ctx_u1 = "c0000000-0000-4000-8000-000000000001";
inline constexpr const char* ctx_u2 = "c0000000-0000-4000-8000-000000000002";
inline constexpr const char* ctx_del = "c0000000-0000-4000-8000-00000000000d";

inline constexpr const char* group_g = "90000000-0000-4000-8000-000000000001";

inline constexpr const char* note_1 = "40000000-0000-4000-8000-000000000001";       // A, group G
inline constexpr const char* note_2 = "40000000-0000-4000-8000-000000000002";       // A, group G
inline constexpr const char* note_del = "40000000-0000-4000-8000-00000000000d";     // A, deleted
inline constexpr const char* note_u2 = "40000000-0000-4000-8000-000000000022";      // U2
inline constexpr const char* note_in_del = "40000000-0000-4000-8000-0000000000dd";  // DEL
inline constexpr const char* note_new = "40000000-0000-4000-8000-0000000000ff";     // not in the table

inline constexpr const char* app_1 = "50000000-0000-4000-8000-000000000001";       // A
inline constexpr const char* app_2 = "50000000-0000-4000-8000-000000000002";       // A
inline constexpr const char* app_b = "50000000-0000-4000-8000-00000000000b";       // B
inline constexpr const char* app_del = "50000000-0000-4000-8000-00000000000d";     // A, deleted
inline constexpr const char* app_u1 = "50000000-0000-4000-8000-000000000011";      // U1
inline constexpr const char* app_u2 = "50000000-0000-4000-8000-000000000022";      // U2
inline constexpr const char* app_in_del = "50000000-0000-4000-8000-0000000000dd";  // DEL

inline constexpr const char* file_1 = "60000000-0000-4000-8000-000000000001";   // A
inline constexpr const char* file_u2 = "60000000-0000-4000-8000-000000000022";  // U2
inline constexpr const char* split_1 = "70000000-0000-4000-8000-000000000001";  // A: app 1 | app 2

// `text` with each name of `names` (such as "{A}") replaced by its id,
// everywhere it stands.
inline std::string replace_all(std::string text, std::string_view name, std::string_view id) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + id.size())) {
        text.replace(at, name.size(), id);
    }
    return text;
}

template <std::size_t N>
inline std::string replace_names(std::string text, const std::pair<const char*, const char*> (&names)[N]) {
    for (const auto& [name, id] : names) text = replace_all(std::move(text), name, id);
    return text;
}

// An id as a client might send it: the database reads it, and writes it back
// in lower case.
inline std::string upper_case(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

inline std::string canvas_seed_sql() {
    return fmt::format(
        R"(INSERT INTO cef_profile (id, name, user_id, is_default) VALUES
             ('{pf1}', 'One', '{user1}', true), ('{pf2}', 'Two', '{user2}', true);
           INSERT INTO context (id, title, color, user_id, archived, deleted, cef_profile_id)
           SELECT v.id::uuid, v.title, v.color, v.user_id::uuid, v.archived, v.deleted,
                  coalesce(v.profile::uuid, (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default))
           FROM (VALUES
             ('{a}', 'A', '#111111', NULL, false, false, NULL),
             ('{b}', 'B', '#222222', NULL, true, false, NULL),
             ('{u1}', 'U1', '#333333', '{user1}', false, false, '{pf1}'),
             ('{u2}', 'U2', '#444444', '{user2}', false, false, '{pf2}'),
             ('{del}', 'DEL', '#555555', NULL, false, true, NULL)
           ) AS v (id, title, color, user_id, archived, deleted, profile);
           INSERT INTO canvas_group (id, context_id, color) VALUES ('{g}', '{a}', '#abcdef');
           INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content, group_id,
                                    deleted, created_at, updated_at) VALUES
             ('{n1}', '{a}', 1, 2, 1, '#010203', 'one', '{g}', false, '2000-01-01Z', '2001-01-01Z'),
             ('{n2}', '{a}', 3, 4, 1, '#010203', 'two', '{g}', false, '2000-01-01Z', '2001-01-01Z'),
             ('{ndel}', '{a}', 5, 6, 2, '#010203', 'gone', NULL, true, '2000-01-01Z', '2001-01-01Z'),
             ('{nu2}', '{u2}', 7, 8, 1, '#010203', 'theirs', NULL, false, '2000-01-01Z', '2001-01-01Z'),
             ('{nindel}', '{del}', 9, 10, 1, '#010203', 'old', NULL, false, '2000-01-01Z', '2001-01-01Z');
           INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, deleted,
                                   last_activated_at, updated_at) VALUES
             ('{p1}', '{a}', 'P1', 'https://a.test', 10, 20, false, '2001-01-01Z', '2001-01-01Z'),
             ('{p2}', '{a}', 'P2', 'https://b.test', 30, 40, false, '2001-01-01Z', '2001-01-01Z'),
             ('{pb}', '{b}', 'PB', 'https://c.test', 0, 0, false, '2001-01-01Z', '2001-01-01Z'),
             ('{pdel}', '{a}', 'PD', 'https://d.test', 0, 0, true, '2001-01-01Z', '2001-01-01Z'),
             ('{pu1}', '{u1}', 'PU1', 'https://e.test', 0, 0, false, '2001-01-01Z', '2001-01-01Z'),
             ('{pu2}', '{u2}', 'PU2', 'https://f.test', 0, 0, false, '2001-01-01Z', '2001-01-01Z'),
             ('{pindel}', '{del}', 'PX', 'https://g.test', 0, 0, false, '2001-01-01Z', '2001-01-01Z');
           INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x,
                                    position_y) VALUES
             ('{f1}', '{a}', 'context', 'a.txt', 'a.txt', false, 0, 0),
             ('{fu2}', '{u2}', 'os', '/b.txt', 'b.txt', false, 0, 0);
           INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) VALUES
             ('{s1}', '{a}', 0, 0, '{p1}', '{p2}');
           UPDATE canvas_note SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
           UPDATE canvas_app SET "new" = false, modified_columns = '{{}}', sent_to_server = true;)",
        fmt::arg("a", ctx_a), fmt::arg("b", ctx_b), fmt::arg("u1", ctx_u1), fmt::arg("u2", ctx_u2),
        fmt::arg("del", ctx_del), fmt::arg("user1", user_1), fmt::arg("user2", user_2), fmt::arg("pf1", profile_1),
        fmt::arg("pf2", profile_2), fmt::arg("g", group_g), fmt::arg("n1", note_1), fmt::arg("n2", note_2),
        fmt::arg("ndel", note_del), fmt::arg("nu2", note_u2), fmt::arg("nindel", note_in_del), fmt::arg("p1", app_1),
        fmt::arg("p2", app_2), fmt::arg("pb", app_b), fmt::arg("pdel", app_del), fmt::arg("pu1", app_u1),
        fmt::arg("pu2", app_u2), fmt::arg("pindel", app_in_del), fmt::arg("f1", file_1), fmt::arg("fu2", file_u2),
        fmt::arg("s1", split_1));
}

// A fresh database with the seed committed, and ways to run mutations the
// way the worker does: read from the front end's JSON, one transaction each.
class CanvasFixture : public migrations::testing::SchemaFixture {
protected:
    void SetUp() override {
        open(canvas_test_server);
        exec(canvas_seed_sql());
    }

    // Reads the envelope text as the front end sends it and runs it in one
    // transaction: committed on success, rolled back on failure. "OK", or the
    // failure's text (a reading failure included).
    std::string run(std::string_view envelope) {
        auto parsed = json::parse(envelope);
        if (!parsed) return "PARSE: " + parsed.error().to_string();
        auto read = json::read<types::mutation::ExecuteMutationInput>(*parsed);
        if (!read) return "READ: " + read.error().to_string();
        const types::mutation::DbMutationInput mutation(std::move(*read));
        auto result =
            conn().transaction([&](connection::EmbeddedDbTransaction& tx) { return execute_mutation(tx, mutation); });
        return result ? "OK" : result.error().to_string();
    }

    // Every note and app with the columns the handlers write or keep.
    std::string canvas_state() {
        return rows(
                   "SELECT id, context_id AS c, position_x AS x, position_y AS y, scale AS s, color, content, "
                   "group_id AS g, deleted AS d, updated_at AS u, modified_columns AS m FROM canvas_note ORDER BY id") +
               rows(
                   "SELECT id, position_x AS x, position_y AS y, scale AS s, deleted AS d, updated_at AS u, "
                   "last_activated_at AS l FROM canvas_app ORDER BY id");
    }

    std::optional<connection::EmbeddedDbConnection> m_conn;
};

}  // namespace bc::plugins::db::mutations::testing
