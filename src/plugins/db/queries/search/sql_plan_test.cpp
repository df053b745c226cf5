#include "plugins/db/queries/search/sql.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/db/queries/search/ranking.hpp"
#include "plugins/db/queries/search/testing_workspace.hpp"
#include "plugins/db/queries/search_text/text.hpp"

namespace bc::plugins::db::queries::search {
namespace {

using namespace testing;

// Enough rows that a scan of a table costs more than its trigram index: 2,000
// contexts with 3,000 apps, 500 splits, 3,000 notes and 1,500 chats.
constexpr const char* sql_plan_bulk_seed = R"(
INSERT INTO context (id, title, color, last_visit_at, cef_profile_id)
SELECT ('c0000000-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid,
       (ARRAY['Design','Marketing','Travel','Home','Research','Hiring'])[1 + c % 6] || ' ' ||
       (ARRAY['sprint','review','roadmap','notes','launch'])[1 + (c / 6) % 5] || ' ' || c,
       '#336699', now() - c * interval '1 hour', (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default)
FROM generate_series(0, 1999) AS c;
INSERT INTO canvas_app (id, context_id, name, url, icon, position_x, position_y)
SELECT ('e0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad((n / 10)::text, 12, '0'))::uuid,
       (ARRAY['GitHub','Figma','Jira','Notion','Slack','Miro','Trello','Zoom','Sentry','Grafana'])[1 + n % 10] || ' ' ||
       (ARRAY['dashboard','review','roadmap','design review','design system','board','inbox'])[1 + (n / 10) % 7],
       'https://' || (ARRAY['github.com','figma.com','atlassian.net','notion.so','slack.com','miro.com',
                            'trello.com','zoom.us','sentry.io','grafana.net'])[1 + (n / 3) % 10] || '/' || n,
       NULL, 0, 0
FROM generate_series(0, 2999) AS n;
INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id)
SELECT ('f0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad((n * 6 / 10)::text, 12, '0'))::uuid, 0, 0,
       ('e0000000-0000-4000-8000-' || lpad((n * 6)::text, 12, '0'))::uuid,
       ('e0000000-0000-4000-8000-' || lpad((n * 6 + 1)::text, 12, '0'))::uuid
FROM generate_series(0, 499) AS n;
INSERT INTO canvas_note (id, context_id, position_x, position_y, content)
SELECT ('a0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad((n / 10)::text, 12, '0'))::uuid, 0, 0,
       (ARRAY['Review','Prepare','Share','Finish','Plan','Check'])[1 + n % 6] || ' the ' ||
       (ARRAY['design','budget','hiring plan','release notes','roadmap','contract','mockups'])[1 + (n / 6) % 7] ||
       ' before Friday. Notes #' || n
FROM generate_series(0, 2999) AS n;
INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title)
SELECT ('b0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad((n / 5)::text, 12, '0'))::uuid,
       ('d0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, 'External', 'auth', n::text,
       (ARRAY['Design team','Family','Project Alpha','Design review squad','Book club','Engineering'])[1 + n % 6] || ' ' || n
FROM generate_series(0, 1499) AS n;
)";

// Contexts and chats by the ten thousand: over a smaller table the planner
// rates a plain scan that stops at the cut below the trigram index.
constexpr const char* sql_plan_more_rows = R"(
INSERT INTO context (id, title, color, last_visit_at, cef_profile_id)
SELECT ('c1000000-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid, 'Archive ' || c, '#336699',
       now() - c * interval '1 minute', (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default)
FROM generate_series(0, 9999) AS c;
INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title)
SELECT ('b1000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c1000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('d1000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, 'External', 'auth', 'more-' || n,
       'Group chat ' || n
FROM generate_series(0, 9999) AS n;
)";

// Hands every context to one signed-in owner, as after sign-in and adoption.
constexpr const char* sql_plan_sign_in = R"(
INSERT INTO cef_profile (id, name, user_id, is_default)
  VALUES ('bbbbbbbb-0000-4000-8000-000000000001', 'Owner', 'aaaaaaaa-0000-4000-8000-000000000001', true);
UPDATE context SET user_id = 'aaaaaaaa-0000-4000-8000-000000000001',
                   cef_profile_id = 'bbbbbbbb-0000-4000-8000-000000000001';
UPDATE app_state SET last_authenticated_user_id = 'aaaaaaaa-0000-4000-8000-000000000001' WHERE id = 1;
)";

// The candidates in their plain form, every kind, no context filter: one
// join of the tokens, the field's table and the owner's contexts per field.
// $1 the archived flag, $2 the tokens.
constexpr const char* sql_plan_reference = R"(
WITH query_token AS (SELECT token, token_order FROM unnest($2::text[]) WITH ORDINALITY AS t(token, token_order)),
owned AS (SELECT * FROM context WHERE context.deleted = false AND ($1::boolean OR context.archived = false)
          AND context.user_id IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE id = 1)),
app AS (SELECT canvas_app.*, canvas_app_search_name(file_source, file_path, name) AS s_name,
               canvas_app_search_url(url) AS s_url FROM canvas_app WHERE deleted = false),
field AS (
  SELECT 'context' AS kind, c.id::text AS id, c.id AS cid, 'title' AS field, 1 AS field_order, c.title AS text,
         jsonb_build_object('title', c.title, 'lastVisitAt', EXTRACT(EPOCH FROM c.last_visit_at)::double precision) AS payload
  FROM owned c
  UNION ALL
  SELECT 'canvasApp', a.id::text, a.context_id, f.field, f.field_order, f.text,
         jsonb_build_object('name', a.s_name, 'url', a.s_url, 'icon', a.icon)
  FROM app a CROSS JOIN LATERAL (VALUES ('name', 1, a.s_name), ('url', 2, a.s_url)) AS f(field, field_order, text)
  UNION ALL
  SELECT 'canvasSplit', s.id::text, s.context_id, f.field, f.field_order, f.text,
         jsonb_build_object('leftAppId', l.id::text, 'leftName', l.s_name, 'leftUrl', l.s_url,
                            'rightAppId', r.id::text, 'rightName', r.s_name, 'rightUrl', r.s_url)
  FROM canvas_split s JOIN app l ON l.id = s.left_app_id AND l.context_id = s.context_id
  JOIN app r ON r.id = s.right_app_id AND r.context_id = s.context_id
  CROSS JOIN LATERAL (VALUES ('leftName', 1, l.s_name), ('rightName', 2, r.s_name), ('leftUrl', 3, l.s_url),
                             ('rightUrl', 4, r.s_url)) AS f(field, field_order, text)
  WHERE s.deleted = false
  UNION ALL
  SELECT 'canvasNote', n.id::text, n.context_id, 'content', 1, n.content, jsonb_build_object('content', n.content)
  FROM canvas_note n WHERE n.deleted = false
  UNION ALL
  SELECT 'messengerChat', m.chat_ref::text, m.context_id, 'title', 1, m.title,
         jsonb_build_object('addedChatId', m.id::text, 'title', m.title, 'messenger', m.messenger::text)
  FROM messenger_added_chat m WHERE m.deleted = false),
scored AS (
  SELECT f.kind, f.id, c.id::text AS context_id, c.title AS context_title, c.color AS context_color, f.payload,
         f.field, f.field_order, t.token_order,
         CASE WHEN f.text ILIKE '%' || t.token || '%' THEN 1.0::real ELSE word_similarity(t.token, f.text) END AS score
  FROM field f JOIN owned c ON c.id = f.cid JOIN query_token t
    ON t.token <% f.text OR f.text ILIKE '%' || t.token || '%'),
best AS (
  SELECT DISTINCT ON (kind, id, context_id, token_order) * FROM scored
  ORDER BY kind, id, context_id, token_order, score DESC, field_order)
SELECT kind AS candidate_kind, id, context_id, context_title, context_color, payload,
       AVG(score)::double precision AS score, jsonb_agg(field ORDER BY token_order) AS matched_fields
FROM best GROUP BY kind, id, context_id, context_title, context_color, payload
HAVING COUNT(*) = (SELECT COUNT(*) FROM query_token)
)";

// Some of everything the search must leave out or keep apart, on the bulk
// workspace: deleted apps (among them split members), notes and chats,
// archived, deleted and foreign contexts, and a chat added to two contexts.
constexpr const char* sql_plan_bulk_edges = R"(
UPDATE canvas_app SET deleted = true WHERE right(id::text, 4)::int % 37 = 0;
UPDATE canvas_note SET deleted = true WHERE right(id::text, 4)::int % 29 = 0;
UPDATE messenger_added_chat SET deleted = true WHERE right(id::text, 4)::int % 31 = 0;
UPDATE context SET archived = true WHERE right(id::text, 4)::int % 11 = 0;
UPDATE context SET deleted = true WHERE right(id::text, 4)::int % 13 = 0;
UPDATE context SET user_id = 'aaaaaaaa-0000-4000-8000-0000000000ff',
                   cef_profile_id = 'bbbbbbbb-0000-4000-8000-0000000000ff'
  WHERE right(id::text, 4)::int % 17 = 0 AND id::text LIKE 'c0000000-%';
INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title)
  SELECT 'b0000000-0000-4000-8000-100000000001', 'c0000000-0000-4000-8000-000000000003', chat_ref, messenger,
         auth_id, chat_id, title
  FROM messenger_added_chat WHERE id = 'b0000000-0000-4000-8000-000000000003';
)";

// What a plan reads: the indexes it scans and the tables it scans whole.
struct SqlPlanScans {
    std::set<std::string> indexes;
    std::set<std::string> full_scans;
};

void sql_plan_collect(const Json& node, SqlPlanScans& out) {
    if (node.is_array()) {
        for (const auto& child : node) sql_plan_collect(child, out);
        return;
    }
    if (!node.is_object()) return;
    if (auto index = node.find("Index Name"); index != node.end() && index->is_string()) {
        out.indexes.insert(index->get<std::string>());
    }
    if (node.value("Node Type", "") == "Seq Scan") out.full_scans.insert(node.value("Relation Name", ""));
    if (auto plan = node.find("Plan"); plan != node.end()) sql_plan_collect(*plan, out);
    if (auto plans = node.find("Plans"); plans != node.end()) sql_plan_collect(*plans, out);
}

class SearchCandidatePlanTest : public WorkspaceFixture {
protected:
    // The batch, then what autovacuum would do: new rows merged into the
    // trigram indexes and fresh statistics.
    void settle(const char* sql) {
        exec(sql);
        exec("VACUUM ANALYZE");
    }

    SqlPlanScans scans(const sql::CandidateQuery& query) {
        SqlPlanScans out;
        auto rows = conn().query_rows("EXPLAIN (FORMAT JSON) " + query.sql, query.params);
        EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
        if (!rows || rows->size() != 1) return out;
        Json plan = (*rows)[0]["QUERY PLAN"];
        if (plan.is_string()) plan = Json::parse(plan.get<std::string>());
        sql_plan_collect(plan, out);
        return out;
    }

    static SearchConfig every_kind() {
        SearchConfig config;
        config.kinds = {DbSearchKind::Context, DbSearchKind::CanvasApp, DbSearchKind::CanvasSplit,
                        DbSearchKind::CanvasNote, DbSearchKind::MessengerChat};
        return config;
    }
};

// The planner cannot tell how many contexts the owner keeps; whatever it
// guesses, a rare word in each searched expression is found through its
// trigram index, for
// a custom plan (values known) and for the generic plan a cached statement
// may switch to.
TEST_F(SearchCandidatePlanTest, FindsEveryKindThroughItsTrigramIndexForEitherOwner) {
    settle(sql_plan_bulk_seed);
    settle(sql_plan_more_rows);
    // A rare word (a common one is read by a plain scan that stops at the cut).
    const auto tokens = text::query_tokens("1234");
    SearchConfig in_two = every_kind();
    in_two.context_ids =
        std::vector<std::string>{"c0000000-0000-4000-8000-000000000001", "c0000000-0000-4000-8000-000000000002"};
    const std::set<std::string> trigram_indexes = {"context_title_trgm_idx", "canvas_app_name_trgm_idx",
                                                   "canvas_app_url_trgm_idx", "canvas_note_content_trgm_idx",
                                                   "messenger_added_chat_title_trgm_idx"};
    for (const bool signed_in : {false, true}) {
        if (signed_in) settle(sql_plan_sign_in);
        for (const char* mode : {"auto", "force_generic_plan"}) {
            exec(fmt::format("SET plan_cache_mode = {}", mode));
            for (const auto& [name, config] : {std::pair{"every context", every_kind()}, std::pair{"two", in_two}}) {
                SCOPED_TRACE(
                    fmt::format("{} owner, plan cache mode {}, {}", signed_in ? "signed-in" : "anonymous", mode, name));
                const SqlPlanScans got = scans(sql::candidate_query(config, tokens));
                for (const auto& index : trigram_indexes) EXPECT_TRUE(got.indexes.contains(index)) << index;
                for (const char* table : {"canvas_app", "canvas_note", "messenger_added_chat"}) {
                    EXPECT_FALSE(got.full_scans.contains(table)) << table;
                }
            }
        }
    }
}

// Which contexts the owner sees decides the candidates, not how the
// planner reads them: the bulk workspace gives the same candidates of every
// kind to its anonymous owner and, once handed over, to the signed-in one,
// and none to another user.
TEST_F(SearchCandidatePlanTest, CandidatesFollowTheOwnerOnTheBulkWorkspace) {
    settle(sql_plan_bulk_seed);
    const auto tokens = text::query_tokens("design review");
    auto candidates = [&] {
        std::map<DbSearchKind, std::set<std::string>> out;
        auto loaded = candidate::load_candidates(conn(), every_kind(), tokens);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
        if (!loaded) return out;
        for (const auto& ranked : *loaded) {
            std::string fields;
            for (const auto field : ranked.match.matched_fields) fields += json::write(field).get<std::string>() + ",";
            out[kind_of(ranked.candidate.data)].insert(fmt::format(
                "{} in {} {} {}", ranked.candidate.id, ranked.candidate.context.id, ranked.match.score, fields));
        }
        return out;
    };
    const auto anonymous = candidates();
    for (const auto kind : every_kind().kinds) {
        auto found = anonymous.find(kind);
        EXPECT_TRUE(found != anonymous.end() && !found->second.empty()) << json::write(kind).get<std::string>();
    }
    settle(sql_plan_sign_in);
    EXPECT_EQ(candidates(), anonymous);
    set_owner(user_foreign);
    EXPECT_TRUE(candidates().empty());
}

// The shaped statement returns the rows of the plain form, for several
// queries, with and without archived contexts, for either owner: all of a
// kind's rows while they fit its candidate cut, else exactly the cut's
// number of them, each one a row of the plain form.
TEST_F(SearchCandidatePlanTest, ReturnsTheRowsOfThePlainFormUpToTheCut) {
    settle(sql_plan_bulk_seed);
    settle(sql_plan_bulk_edges);
    using KindRows = std::map<std::string, std::set<std::string>>;
    auto rows_by_kind = [](Result<connection::Rows> rows) {
        KindRows out;
        EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
        if (!rows) return out;
        for (const auto& row : *rows) out[row.value("candidate_kind", "")].insert(json::dump(row));
        return out;
    };
    const SearchConfig config_defaults;
    for (const bool signed_in : {false, true}) {
        if (signed_in) settle(sql_plan_sign_in);
        for (const char* query : {"design review", "figma board", "grafana", "notes friday", "o'neil", "zebra"}) {
            for (const bool archived : {false, true}) {
                SCOPED_TRACE(fmt::format("{} owner, \"{}\", archived {}", signed_in ? "signed-in" : "anonymous", query,
                                         archived));
                SearchConfig config = every_kind();
                config.include_archived = archived;
                const auto tokens = text::query_tokens(query);
                const auto built = sql::candidate_query(config, tokens);
                const Json& token_array = built.params[built.params.size() - tokens.size() - 1];
                ASSERT_TRUE(token_array.is_array());
                const KindRows got = rows_by_kind(conn().query_rows(built.sql, built.params));
                const KindRows want =
                    rows_by_kind(conn().query_rows(sql_plan_reference, {Json(archived), token_array}));
                std::size_t cut_kinds = 0;
                for (const auto& [kind, rows] : want) {
                    SCOPED_TRACE(kind);
                    const std::size_t cut = sql::candidates_per_kind(kind == "context" ? config_defaults.context_limit
                                                                                       : config_defaults.entity_limit);
                    const auto found = got.find(kind);
                    const std::set<std::string> empty;
                    const auto& mine = found == got.end() ? empty : found->second;
                    if (rows.size() <= cut) {
                        EXPECT_EQ(mine, rows);
                        continue;
                    }
                    ++cut_kinds;
                    EXPECT_EQ(mine.size(), cut);
                    for (const auto& row : mine) EXPECT_TRUE(rows.contains(row)) << row;
                }
                for (const auto& [kind, rows] : got) EXPECT_TRUE(want.contains(kind)) << kind;
                if (std::string_view(query) == "design review" || std::string_view(query) == "notes friday") {
                    EXPECT_GT(cut_kinds, 0u) << "a common query meets the cut";
                }
            }
        }
    }
}

// Rows the scans of each table hand on.
void sql_plan_rows_read(const Json& node, std::map<std::string, double>& out) {
    if (node.is_array()) {
        for (const auto& child : node) sql_plan_rows_read(child, out);
        return;
    }
    if (!node.is_object()) return;
    // Lookups run once per row of another table (a split's members, by
    // key): only the scans of a table's own candidates are counted.
    const bool lookup = node.value("Actual Loops", 0.0) > 1;
    if (auto relation = node.find("Relation Name"); relation != node.end() && relation->is_string() && !lookup) {
        out[relation->get<std::string>()] += node.value("Actual Rows", 0.0);
    }
    if (auto plan = node.find("Plan"); plan != node.end()) sql_plan_rows_read(*plan, out);
    if (auto plans = node.find("Plans"); plans != node.end()) sql_plan_rows_read(*plans, out);
}

// The cut comes before the scoring: a word in every note, or in hundreds of
// apps, reads no more rows of their tables than the cut (and the few of
// hidden contexts dropped on the way), and a lone letter, which has no
// trigram of its own, is looked up by word start through the index rather
// than by scanning the table.
TEST_F(SearchCandidatePlanTest, ReadsNoMoreRowsThanTheCutBeforeRanking) {
    settle(sql_plan_bulk_seed);
    settle(sql_plan_bulk_edges);
    const std::size_t cut = sql::candidates_per_kind(SearchConfig{}.entity_limit);
    for (const char* mode : {"auto", "force_generic_plan"}) {
        exec(fmt::format("SET plan_cache_mode = {}", mode));
        for (const char* query : {"notes friday", "design review", "e", "before the"}) {
            SCOPED_TRACE(fmt::format("\"{}\", plan cache mode {}", query, mode));
            const auto built = sql::candidate_query(every_kind(), text::query_tokens(query));
            auto rows = conn().query_rows("EXPLAIN (ANALYZE, FORMAT JSON) " + built.sql, built.params);
            ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
            Json plan = (*rows)[0]["QUERY PLAN"];
            if (plan.is_string()) plan = Json::parse(plan.get<std::string>());
            std::map<std::string, double> read;
            sql_plan_rows_read(plan, read);
            for (const char* table : {"canvas_note", "canvas_app"}) {
                EXPECT_LE(read[table], 2.0 * static_cast<double>(cut)) << table;
            }
        }
    }
    const SqlPlanScans lone = scans(sql::candidate_query(every_kind(), text::query_tokens("q")));
    EXPECT_TRUE(lone.indexes.contains("canvas_note_content_trgm_idx"));
    EXPECT_FALSE(lone.full_scans.contains("canvas_note"));
}

}  // namespace
}  // namespace bc::plugins::db::queries::search
