/*
 * Exercises the steps a search candidate passes through, most of them without a database: decoding
 * a JSON row, ordering and thinning the decoded list, and turning a candidate into its hit. The
 * decoding tests start from ranking_row, which builds a good row that each case then spoils, while
 * the ordering and hit tests build candidates directly with ranking_make and skip decoding. The
 * avatar test needs the workspace database behind the fixture, since it runs a real statement and
 * later makes that statement fail. The last test reads the SQL text and the parameter list of the
 * candidate statement without running it.
 */
#include "plugins/db/queries/search/ranking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/db/queries/search/result.hpp"
#include "plugins/db/queries/search/sql.hpp"
#include "plugins/db/queries/search/testing_workspace.hpp"
#include "plugins/db/queries/search_text/presentation.hpp"

namespace bc::plugins::db::queries::search {
namespace {

using namespace candidate;

// The shared columns are all valid, so a refusal comes from what the caller changes or from the
// payload it passes. There is one matched field, which makes the row valid for exactly one token;
// a test that passes more tokens must supply more fields.
Json ranking_row(std::string_view kind, Json payload) {
    return Json{{"candidate_kind", kind},
                {"id", "i1"},
                {"context_id", "c1"},
                {"context_title", "T"},
                {"context_color", "#000000"},
                {"payload", std::move(payload)},
                {"score", 0.75},
                {"matched_fields", Json::array({"title"})}};
}

// Success comes back as "OK", so one table can hold good and bad rows and compare plain strings.
// Only the number of tokens varies, because the decoder compares it with the number of matched
// fields; every word is the same "t".
std::string ranking_decode_error(const Json& row, std::size_t tokens = 1) {
    std::vector<std::string> list(tokens, "t");
    auto decoded = decode_candidate(row, list);
    return decoded ? "OK" : decoded.error().to_string();
}

// Each case departs from a good row in one respect and expects the full error text, so changing a
// message in the decoder means changing it here too. The messages differ in what they name: a bad
// text column names its key, while a bad score, payload or field count also names the candidate
// kind.
TEST(SearchCandidateDecode, RefusesEveryMalformedRowWithItsText) {
    const Json app = Json{{"name", "N"}, {"url", "u"}};
    struct Case {
        const char* name;
        Json row;
        std::size_t tokens;
        const char* error;
    };
    // The row is taken by value, so the edit lands on a copy and the shared note stays good for
    // the next case.
    auto with = [](Json row, const char* key, Json value) {
        row[key] = std::move(value);
        return row;
    };
    // Erasing the key tests an absent column, which is a different input from a column that is
    // present but null.
    auto without = [](Json row, const char* key) {
        row.erase(key);
        return row;
    };
    // This row decodes without error for one token. The "one field for two tokens" case uses it
    // unchanged and fails purely on the count, 1 field against 2 tokens.
    const Json note = ranking_row("canvasNote", Json{{"content", "c"}});
    const std::vector<Case> cases = {
        {"not an object", Json::array(), 1, "global search candidate row is not an object"},
        {"kind missing", without(note, "candidate_kind"), 1, "global search row has invalid candidate_kind"},
        {"id a number", with(note, "id", 5), 1, "global search row has invalid id"},
        {"score as text (not finite)", with(note, "score", "NaN"), 1, "global search canvasNote score is invalid"},
        {"matched fields not a list", with(note, "matched_fields", "title"), 1,
         "global search canvasNote matched fields are invalid"},
        {"matched field a number", with(note, "matched_fields", Json::array({1})), 1,
         "global search matched field is not a string"},
        {"unknown matched field", with(note, "matched_fields", Json::array({"body"})), 1,
         "global search has unknown matched field: body"},
        {"one field for two tokens", note, 2, "global search canvasNote returned 1 matched fields for 2 tokens"},
        {"context colour missing", without(note, "context_color"), 1, "global search row has invalid context_color"},
        {"payload a list", with(note, "payload", Json::array()), 1,
         "global search canvasNote payload is not an object"},
        {"note without content", ranking_row("canvasNote", Json::object()), 1, "global search row has invalid content"},
        {"context without visit", ranking_row("context", Json{{"title", "T"}}), 1,
         "global search context last visit is invalid"},
        {"app url null", ranking_row("canvasApp", Json{{"name", "N"}, {"url", nullptr}}), 1,
         "global search row has invalid url"},
        {"split right url missing",
         ranking_row(
             "canvasSplit",
             Json{{"leftAppId", "a"}, {"rightAppId", "b"}, {"leftName", "l"}, {"leftUrl", "lu"}, {"rightName", "r"}}),
         1, "global search row has invalid rightUrl"},
        {"unknown messenger",
         ranking_row("messengerChat", Json{{"addedChatId", "a"}, {"title", "t"}, {"messenger", "Email"}}), 1,
         "global search has unknown messenger: Email"},
        {"unknown kind", ranking_row("canvasFile", app), 1, "global search has unknown candidate kind: canvasFile"},
        {"a good app", ranking_row("canvasApp", app), 1, "OK"},
    };
    // The trace prints the case name with a failed expectation, since the error text alone may not
    // tell which row produced it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ranking_decode_error(c.row, c.tokens), c.error);
    }
}

// The icon is optional, so null, a number or an object is read as no icon and the row still
// decodes. This is looser than the app's url, where null refuses the whole row.
TEST(SearchCandidateDecode, TakesAnIconOnlyWhenItIsText) {
    for (const Json& icon : {Json(nullptr), Json(5), Json::object()}) {
        auto decoded =
            decode_candidate(ranking_row("canvasApp", Json{{"name", "N"}, {"url", "u"}, {"icon", icon}}), {"n"});
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::get<CanvasAppData>(decoded->candidate.data).icon, std::nullopt) << icon.dump();
    }
    // A text icon is kept as it is. The same row also shows that the score column, 0.75, reaches
    // the match unchanged.
    auto decoded =
        decode_candidate(ranking_row("canvasApp", Json{{"name", "Nn"}, {"url", "u"}, {"icon", "i.png"}}), {"n"});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::get<CanvasAppData>(decoded->candidate.data).icon, "i.png");
    EXPECT_EQ(decoded->match.score, 0.75);
}

// A ranked candidate of the kind, id and context, with a score.
RankedCandidate ranking_make(CandidateData data, std::string id, std::string context_id, double score) {
    // The matched fields and ranges keep their defaults, which is enough for ordering, suppression
    // and entity hits. A test that builds a presentation from the candidate has to fill them in
    // itself, as the context hit check does.
    RankedCandidate out;
    out.candidate.id = std::move(id);
    out.candidate.context = {std::move(context_id), "T", "#000000"};
    out.candidate.data = std::move(data);
    out.match.score = score;
    return out;
}

// The context is part of the label because the same chat id can appear under two contexts, and the
// id alone would not show which of them came first.
std::vector<std::string> ranking_order(const std::vector<RankedCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.candidate.id + "@" + r.candidate.context.id);
    return out;
}

TEST(SearchCandidateRanking, EntitiesBreakTiesByKindIdAndContext) {
    std::vector<RankedCandidate> list = {
        ranking_make(MessengerChatData{"m", "t", DbSearchMessenger::Telegram}, "chat", "c2", 1.0),
        ranking_make(MessengerChatData{"m", "t", DbSearchMessenger::Telegram}, "chat", "c1", 1.0),
        ranking_make(CanvasNoteData{"n"}, "note", "c1", 1.0),
        ranking_make(CanvasAppData{"a", "u", std::nullopt}, "app-b", "c1", 1.0),
        ranking_make(CanvasAppData{"a", "u", std::nullopt}, "app-a", "c1", 1.0),
        ranking_make(CanvasSplitData{"x", "y", "", "", "", ""}, "split", "c1", 1.0),
        ranking_make(CanvasNoteData{"n"}, "best-note", "c9", 1.5),
        ranking_make(CanvasSplitData{"x", "y", "", "", "", ""}, "weak-split", "c1", 0.6),
    };
    sort_ranked(list);
    EXPECT_EQ(ranking_order(list), (std::vector<std::string>{"best-note@c9", "split@c1", "app-a@c1", "app-b@c1",
                                                             "note@c1", "chat@c1", "chat@c2", "weak-split@c1"}));
}

// With 0.9, "top" wins despite the oldest visit, 1. Among the three at 0.8, "c" leads with visit
// 200, and "a" precedes "b" because both have visit 100 and only the id is left to decide.
TEST(SearchCandidateRanking, ContextsBreakTiesByLastVisitThenId) {
    std::vector<RankedCandidate> list = {ranking_make(ContextData{100}, "b", "b", 0.8),
                                         ranking_make(ContextData{200}, "c", "c", 0.8),
                                         ranking_make(ContextData{100}, "a", "a", 0.8),
                                         ranking_make(ContextData{1}, "top", "top", 0.9)};
    sort_contexts(list);
    EXPECT_EQ(ranking_order(list), (std::vector<std::string>{"top@top", "c@c", "a@a", "b@b"}));
}

TEST(SearchCandidateRanking, AppsShownByAListedSplitAreDropped) {
    std::vector<RankedCandidate> list = {
        ranking_make(CanvasAppData{"l", "", std::nullopt}, "left", "c1", 1.0),
        ranking_make(CanvasNoteData{"left"}, "note", "c1", 1.0),
        ranking_make(CanvasAppData{"o", "", std::nullopt}, "other", "c1", 1.0),
        ranking_make(CanvasSplitData{"left", "right", "", "", "", ""}, "split", "c1", 0.5),
        ranking_make(CanvasAppData{"r", "", std::nullopt}, "right", "c1", 1.0),
    };
    suppress_split_member_apps(list);
    EXPECT_EQ(ranking_order(list), (std::vector<std::string>{"note@c1", "other@c1", "split@c1"}));
}

// Each expected JSON is the part specific to the kind followed by one shared tail, which works
// because the presentation fields are written last and are the same for all entity kinds. The map
// holds an avatar for the External chat too, so its null avatar proves that the messenger is
// checked and not just the map.
TEST(SearchCandidateHits, EntityHitsTakeOnlyTheirOwnValues) {
    const AvatarUrls avatars = {{"tg", "https://a.test/tg.png"}, {"ext", "https://a.test/ext.png"}};
    presentation::Presentation shown{"text", {DbSearchMatchedField::Title}, {{0, 2}}, true, false};
    struct Case {
        const char* name;
        RankedCandidate ranked;
        const AvatarUrls* avatars;
        const char* json;
    };
    // With an empty map a Telegram chat still gives a valid hit, and its avatarUrl is written as
    // null instead of being left out.
    const AvatarUrls none;
    const std::string tail = R"("searchText":"text","matchedFields":["title"],"ranges":[{"start":0,"end":2}],)"
                             R"("truncatedStart":true,"truncatedEnd":false})";
    const std::vector<Case> cases = {
        {"app without icon", ranking_make(CanvasAppData{"n", "u", std::nullopt}, "a1", "c1", 1), &avatars,
         R"({"kind":"canvasApp","id":"a1","icon":null,)"},
        {"split", ranking_make(CanvasSplitData{"x", "y", "l", "lu", "r", "ru"}, "s1", "c1", 1), &avatars,
         R"({"kind":"canvasSplit","id":"s1",)"},
        {"note", ranking_make(CanvasNoteData{"n"}, "n1", "c1", 1), &avatars, R"({"kind":"canvasNote","id":"n1",)"},
        {"Telegram chat in the map",
         ranking_make(MessengerChatData{"add", "t", DbSearchMessenger::Telegram}, "tg", "c1", 1), &avatars,
         R"({"kind":"messengerChat","id":"tg","addedChatId":"add","messenger":"Telegram","avatarUrl":"https://a.test/tg.png",)"},
        {"Telegram chat, empty map",
         ranking_make(MessengerChatData{"add", "t", DbSearchMessenger::Telegram}, "tg", "c1", 1), &none,
         R"({"kind":"messengerChat","id":"tg","addedChatId":"add","messenger":"Telegram","avatarUrl":null,)"},
        {"External chat never",
         ranking_make(MessengerChatData{"add", "t", DbSearchMessenger::External}, "ext", "c1", 1), &avatars,
         R"({"kind":"messengerChat","id":"ext","addedChatId":"add","messenger":"External","avatarUrl":null,)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // into_entity_hit can only be called on an rvalue and moves texts out of the candidate, so
        // the const case is copied first. The presentation is passed as a copy for the same
        // reason, which keeps it whole for the next case.
        RankedCandidate ranked = c.ranked;
        auto hit = std::move(ranked.candidate).into_entity_hit(shown, *c.avatars);
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(json::dump(json::write(*hit)), c.json + tail);
    }
    // A context candidate has no entity form, so the conversion returns an error instead of a hit.
    // Callers must separate contexts out beforehand, as global_search does.
    auto refused = std::move(ranking_make(ContextData{1}, "c1", "c1", 1).candidate).into_entity_hit(shown, avatars);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "internal error: entered unreachable code: context candidate cannot be an entity hit");

    // Unlike the entity cases, context_hit builds the presentation itself, so the title, the
    // matched field and its range must be set on the candidate. "Plans" has 5 characters against a
    // budget of 160, so it is shown whole, the range 0 to 4 stays where it was and both truncation
    // flags are false.
    RankedCandidate context = ranking_make(ContextData{1}, "c1", "c1", 1);
    context.candidate.context.title = "Plans";
    context.match.matched_fields = {DbSearchMatchedField::Title};
    context.match.occurrence_ranges[DbSearchMatchedField::Title] = {{0, 4}};
    EXPECT_EQ(
        json::dump(json::write(result::context_hit(context, 160))),
        R"({"kind":"context","id":"c1","title":"Plans","color":"#000000","searchText":"Plans",)"
        R"("matchedFields":["title"],"ranges":[{"start":0,"end":4}],"truncatedStart":false,"truncatedEnd":false})");
}

class SearchAvatarTest : public testing::WorkspaceFixture {};

// The first id is listed under two contexts and gives a single map entry. The External id is not
// in the result, and neither is the third id, a Telegram chat without an avatar in the workspace:
// a chat that has none is left out of the map and is not an error.
TEST_F(SearchAvatarTest, LooksUpEachTelegramChatOnceAndNoExternalOne) {
    auto chat = [](const char* id, const char* context, DbSearchMessenger messenger) {
        return ranking_make(MessengerChatData{"add", "t", messenger}, id, context, 1);
    };
    const std::vector<RankedCandidate> list = {
        chat("50000000-0000-4000-8000-000000000001", "c1", DbSearchMessenger::Telegram),
        chat("50000000-0000-4000-8000-000000000001", "c2", DbSearchMessenger::Telegram),
        chat("50000000-0000-4000-8000-000000000002", "c1", DbSearchMessenger::External),
        chat("50000000-0000-4000-8000-000000000003", "c1", DbSearchMessenger::Telegram),
    };
    auto avatars = load_selected_avatar_urls(conn(), list);
    ASSERT_TRUE(avatars.has_value()) << avatars.error().to_string();
    EXPECT_EQ(*avatars, (AvatarUrls{{"50000000-0000-4000-8000-000000000001", "https://avatars.test/buddies.png"}}));
    // With no Telegram chat in the list there is nothing to look up, and the result is an empty
    // map, not a failure.
    auto empty = load_selected_avatar_urls(conn(), {chat("x", "c1", DbSearchMessenger::External)});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // Renaming the table makes the same lookup fail in the engine, which shows how its message is
    // put after the module's own text. It has to come last, because no lookup on this table can
    // succeed afterwards.
    exec("ALTER TABLE image_cache RENAME TO image_cache_gone");
    auto failed = load_selected_avatar_urls(conn(), list);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "failed to query selected messenger avatars: relation \"image_cache\" does not exist");
}

// The statement's shape: what is searched, and that every value is a parameter.
TEST(SearchCandidateStatement, BuildsOnlyWhatIsAskedAndBindsEveryValue) {
    using types::search::DbSearchKind;
    SearchConfig all;
    all.kinds = {DbSearchKind::Context, DbSearchKind::CanvasApp, DbSearchKind::CanvasSplit, DbSearchKind::CanvasNote,
                 DbSearchKind::MessengerChat};
    const std::vector<std::string> tokens = {"o'neil", "x"};
    // The first parameter takes $1, so the array of words is $2 and the single words are $3 and
    // $4. The quote in "o'neil" would end a SQL literal early, so the word may appear among the
    // parameters but not in the statement text.
    auto built = sql::candidate_query(all, tokens);
    // The words as one array, then each on its own (each word's own match).
    EXPECT_EQ(built.params, (connection::Params{Json(false), Json::array({"o'neil", "x"}), Json("o'neil"), Json("x")}));
    EXPECT_EQ(built.sql.find("o'neil"), std::string::npos);
    EXPECT_NE(built.sql.find("unnest($2::text[])"), std::string::npos);
    // The count starts at 1 because joined selects have one separator fewer than there are
    // selects: 8 separators make the 9 expected below.
    std::size_t selects = 1;
    for (auto at = built.sql.find(" UNION ALL "); at != std::string::npos; at = built.sql.find(" UNION ALL ", at + 1)) {
        ++selects;
    }
    EXPECT_EQ(selects, 9u) << "context, 2 app fields, 4 split fields, note, chat";

    // Two context ids are bound between the first parameter and the words. They take $2 and $3,
    // the array moves to $4, and the total is 1 + 2 + 1 + 2 = 6 parameters.
    SearchConfig two = all;
    two.context_ids = std::vector<std::string>{"id-1", "id-2"};
    built = sql::candidate_query(two, tokens);
    EXPECT_NE(built.sql.find("AND context.id IN ($2::uuid, $3::uuid)"), std::string::npos);
    EXPECT_NE(built.sql.find("unnest($4::text[])"), std::string::npos);
    EXPECT_EQ(built.params.size(), 6u);

    struct Case {
        const char* name;
        SearchConfig config;
        bool empty;
    };
    // An empty id list is not the same as no list: it restricts the search to no context at all,
    // so nothing is built, while the unset list in "all" leaves the contexts unrestricted.
    SearchConfig no_ids = all;
    no_ids.context_ids = std::vector<std::string>{};
    // A limit counts only for the kinds it covers. Here contexts are the only kind asked for and
    // their limit is 0, so the entity limit, left at its default, cannot bring the statement back.
    // The note-only settings below test the opposite side.
    SearchConfig contexts_only = all;
    contexts_only.kinds = {DbSearchKind::Context};
    contexts_only.context_limit = 0;
    SearchConfig entities_zero = all;
    entities_zero.kinds = {DbSearchKind::CanvasNote};
    entities_zero.entity_limit = 0;
    const std::vector<Case> cases = {
        {"empty context filter", no_ids, true},
        {"contexts only, context limit 0", contexts_only, true},
        {"entities with entity limit 0", entities_zero, true},
        {"everything", all, false},
    };
    // Empty SQL text is the builder's sign that there is nothing to run, so a caller has to check
    // for it before executing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sql::candidate_query(c.config, tokens).sql.empty(), c.empty);
    }
}

}  // namespace
}  // namespace bc::plugins::db::queries::search
