/*
 * Turns the rows of the candidate query into typed, ranked search results. load_candidates runs
 * the statement and passes each row to decode_candidate, which checks it strictly: one malformed
 * row fails the whole load. The sorts then order contexts and entities by score with fixed
 * tie-breaks, so equal scores give the same order on every run. suppress_split_member_apps and
 * load_selected_avatar_urls work on the decoded lists, removing apps already shown by a split and
 * fetching chat pictures.
 */
#include "plugins/db/queries/search/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/queries/search/sql.hpp"

namespace bc::plugins::db::queries::search::candidate {

namespace {

// For broken preconditions inside a sort's comparison, which has no way to return a Failure. The
// precision argument is needed because a string_view need not end in a null character.
[[noreturn]] void ranking_unreachable(std::string_view what) {
    std::fprintf(stderr, "internal error: entered unreachable code: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

// A missing key and a value of the wrong type give the same message, so callers need not tell them
// apart.
std::unexpected<Failure> ranking_invalid(std::string_view key) { return fail("global search row has invalid {}", key); }

// Null counts as invalid, while an empty string is accepted.
Result<std::string> ranking_row_string(const Json& row, std::string_view key) {
    auto found = row.find(key);
    if (found == row.end() || !found->is_string()) return ranking_invalid(key);
    return found->get<std::string>();
}

// Number, finite, as a 64-bit float.
std::optional<double> ranking_finite(const Json& value) {
    // Text such as "1.5" is not converted. Together with the finite check this keeps NaN and
    // infinities out of the scores and visit times that the sorts compare.
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// `kind` selects both the alternative of CandidateData and the payload keys that must be present;
// the first bad key ends the decoding with its error.
Result<CandidateData> ranking_decode_data(std::string_view kind, const Json& payload) {
    if (kind == "context") {
        auto at = payload.find("lastVisitAt");
        std::optional<double> last_visit = at == payload.end() ? std::nullopt : ranking_finite(*at);
        if (!last_visit) return fail("global search context last visit is invalid");
        return ContextData{*last_visit};
    }
    if (kind == "canvasApp") {
        CanvasAppData app;
        app.name = BC_TRY(required_string(payload, "name"));
        app.url = BC_TRY(required_string(payload, "url"));
        // The icon is the one optional key: when it is missing, null or not a string, the app is
        // decoded without it.
        if (auto icon = payload.find("icon"); icon != payload.end() && icon->is_string()) {
            app.icon = icon->get<std::string>();
        }
        return app;
    }
    if (kind == "canvasSplit") {
        CanvasSplitData split;
        split.left_app_id = BC_TRY(required_string(payload, "leftAppId"));
        split.right_app_id = BC_TRY(required_string(payload, "rightAppId"));
        split.left_name = BC_TRY(required_string(payload, "leftName"));
        split.left_url = BC_TRY(required_string(payload, "leftUrl"));
        split.right_name = BC_TRY(required_string(payload, "rightName"));
        split.right_url = BC_TRY(required_string(payload, "rightUrl"));
        return split;
    }
    if (kind == "canvasNote") return CanvasNoteData{BC_TRY(required_string(payload, "content"))};
    if (kind == "messengerChat") {
        MessengerChatData chat;
        chat.added_chat_id = BC_TRY(required_string(payload, "addedChatId"));
        chat.title = BC_TRY(required_string(payload, "title"));
        const std::string messenger = BC_TRY(required_string(payload, "messenger"));
        auto variant = types::search::messenger_from_name(messenger);
        if (!variant) return fail("global search has unknown messenger: {}", messenger);
        chat.messenger = *variant;
        return chat;
    }
    // An unknown kind is an error, not a skipped row, so a kind added to the SQL must be added
    // here as well.
    return fail("global search has unknown candidate kind: {}", kind);
}

// Ties between entity kinds: split, app, note, chat (a context first).
int ranking_kind_rank(const CandidateData& data) {
    switch (kind_of(data)) {
        case DbSearchKind::Context: return 0;
        case DbSearchKind::CanvasSplit: return 1;
        case DbSearchKind::CanvasApp: return 2;
        case DbSearchKind::CanvasNote: return 3;
        case DbSearchKind::MessengerChat: return 4;
    }
    // Reached only by a value outside the enumeration, which then sorts after the known kinds.
    return 5;
}

// Higher score first, by the float's total order.
std::strong_ordering ranking_score_order(const RankedCandidate& a, const RankedCandidate& b) {
    // The arguments are swapped to get descending order: with a at 0.9 and b at 0.4, comparing 0.4
    // to 0.9 yields less, which puts a first. strong_order also tells -0.0 from 0.0, so those two
    // do not tie.
    return std::strong_order(b.match.score, a.match.score);
}

}  // namespace

Result<std::string> required_string(const Json& payload, std::string_view key) {
    auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) return ranking_invalid(key);
    return found->get<std::string>();
}

// `tokens` must be the list the query was built from, since the row's matched fields are paired
// with it by position.
Result<RankedCandidate> decode_candidate(const Json& row, const std::vector<std::string>& tokens) {
    if (!row.is_object()) return fail("global search candidate row is not an object");
    // Read first because most of the errors below name the kind.
    const std::string kind = BC_TRY(ranking_row_string(row, "candidate_kind"));
    RankedCandidate out;
    out.candidate.id = BC_TRY(ranking_row_string(row, "id"));

    auto score = row.find("score");
    std::optional<double> score_value = score == row.end() ? std::nullopt : ranking_finite(*score);
    if (!score_value) return fail("global search {} score is invalid", kind);
    out.match.score = *score_value;

    auto fields = row.find("matched_fields");
    if (fields == row.end() || !fields->is_array()) return fail("global search {} matched fields are invalid", kind);
    for (const auto& element : *fields) {
        if (!element.is_string()) return fail("global search matched field is not a string");
        const auto& name = element.get_ref<const std::string&>();
        auto field = types::search::matched_field_from_name(name);
        if (!field) return fail("global search has unknown matched field: {}", name);
        out.match.matched_fields.push_back(*field);
    }
    // One field is expected per token, repeats included: for "travel" and "adapter" both found in
    // a note's content, the row must hold ["content", "content"]. A different count would pair
    // tokens with the wrong fields in the range search below.
    if (out.match.matched_fields.size() != tokens.size()) {
        return fail("global search {} returned {} matched fields for {} tokens", kind, out.match.matched_fields.size(),
                    tokens.size());
    }

    out.candidate.context.id = BC_TRY(ranking_row_string(row, "context_id"));
    out.candidate.context.title = BC_TRY(ranking_row_string(row, "context_title"));
    out.candidate.context.color = BC_TRY(ranking_row_string(row, "context_color"));

    auto payload = row.find("payload");
    if (payload == row.end() || !payload->is_object()) return fail("global search {} payload is not an object", kind);
    out.candidate.data = BC_TRY(ranking_decode_data(kind, *payload));

    // Has to follow the decoding of the data, because search_fields reads the texts from the
    // finished candidate.
    auto matches = text::collect_literal_matches(search_fields(out.candidate), out.match.matched_fields, tokens);
    out.match.occurrence_ranges = std::move(matches.occurrence_ranges);
    out.match.literal_ranges = std::move(matches.literal_ranges);
    return out;
}

Result<std::vector<RankedCandidate>> load_candidates(connection::DbExecutor& executor, const SearchConfig& config,
                                                     const std::vector<std::string>& tokens) {
    const sql::CandidateQuery query = sql::candidate_query(config, tokens);
    // An empty statement means there is nothing to search for; returning here also leaves the
    // connection's settings untouched.
    if (query.sql.empty()) return std::vector<RankedCandidate>{};
    // A common word and a rare one are read differently under the cut (a
    // plain scan that stops early, the trigram index): a generic plan, which
    // the statement cache turns to after a few runs, knows neither and reads
    // a common word's whole index. So each run is planned for its words.
    if (auto custom = executor.execute_batch("SET plan_cache_mode = force_custom_plan"); !custom) {
        return std::unexpected(std::move(custom).error().context("failed to query global search candidates"));
    }
    auto rows = executor.query_rows(query.sql, query.params);
    // Run before the rows are checked, so a failed query does not leave the setting on the
    // connection for later statements. If both fail, the query's error is the one reported.
    auto reset = executor.execute_batch("RESET plan_cache_mode");
    if (!rows) return std::unexpected(std::move(rows).error().context("failed to query global search candidates"));
    if (!reset) return std::unexpected(std::move(reset).error().context("failed to query global search candidates"));
    std::vector<RankedCandidate> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(BC_TRY(decode_candidate(row, tokens)));
    return out;
}

// A split for apps A and B removes the entries of A and B but stays itself. Only splits present in
// the list count, so this needs the splits and apps together; the order of the rest is kept.
void suppress_split_member_apps(std::vector<RankedCandidate>& entities) {
    std::unordered_set<std::string> members;
    for (const auto& ranked : entities) {
        if (const auto* split = std::get_if<CanvasSplitData>(&ranked.candidate.data)) {
            members.insert(split->left_app_id);
            members.insert(split->right_app_id);
        }
    }
    if (members.empty()) return;
    std::erase_if(entities, [&](const RankedCandidate& ranked) {
        // The kind is tested too, so an entity of another kind is never removed for sharing an id
        // with a member app.
        return std::holds_alternative<CanvasAppData>(ranked.candidate.data) && members.contains(ranked.candidate.id);
    });
}

// Accepts context candidates only; an entity among them aborts the process once its score ties
// with another's.
void sort_contexts(std::vector<RankedCandidate>& contexts) {
    std::stable_sort(contexts.begin(), contexts.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
        if (auto by_score = ranking_score_order(a, b); by_score != 0) return by_score < 0;
        const auto* visit_a = std::get_if<ContextData>(&a.candidate.data);
        const auto* visit_b = std::get_if<ContextData>(&b.candidate.data);
        if (visit_a == nullptr || visit_b == nullptr) {
            ranking_unreachable("context ranking received an entity candidate");
        }
        // Swapped like the scores, so the latest visit comes first; the smaller id settles what is
        // still equal.
        if (auto by_visit = std::strong_order(visit_b->last_visit_at, visit_a->last_visit_at); by_visit != 0) {
            return by_visit < 0;
        }
        return a.candidate.id < b.candidate.id;
    });
}

void sort_ranked(std::vector<RankedCandidate>& entities) {
    std::stable_sort(entities.begin(), entities.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
        if (auto by_score = ranking_score_order(a, b); by_score != 0) return by_score < 0;
        const int kind_a = ranking_kind_rank(a.candidate.data);
        const int kind_b = ranking_kind_rank(b.candidate.data);
        if (kind_a != kind_b) return kind_a < kind_b;
        if (a.candidate.id != b.candidate.id) return a.candidate.id < b.candidate.id;
        // The same entity can only tie this far when it is listed under two contexts; the context
        // id then fixes the order.
        return a.candidate.context.id < b.candidate.context.id;
    });
}

// The result maps a chat's id to its picture's url. A chat without a cached picture simply has no
// entry, so a lookup must allow for that.
Result<AvatarUrls> load_selected_avatar_urls(connection::DbExecutor& executor,
                                             const std::vector<RankedCandidate>& entities) {
    connection::Params ids;
    std::unordered_set<std::string> seen;
    for (const auto& ranked : entities) {
        const auto* chat = std::get_if<MessengerChatData>(&ranked.candidate.data);
        if (chat == nullptr || chat->messenger != DbSearchMessenger::Telegram) continue;
        // A chat listed more than once is asked for once, and the ids keep the order in which they
        // were first met.
        if (seen.insert(ranked.candidate.id).second) ids.emplace_back(ranked.candidate.id);
    }
    AvatarUrls out;
    // Without this, the statement would end in "IN ()", which PostgreSQL rejects as a syntax
    // error.
    if (ids.empty()) return out;
    std::string placeholders;
    // PostgreSQL numbers parameters from 1, so three ids give "$1, $2, $3", matching their order
    // in `ids`. The ids themselves are passed only as parameters.
    for (std::size_t i = 1; i <= ids.size(); ++i) {
        if (i > 1) placeholders += ", ";
        placeholders += fmt::format("${}", i);
    }
    auto rows = executor.query_rows(
        fmt::format("SELECT ref, url FROM image_cache WHERE kind = 'messenger-avatar' AND ref IN ({})", placeholders),
        ids);
    if (!rows) return std::unexpected(std::move(rows).error().context("failed to query selected messenger avatars"));
    for (const auto& row : *rows) {
        if (!row.is_object()) return fail("messenger avatar row is not an object");
        std::string reference = BC_TRY(ranking_row_string(row, "ref"));
        std::string url = BC_TRY(ranking_row_string(row, "url"));
        // Should a reference occur in several rows, the last one read wins.
        out.insert_or_assign(std::move(reference), std::move(url));
    }
    return out;
}

}  // namespace bc::plugins::db::queries::search::candidate
