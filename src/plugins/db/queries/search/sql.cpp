#include "plugins/db/queries/search/sql.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bc::plugins::db::queries::search::sql {

namespace {

using types::search::DbSearchKind;

// A token of fewer than three characters has no trigram of its own to narrow
// a substring search by.
bool sql_short_token(const std::string& token) {
    const auto starts = std::count_if(token.begin(), token.end(),
                                      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return starts < 3;
}

// Whether a token matches `expression`, in the scoring step (over the capped
// candidates only, so the cheap test comes first).
std::string sql_match_condition(std::string_view expression) {
    return fmt::format("({0} ILIKE '%' || query_token.token || '%' OR query_token.token <% {0})", expression);
}

std::string sql_field_score(std::string_view expression) {
    return fmt::format(
        "CASE WHEN {0} ILIKE '%' || query_token.token || '%' THEN 1.0::real ELSE word_similarity(query_token.token, "
        "{0}) END",
        expression);
}

// Whether the token in parameter `param` matches `expression`, in the form
// the partial trigram indexes answer (the expression verbatim as indexed).
// A short token has no trigram for a substring search, so: beside a longer
// token (which narrows) it is tested by substring on the rows found; alone,
// by word prefix (`<%`), which the index answers. A word-prefix match is a
// substring match too, so its score is the same.
std::string sql_filter(std::string_view expression, std::size_t param, const std::string& token, bool all_short) {
    if (!sql_short_token(token)) {
        return fmt::format("({0} ILIKE '%' || ${1}::text || '%' OR ${1}::text <% {0})", expression, param);
    }
    if (all_short) return fmt::format("${}::text <% {}", param, expression);
    return fmt::format("{} ILIKE '%' || ${}::text || '%'", expression, param);
}

// Every token matches one of `expressions`: the candidate filter of a kind.
std::string sql_filters(const std::vector<std::string_view>& expressions, std::size_t first_param,
                        const std::vector<std::string>& tokens) {
    const bool all_short = std::all_of(tokens.begin(), tokens.end(), sql_short_token);
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string any;
        for (const auto expression : expressions) {
            if (!any.empty()) any += " OR ";
            any += sql_filter(expression, first_param + i, tokens[i], all_short);
        }
        out += fmt::format(" AND ({})", any);
    }
    return out;
}

// The candidates of one kind, at most candidates_per_kind(limit), cut before
// any scoring so that a word found in 100,000 rows costs what one in 80 does.
// The table's own filter stands alone in a CTE of its own, read only as far
// as the cut needs: joined to the contexts, the planner would walk every
// visible context and test its rows one context at a time; alone it takes
// the trigram index for a rare word or stops a plain scan after the first
// rows for a common one. Each row found then looks up its context by key
// (LATERAL, kept apart by OFFSET 0, so the rows found are read in order and
// never hashed whole) and carries what the results show of it.
std::string sql_candidate_cte(std::string_view name, std::string_view from, std::string_view columns,
                              std::string_view filters, std::string_view visible, std::uint32_t limit) {
    return fmt::format(
        "{0}_found AS MATERIALIZED ( SELECT {2} FROM {1} {3} ), {0} AS MATERIALIZED ( SELECT found.*, "
        "visible.title AS context_title, visible.color AS context_color, visible.last_visit_at AS "
        "context_last_visit_at FROM {0}_found AS found CROSS JOIN LATERAL ( SELECT context.title, context.color, "
        "context.last_visit_at FROM context WHERE context.id = found.context_id AND {4} OFFSET 0 ) AS visible LIMIT {5} )",
        name, from, columns, filters, visible, candidates_per_kind(limit));
}

// One match CTE: every (candidate, token) whose `expression` matches the
// token, with the candidate's columns and the field score.
std::string sql_match_cte(std::string_view name, std::string_view candidates, std::string_view alias,
                          std::string_view expression) {
    return fmt::format(
        "{0} AS MATERIALIZED ( SELECT {2}.*, query_token.token_order, {3} AS score FROM query_token INNER JOIN {1} AS "
        "{2} ON {4} )",
        name, candidates, alias, sql_field_score(expression), sql_match_condition(expression));
}

constexpr std::string_view sql_context_candidates = "context_candidate";
constexpr std::string_view sql_app_candidates = "canvas_app_candidate";
constexpr std::string_view sql_split_candidates = "canvas_split_candidate";
constexpr std::string_view sql_note_candidates = "canvas_note_candidate";
constexpr std::string_view sql_chat_candidates = "messenger_added_chat_candidate";
constexpr std::string_view sql_context_matches = "context_title_match";
constexpr std::string_view sql_app_name_matches = "canvas_app_name_match";
constexpr std::string_view sql_app_url_matches = "canvas_app_url_match";
constexpr std::string_view sql_note_matches = "canvas_note_match";
constexpr std::string_view sql_chat_matches = "messenger_added_chat_match";
constexpr std::string_view sql_app_columns =
    "canvas_app.id, canvas_app.context_id, canvas_app.file_source, canvas_app.file_path, canvas_app.name, "
    "canvas_app.url, canvas_app.icon";

// What every result row says of its context, from the candidate's columns.
std::string sql_context_columns(std::string_view alias) {
    return fmt::format("{0}.context_id::text AS context_id, {0}.context_title, {0}.context_color", alias);
}

std::string sql_context_select() {
    return fmt::format(
        "SELECT 'context'::text AS candidate_kind, {0}.id::text AS id, {1}, jsonb_build_object( 'title', {0}.title, "
        "'lastVisitAt', EXTRACT(EPOCH FROM {0}.context_last_visit_at)::double precision ) AS payload, "
        "'title'::text AS field_kind, 1::integer AS field_order, {0}.token_order, {0}.score FROM {0}",
        sql_context_matches, sql_context_columns(sql_context_matches));
}

std::string sql_note_select() {
    return fmt::format(
        "SELECT 'canvasNote'::text AS candidate_kind, canvas_note.id::text AS id, {}, jsonb_build_object('content', "
        "canvas_note.content) AS payload, 'content'::text AS field_kind, 1::integer AS field_order, "
        "canvas_note.token_order, canvas_note.score FROM {} AS canvas_note",
        sql_context_columns("canvas_note"), sql_note_matches);
}

std::string sql_chat_select() {
    return fmt::format(
        "SELECT 'messengerChat'::text AS candidate_kind, messenger_added_chat.chat_ref::text AS id, {}, "
        "jsonb_build_object( 'addedChatId', messenger_added_chat.id::text, 'title', messenger_added_chat.title, "
        "'messenger', messenger_added_chat.messenger::text ) AS payload, 'title'::text AS field_kind, 1::integer AS "
        "field_order, messenger_added_chat.token_order, messenger_added_chat.score FROM {} AS messenger_added_chat",
        sql_context_columns("messenger_added_chat"), sql_chat_matches);
}

std::string sql_app_select(std::string_view field_kind, std::uint8_t field_order, std::string_view matches) {
    return fmt::format(
        "SELECT 'canvasApp'::text AS candidate_kind, canvas_app.id::text AS id, {}, jsonb_build_object( 'name', {}, "
        "'url', {}, 'icon', canvas_app.icon ) AS payload, '{}'::text AS field_kind, {}::integer AS field_order, "
        "canvas_app.token_order, canvas_app.score FROM {} AS canvas_app",
        sql_context_columns("canvas_app"), search_name("canvas_app"), search_url("canvas_app"), field_kind, field_order,
        matches);
}

// The split candidates carry both members' searched texts; each member field
// is scored on them, as the app fields are.
std::string sql_split_select(std::string_view field_kind, std::uint8_t field_order, std::string_view column) {
    const std::string expression = fmt::format("canvas_split.{}", column);
    return fmt::format(
        "SELECT 'canvasSplit'::text AS candidate_kind, canvas_split.id::text AS id, {0}, jsonb_build_object( "
        "'leftAppId', canvas_split.left_app_id::text, 'leftName', canvas_split.left_name, 'leftUrl', "
        "canvas_split.left_url, 'rightAppId', canvas_split.right_app_id::text, 'rightName', canvas_split.right_name, "
        "'rightUrl', canvas_split.right_url ) AS payload, '{1}'::text AS field_kind, {2}::integer AS field_order, "
        "query_token.token_order, {3} AS score FROM query_token INNER JOIN {4} AS canvas_split ON {5}",
        sql_context_columns("canvas_split"), field_kind, field_order, sql_field_score(expression), sql_split_candidates,
        sql_match_condition(expression));
}

// One member of the split under "canvas_split", by its key.
std::string sql_split_member(std::string_view key) {
    return fmt::format(
        "( SELECT member.id, member.file_source, member.file_path, member.name, member.url FROM canvas_app AS member "
        "WHERE member.id = canvas_split.{} AND member.context_id = canvas_split.context_id AND member.deleted = false "
        "OFFSET 0 )",
        key);
}

bool sql_wants(const SearchConfig& config, DbSearchKind kind) {
    return std::find(config.kinds.begin(), config.kinds.end(), kind) != config.kinds.end();
}

}  // namespace

std::uint32_t candidates_per_kind(std::uint32_t limit) { return 2 * std::min(limit, kMaxEntityLimit) + 20; }

std::string search_name(std::string_view alias) {
    return fmt::format("canvas_app_search_name({0}.file_source, {0}.file_path, {0}.name)", alias);
}

std::string search_url(std::string_view alias) { return fmt::format("canvas_app_search_url({}.url)", alias); }

namespace {

// A kind's candidate filter: its live test, then every token matching one of
// its searched expressions.
struct SqlCandidateFilter {
    std::size_t first_token_param;
    const std::vector<std::string>& tokens;
    std::string operator()(std::string_view live, const std::vector<std::string_view>& expressions) const {
        return fmt::format("WHERE {}{}", live, sql_filters(expressions, first_token_param, tokens));
    }
};

struct SqlCandidateParts {
    std::vector<std::string> ctes;
    std::vector<std::string> selects;
};

// The visible contexts' condition, its archived flag and context ids added
// to the parameters; nullopt when the settings name no context at all.
std::optional<std::string> sql_visible_contexts(const SearchConfig& config, connection::Params& params) {
    params.emplace_back(config.include_archived);
    std::string context_filter;
    if (config.context_ids) {
        if (config.context_ids->empty()) return std::nullopt;
        std::string placeholders;
        for (const auto& id : *config.context_ids) {
            params.emplace_back(id);
            if (!placeholders.empty()) placeholders += ", ";
            placeholders += fmt::format("${}::uuid", params.size());
        }
        context_filter = fmt::format("AND context.id IN ({})", placeholders);
    }
    return fmt::format(
        "context.deleted = false AND context.user_id IS NOT DISTINCT FROM (SELECT user_id FROM current_owner) AND "
        "($1::boolean OR context.archived = false) {}",
        context_filter);
}

// Both members live and in the split's own context, each looked up by key
// as the splits are read, so the cut stops the reading.
void sql_add_split_candidates(SqlCandidateParts& parts, const SqlCandidateFilter& filters, const std::string& visible,
                              std::uint32_t limit) {
    const std::string left_name = search_name("left_app");
    const std::string left_url = search_url("left_app");
    const std::string right_name = search_name("right_app");
    const std::string right_url = search_url("right_app");
    parts.ctes.push_back(sql_candidate_cte(
        sql_split_candidates,
        fmt::format("canvas_split CROSS JOIN LATERAL {} AS left_app CROSS JOIN LATERAL {} AS right_app",
                    sql_split_member("left_app_id"), sql_split_member("right_app_id")),
        fmt::format("canvas_split.id, canvas_split.context_id, left_app.id AS left_app_id, {} AS left_name, "
                    "{} AS left_url, right_app.id AS right_app_id, {} AS right_name, {} AS right_url",
                    left_name, left_url, right_name, right_url),
        filters("canvas_split.deleted = false", {left_name, left_url, right_name, right_url}), visible, limit));
    parts.selects.push_back(sql_split_select("leftName", 1, "left_name"));
    parts.selects.push_back(sql_split_select("leftUrl", 3, "left_url"));
    parts.selects.push_back(sql_split_select("rightName", 2, "right_name"));
    parts.selects.push_back(sql_split_select("rightUrl", 4, "right_url"));
}

// The apps, splits, notes and chats the settings ask for.
void sql_add_entity_candidates(const SearchConfig& config, SqlCandidateParts& parts, const SqlCandidateFilter& filters,
                               const std::string& visible) {
    auto& ctes = parts.ctes;
    auto& selects = parts.selects;
    if (sql_wants(config, DbSearchKind::CanvasApp)) {
        const std::string app_name = search_name("canvas_app");
        const std::string app_url = search_url("canvas_app");
        ctes.push_back(sql_candidate_cte(sql_app_candidates, "canvas_app", sql_app_columns,
                                         filters("canvas_app.deleted = false", {app_name, app_url}), visible,
                                         config.entity_limit));
        ctes.push_back(sql_match_cte(sql_app_name_matches, sql_app_candidates, "canvas_app", app_name));
        ctes.push_back(sql_match_cte(sql_app_url_matches, sql_app_candidates, "canvas_app", app_url));
        selects.push_back(sql_app_select("name", 1, sql_app_name_matches));
        selects.push_back(sql_app_select("url", 2, sql_app_url_matches));
    }
    if (sql_wants(config, DbSearchKind::CanvasSplit))
        sql_add_split_candidates(parts, filters, visible, config.entity_limit);
    if (sql_wants(config, DbSearchKind::CanvasNote)) {
        ctes.push_back(sql_candidate_cte(sql_note_candidates, "canvas_note",
                                         "canvas_note.id, canvas_note.context_id, canvas_note.content",
                                         filters("canvas_note.deleted = false", {"canvas_note.content"}), visible,
                                         config.entity_limit));
        ctes.push_back(sql_match_cte(sql_note_matches, sql_note_candidates, "canvas_note", "canvas_note.content"));
        selects.push_back(sql_note_select());
    }
    if (sql_wants(config, DbSearchKind::MessengerChat)) {
        ctes.push_back(
            sql_candidate_cte(sql_chat_candidates, "messenger_added_chat",
                              "messenger_added_chat.id, messenger_added_chat.chat_ref, "
                              "messenger_added_chat.context_id, messenger_added_chat.title, "
                              "messenger_added_chat.messenger",
                              filters("messenger_added_chat.deleted = false", {"messenger_added_chat.title"}), visible,
                              config.entity_limit));
        ctes.push_back(
            sql_match_cte(sql_chat_matches, sql_chat_candidates, "messenger_added_chat", "messenger_added_chat.title"));
        selects.push_back(sql_chat_select());
    }
}

// The candidates' CTEs, then the scoring over their union.
std::string sql_candidate_statement(std::size_t token_array_param, const SqlCandidateParts& parts) {
    std::string joined_ctes;
    for (const auto& cte : parts.ctes) joined_ctes += cte + ", ";
    std::string joined;
    for (const auto& select : parts.selects) {
        if (!joined.empty()) joined += " UNION ALL ";
        joined += select;
    }
    return fmt::format(
        "WITH current_owner AS ( SELECT last_authenticated_user_id AS user_id FROM app_state WHERE id = 1 ), "
        "query_token AS ( SELECT token, token_order FROM unnest(${}::text[]) WITH ORDINALITY AS query_token(token, "
        "token_order) ), {}matched_field AS ( {} ), ranked_field AS ( SELECT "
        "matched_field.*, ROW_NUMBER() OVER ( PARTITION BY candidate_kind, id, context_id, token_order ORDER BY score "
        "DESC, field_order ) AS field_rank FROM matched_field ) SELECT candidate_kind, id, context_id, context_title, "
        "context_color, payload, AVG(score)::double precision AS score, jsonb_agg(field_kind ORDER BY token_order) AS "
        "matched_fields FROM ranked_field WHERE field_rank = 1 GROUP BY candidate_kind, id, context_id, "
        "context_title, context_color, payload HAVING COUNT(*) = (SELECT COUNT(*) FROM query_token)",
        token_array_param, joined_ctes, joined);
}

}  // namespace

// Why the statement is shaped so. The planner cannot tell how many contexts
// the owner filter keeps (IS NOT DISTINCT FROM a value read at run time,
// often NULL), guesses one, and then drives every field from the contexts,
// testing the match on each of their rows. So each kind's candidates come
// from its own table alone (every token matching one of its searched
// expressions, written as the partial indexes define them), are kept to the
// visible contexts and cut to candidates_per_kind() there, in MATERIALIZED
// CTEs; only then is each (candidate, token, field) scored, the best field
// per token chosen and the scores averaged. The cost follows the cut, not
// the number of rows that match. Below the cut the rows and scores are those
// of one join per field over the whole workspace.
CandidateQuery candidate_query(const SearchConfig& config, const std::vector<std::string>& tokens) {
    CandidateQuery out;
    const auto visible = sql_visible_contexts(config, out.params);
    if (!visible) return {};
    // The array feeds the scoring; each token is its own parameter as well,
    // so the planner sees its value in the candidate filters.
    Json token_array = Json::array();
    for (const auto& token : tokens) token_array.push_back(token);
    out.params.push_back(std::move(token_array));
    const std::size_t token_array_param = out.params.size();
    const std::size_t first_token_param = token_array_param + 1;
    for (const auto& token : tokens) out.params.emplace_back(token);
    const SqlCandidateFilter filters{first_token_param, tokens};

    SqlCandidateParts parts;
    if (sql_wants(config, DbSearchKind::Context) && config.context_limit != 0) {
        parts.ctes.push_back(sql_candidate_cte(sql_context_candidates, "context",
                                               "context.id, context.id AS context_id, "
                                               "context.title",
                                               filters("context.deleted = false", {"context.title"}), *visible,
                                               config.context_limit));
        parts.ctes.push_back(sql_match_cte(sql_context_matches, sql_context_candidates, "context", "context.title"));
        parts.selects.push_back(sql_context_select());
    }
    if (config.entity_limit != 0) sql_add_entity_candidates(config, parts, filters, *visible);
    if (parts.selects.empty()) return {};
    out.sql = sql_candidate_statement(token_array_param, parts);
    return out;
}

}  // namespace bc::plugins::db::queries::search::sql
