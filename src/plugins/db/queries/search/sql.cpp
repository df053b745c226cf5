#include "plugins/db/queries/search/sql.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace bc::plugins::db::queries::search::sql {

namespace {

using types::search::DbSearchKind;

[[noreturn]] void sql_unreachable(std::string_view what) {
    std::fprintf(stderr, "internal error: entered unreachable code: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

// The expression stands verbatim as indexed and next to "deleted = false",
// so the partial trigram indexes apply.
std::string sql_match_condition(std::string_view expression) {
    return fmt::format("(query_token.token <% {0} OR {0} ILIKE '%' || query_token.token || '%')", expression);
}

std::string sql_field_score(std::string_view expression) {
    return fmt::format(
        "CASE WHEN {0} ILIKE '%' || query_token.token || '%' THEN 1.0::real ELSE word_similarity(query_token.token, "
        "{0}) END",
        expression);
}

// One match CTE: every (row, token) of `table` whose `expression` matches the
// token, with the columns the SELECTs read and the field score. Only the
// match and "deleted = false" decide here, as the partial indexes define
// them, so per token the rows come from a trigram index scan.
std::string sql_match_cte(std::string_view name, std::string_view table, std::string_view columns,
                          std::string_view expression) {
    return fmt::format(
        "{0} AS MATERIALIZED ( SELECT {2}, query_token.token_order, {3} AS score FROM query_token INNER JOIN {1} ON "
        "{4} AND {1}.deleted = false )",
        name, table, columns, sql_field_score(expression), sql_match_condition(expression));
}

constexpr std::string_view sql_context_matches = "context_title_match";
constexpr std::string_view sql_app_name_matches = "canvas_app_name_match";
constexpr std::string_view sql_app_url_matches = "canvas_app_url_match";
constexpr std::string_view sql_note_matches = "canvas_note_match";
constexpr std::string_view sql_chat_matches = "messenger_added_chat_match";
constexpr std::string_view sql_app_columns =
    "canvas_app.id, canvas_app.context_id, canvas_app.file_source, canvas_app.file_path, canvas_app.name, "
    "canvas_app.url, canvas_app.icon";

std::string sql_context_select() {
    return fmt::format(
        "SELECT 'context'::text AS candidate_kind, context.id::text AS id, context.id::text AS context_id, "
        "context.title AS context_title, context.color AS context_color, jsonb_build_object( 'title', "
        "context.title, 'lastVisitAt', EXTRACT(EPOCH FROM context.last_visit_at)::double precision ) AS payload, "
        "'title'::text AS field_kind, 1::integer AS field_order, {0}.token_order, {0}.score FROM {0} INNER JOIN "
        "visible_context AS context ON context.id = {0}.id",
        sql_context_matches);
}

std::string sql_note_select() {
    return fmt::format(
        "SELECT 'canvasNote'::text AS candidate_kind, canvas_note.id::text AS id, context.id::text AS context_id, "
        "context.title AS context_title, context.color AS context_color, jsonb_build_object('content', "
        "canvas_note.content) AS payload, 'content'::text AS field_kind, 1::integer AS field_order, "
        "canvas_note.token_order, canvas_note.score FROM {} AS canvas_note INNER JOIN visible_context AS context ON "
        "context.id = canvas_note.context_id",
        sql_note_matches);
}

std::string sql_chat_select() {
    return fmt::format(
        "SELECT 'messengerChat'::text AS candidate_kind, messenger_added_chat.chat_ref::text AS id, "
        "context.id::text AS context_id, context.title AS context_title, context.color AS context_color, "
        "jsonb_build_object( 'addedChatId', messenger_added_chat.id::text, 'title', messenger_added_chat.title, "
        "'messenger', messenger_added_chat.messenger::text ) AS payload, 'title'::text AS field_kind, 1::integer AS "
        "field_order, messenger_added_chat.token_order, messenger_added_chat.score FROM {} AS messenger_added_chat "
        "INNER JOIN visible_context AS context ON context.id = messenger_added_chat.context_id",
        sql_chat_matches);
}

bool sql_wants(const SearchConfig& config, DbSearchKind kind) {
    return std::find(config.kinds.begin(), config.kinds.end(), kind) != config.kinds.end();
}

}  // namespace

std::string search_name(std::string_view alias) {
    return fmt::format("canvas_app_search_name({0}.file_source, {0}.file_path, {0}.name)", alias);
}

std::string search_url(std::string_view alias) { return fmt::format("canvas_app_search_url({}.url)", alias); }

std::string canvas_app_field(std::string_view field_kind, std::uint8_t field_order, std::string_view matches) {
    return fmt::format(
        "SELECT 'canvasApp'::text AS candidate_kind, canvas_app.id::text AS id, context.id::text AS context_id, "
        "context.title AS context_title, context.color AS context_color, jsonb_build_object( 'name', {}, 'url', {}, "
        "'icon', canvas_app.icon ) AS payload, '{}'::text AS field_kind, {}::integer AS field_order, "
        "canvas_app.token_order, canvas_app.score FROM {} AS canvas_app INNER JOIN visible_context AS context ON "
        "context.id = canvas_app.context_id",
        search_name("canvas_app"), search_url("canvas_app"), field_kind, field_order, matches);
}

std::string canvas_split_field(std::string_view field_kind, std::uint8_t field_order, std::string_view side,
                               std::string_view matches) {
    std::string_view join;
    std::string_view other;
    if (side == "left_app") {
        join = "canvas_split.left_app_id = left_app.id";
        other =
            "INNER JOIN canvas_app AS right_app ON right_app.id = canvas_split.right_app_id AND right_app.context_id = "
            "canvas_split.context_id AND right_app.deleted = false";
    } else if (side == "right_app") {
        join = "canvas_split.right_app_id = right_app.id";
        other =
            "INNER JOIN canvas_app AS left_app ON left_app.id = canvas_split.left_app_id AND left_app.context_id = "
            "canvas_split.context_id AND left_app.deleted = false";
    } else {
        sql_unreachable("search split field must belong to left or right app");
    }
    // The matched member comes from the app matches (live apps only); the
    // other member must be live too, and both in the split's own context.
    return fmt::format(
        "SELECT 'canvasSplit'::text AS candidate_kind, canvas_split.id::text AS id, context.id::text AS context_id, "
        "context.title AS context_title, context.color AS context_color, jsonb_build_object( 'leftAppId', "
        "left_app.id::text, 'leftName', {}, 'leftUrl', {}, 'rightAppId', right_app.id::text, 'rightName', {}, "
        "'rightUrl', {} ) AS payload, '{}'::text AS field_kind, {}::integer AS field_order, {}.token_order, "
        "{}.score FROM {} AS {} INNER JOIN canvas_split ON {} AND {}.context_id = canvas_split.context_id AND "
        "canvas_split.deleted = false {} INNER JOIN visible_context AS context ON context.id = canvas_split.context_id",
        search_name("left_app"), search_url("left_app"), search_name("right_app"), search_url("right_app"),
        field_kind, field_order, side, side, matches, side, join, side, other);
}

// Why the statement is shaped so, not as one join per field: the planner
// cannot tell how many contexts the owner filter keeps (IS NOT DISTINCT
// FROM a value read at run time, often NULL), guesses one, and then drives
// every field from the contexts, testing the match on each of their rows;
// no trigram index is used and the time grows with the workspace. So the
// match of each searched expression stands alone in a MATERIALIZED CTE
// (tokens joined to the table on the match, the expression as the partial
// index defines it), where a trigram index scan per token is the way to its
// rows whatever the owner; the owner (read once) and the visible contexts
// are another MATERIALIZED CTE, and each SELECT joins its matches to them.
// Splits reuse the canvas-app matches of their members. Rows, scores and
// the choice of the best field are those of one join per field.
CandidateQuery candidate_query(const SearchConfig& config, const std::vector<std::string>& tokens) {
    CandidateQuery out;
    out.params.emplace_back(config.include_archived);
    std::string context_filter;
    if (config.context_ids) {
        if (config.context_ids->empty()) return {};
        std::string placeholders;
        for (const auto& id : *config.context_ids) {
            out.params.emplace_back(id);
            if (!placeholders.empty()) placeholders += ", ";
            placeholders += fmt::format("${}::uuid", out.params.size());
        }
        context_filter = fmt::format("AND context.id IN ({})", placeholders);
    }
    const std::string where_clause = fmt::format(
        "context.deleted = false AND context.user_id IS NOT DISTINCT FROM (SELECT user_id FROM current_owner) AND "
        "($1::boolean OR context.archived = false) {}",
        context_filter);

    std::vector<std::string> matches;
    std::vector<std::string> selects;
    if (sql_wants(config, DbSearchKind::Context) && config.context_limit != 0) {
        matches.push_back(sql_match_cte(sql_context_matches, "context", "context.id", "context.title"));
        selects.push_back(sql_context_select());
    }
    if (config.entity_limit != 0) {
        const bool apps = sql_wants(config, DbSearchKind::CanvasApp);
        const bool splits = sql_wants(config, DbSearchKind::CanvasSplit);
        if (apps || splits) {
            matches.push_back(sql_match_cte(sql_app_name_matches, "canvas_app", sql_app_columns, search_name("canvas_app")));
            matches.push_back(sql_match_cte(sql_app_url_matches, "canvas_app", sql_app_columns, search_url("canvas_app")));
        }
        if (apps) {
            selects.push_back(canvas_app_field("name", 1, sql_app_name_matches));
            selects.push_back(canvas_app_field("url", 2, sql_app_url_matches));
        }
        if (splits) {
            selects.push_back(canvas_split_field("leftName", 1, "left_app", sql_app_name_matches));
            selects.push_back(canvas_split_field("leftUrl", 3, "left_app", sql_app_url_matches));
            selects.push_back(canvas_split_field("rightName", 2, "right_app", sql_app_name_matches));
            selects.push_back(canvas_split_field("rightUrl", 4, "right_app", sql_app_url_matches));
        }
        if (sql_wants(config, DbSearchKind::CanvasNote)) {
            matches.push_back(sql_match_cte(sql_note_matches, "canvas_note",
                                            "canvas_note.id, canvas_note.context_id, canvas_note.content",
                                            "canvas_note.content"));
            selects.push_back(sql_note_select());
        }
        if (sql_wants(config, DbSearchKind::MessengerChat)) {
            matches.push_back(sql_match_cte(sql_chat_matches, "messenger_added_chat",
                                            "messenger_added_chat.id, messenger_added_chat.chat_ref, "
                                            "messenger_added_chat.context_id, messenger_added_chat.title, "
                                            "messenger_added_chat.messenger",
                                            "messenger_added_chat.title"));
            selects.push_back(sql_chat_select());
        }
    }
    if (selects.empty()) return {};

    Json token_array = Json::array();
    for (const auto& token : tokens) token_array.push_back(token);
    out.params.push_back(std::move(token_array));
    std::string joined_matches;
    for (const auto& match : matches) joined_matches += match + ", ";
    std::string joined;
    for (const auto& select : selects) {
        if (!joined.empty()) joined += " UNION ALL ";
        joined += select;
    }
    out.sql = fmt::format(
        "WITH current_owner AS ( SELECT last_authenticated_user_id AS user_id FROM app_state WHERE id = 1 ), "
        "query_token AS ( SELECT token, token_order FROM unnest(${}::text[]) WITH ORDINALITY AS query_token(token, "
        "token_order) ), visible_context AS MATERIALIZED ( SELECT context.id, context.title, context.color, "
        "context.last_visit_at FROM context WHERE {} ), {}matched_field AS ( {} ), ranked_field AS ( SELECT "
        "matched_field.*, ROW_NUMBER() OVER ( PARTITION BY candidate_kind, id, context_id, token_order ORDER BY score "
        "DESC, field_order ) AS field_rank FROM matched_field ) SELECT candidate_kind, id, context_id, context_title, "
        "context_color, payload, AVG(score)::double precision AS score, jsonb_agg(field_kind ORDER BY token_order) AS "
        "matched_fields FROM ranked_field WHERE field_rank = 1 GROUP BY candidate_kind, id, context_id, "
        "context_title, context_color, payload HAVING COUNT(*) = (SELECT COUNT(*) FROM query_token)",
        out.params.size(), where_clause, joined_matches, joined);
    return out;
}

}  // namespace bc::plugins::db::queries::search::sql
