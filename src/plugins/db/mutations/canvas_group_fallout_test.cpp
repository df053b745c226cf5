/*
 * Drives the group fallout against a seeded database and compares the resulting memberships, group
 * rows and SQL statements with expected text. SetUp lays out touching cards, fallout() applies one
 * departure in a transaction and keeps the statements it sent, and membership(), group() and
 * everything() then read the database back as strings. The statement list belongs to the latest
 * fallout() call, so sent_count() must be asked before the next one. Tests that try several
 * layouts call SetUp() again themselves, as a successful fallout changes the groups. The last test
 * needs no database: it feeds JSON rows straight to parse_member_row.
 */
#include "plugins/db/mutations/canvas_group_fallout.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/canvas_groups.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;
namespace mt = types::mutation;
using K = mt::CanvasGroupMemberKind;

// Rows of these tests, beside the shared seed. Sizes at the 1440 x 900
// reference: notes 240 x 150, files 120 x 75, apps and splits 482.67 x 288;
// members 5 px apart touch.
struct FalloutName {
    // Serves both as the placeholder in seed SQL, written in braces, and as the label in
    // membership() strings.
    const char* name;
    // Picks the table that membership() reads the member from, so it must agree with the INSERT
    // that seeds the row.
    K kind;
    // Lower-case hyphenated UUID, the form the planner compares byte for byte.
    const char* id;
};

// The ids and kinds also decide ties. Without FP two pairs of equal size remain; their smallest
// keys are "file:62..." for FF and FN and "note:42..." for FM and FS, and "file" sorts before
// "note", so the first pair keeps GF unless an anchor says otherwise.
const FalloutName fallout_names[] = {
    // A trio in a row, each touching the next only: TA TB TC.
    {"TA", K::Note, "42000000-0000-4000-8000-0000000000a1"},
    {"TB", K::Note, "42000000-0000-4000-8000-0000000000a2"},
    {"TC", K::Note, "42000000-0000-4000-8000-0000000000a3"},
    // A touching pair.
    {"PA", K::Note, "42000000-0000-4000-8000-0000000000b1"},
    {"PB", K::Note, "42000000-0000-4000-8000-0000000000b2"},
    // file FF, note FN, app FP, split FS, note FM in a row: FP bridges two pairs.
    {"FF", K::File, "62000000-0000-4000-8000-0000000000c1"},
    {"FN", K::Note, "42000000-0000-4000-8000-0000000000c1"},
    {"FP", K::App, "52000000-0000-4000-8000-0000000000c1"},
    {"FS", K::Split, "72000000-0000-4000-8000-0000000000c1"},
    {"FM", K::Note, "42000000-0000-4000-8000-0000000000c2"},
    // A touching pair in context B.
    {"BA", K::Note, "42000000-0000-4000-8000-0000000000d1"},
    {"BB", K::Note, "42000000-0000-4000-8000-0000000000d2"},
};

// Read in both directions: fallout_ids() turns names into ids, and membership() turns ids back
// into names. A group id not listed here counts as one the fallout created.
const std::pair<const char*, const char*> fallout_groups[] = {
    {"GT", "92000000-0000-4000-8000-0000000000a1"},
    {"GP", "92000000-0000-4000-8000-0000000000a2"},
    {"GF", "92000000-0000-4000-8000-0000000000a3"},
    {"GB", "92000000-0000-4000-8000-0000000000b1"},
};

// Only braced names are replaced, so the app name 'FP' and the empty array '{}' in the seed SQL
// stay as they are.
std::string fallout_ids(std::string text) {
    auto swap = [&](const std::string& key, const std::string& id) { text = replace_all(std::move(text), key, id); };
    for (const auto& n : fallout_names) swap(std::string("{") + n.name + "}", n.id);
    for (const auto& [name, id] : fallout_groups) swap(std::string("{") + name + "}", id);
    swap("{A}", ctx_a);
    swap("{B}", ctx_b);
    swap("{P1}", app_1);
    swap("{P2}", app_2);
    return text;
}

// Looks the name up by text, not by pointer. An unknown name is recorded as a failure without
// stopping, since gtest's fatal ASSERT macros need a function that returns void; the caller goes
// on with an empty ref.
mt::CanvasGroupMemberRef ref(const char* name) {
    for (const auto& n : fallout_names) {
        if (std::string_view(n.name) == name) return {n.kind, n.id};
    }
    ADD_FAILURE() << "no member " << name;
    return {};
}

class CanvasGroupFalloutTest : public CanvasFixture {
protected:
    void SetUp() override {
        // The shared seed comes first: the rows below refer to its contexts and to the two apps
        // inside the split.
        CanvasFixture::SetUp();
        // Groups go in before the members that name them. Each x is the previous right edge plus 5
        // px: FF ends at 120, so FN starts at 125; FN ends at 365, so FP starts at 370; FP ends at
        // 852.67, so FS starts at 857.67. TA ends at 240 and TC starts at 490, so only TB joins
        // them.
        exec(fallout_ids(R"(
            INSERT INTO canvas_group (id, context_id, color) VALUES
              ('{GT}', '{A}', '#48C2FF'), ('{GP}', '{A}', '#abcdef'), ('{GF}', '{A}', '#48C2FF'),
              ('{GB}', '{B}', '#FFA348');
            INSERT INTO canvas_note (id, context_id, position_x, position_y, group_id) VALUES
              ('{TA}', '{A}', 0, 0, '{GT}'), ('{TB}', '{A}', 245.0 / 1440, 0, '{GT}'),
              ('{TC}', '{A}', 490.0 / 1440, 0, '{GT}'),
              ('{PA}', '{A}', 0, 0.5, '{GP}'), ('{PB}', '{A}', 245.0 / 1440, 0.5, '{GP}'),
              ('{FN}', '{A}', 125.0 / 1440, 0.9, '{GF}'), ('{FM}', '{A}', 1345.3333333333333 / 1440, 0.9, '{GF}'),
              ('{BA}', '{B}', 0, 0, '{GB}'), ('{BB}', '{B}', 245.0 / 1440, 0, '{GB}');
            INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x,
                                     position_y, group_id) VALUES
              ('{FF}', '{A}', 'context', 'f.txt', 'f.txt', false, 0, 0.9, '{GF}');
            INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, group_id) VALUES
              ('{FP}', '{A}', 'FP', 'https://fp.test', 370.0 / 1440, 0.9, '{GF}');
            INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id, group_id)
              VALUES ('{FS}', '{A}', 857.6666666666666 / 1440, 0.9, '{P1}', '{P2}', '{GF}');
            -- As if the server knew the groups: their deletion is a soft one.
            UPDATE canvas_group SET "new" = false, modified_columns = '{}', sent_to_server = true;)"));
    }

    // Runs the fallout in one transaction through a recording executor:
    // committed on success, rolled back on failure.
    std::string fallout(const std::vector<mt::CanvasGroupMemberRef>& members,
                        const std::optional<mt::CanvasGroupMemberRef>& anchor = std::nullopt) {
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            RecordingExecutor recording(tx);
            auto result = canvas_group_fallout::apply_group_fallout(recording, members, anchor);
            // Copied out before the recorder goes out of scope, and on failure too, replacing the
            // list of the previous call.
            m_sent = recording.sent;
            return result;
        });
        // Errors become plain text, so a test compares success and failure alike with one string.
        return done ? "OK" : done.error().to_string();
    }

    // "TA:GT TB:- FS:new1 #FFA348 ...": each member's group by name; new
    // groups numbered in order of appearance, with colour and context.
    std::string membership(const std::vector<const char*>& names) {
        std::string out;
        std::map<std::string, int> new_groups;
        for (const char* name : names) {
            const auto member = ref(name);
            // The LEFT JOIN keeps a member that has no group: its row comes back with a null g,
            // which is shown as "-". The table name is formatted into the text because SQL cannot
            // bind identifiers; the id is bound.
            auto found = conn().query_rows(
                fmt::format("SELECT m.group_id::text AS g, g.color, g.context_id::text AS c, g.deleted AS d "
                            "FROM {} m LEFT JOIN canvas_group g ON g.id = m.group_id WHERE m.id = $1::uuid",
                            canvas_groups::kind_table(member.kind)),
                {Json(member.id)});
            // Returned as the result, so the caller's comparison fails and shows which member was
            // not found.
            if (!found || found->size() != 1) return "no row for " + std::string(name);
            const Json& row = found->front();
            std::string label = "-";
            if (row["g"].is_string()) {
                const auto id = row["g"].get<std::string>();
                label = "?";
                for (const auto& [group_name, group_id] : fallout_groups) {
                    if (id == group_id) label = group_name;
                }
                if (label == "?") {
                    // The number is computed before emplace runs, and emplace keeps an existing
                    // entry. The first unknown id gets 1, a second member with that id gets 1
                    // again, and the next unknown id gets 2.
                    const int number = new_groups.emplace(id, static_cast<int>(new_groups.size()) + 1).first->second;
                    // The suffix is there to break the comparison if a new group was made outside
                    // context A.
                    label = fmt::format("new{} {}{}", number, row["color"].get<std::string>(),
                                        row["c"].get<std::string>() == ctx_a ? "" : " elsewhere");
                }
                // Shows a member still pointing at a group that was deleted, which the plain group
                // name would hide.
                if (row["d"] != false) label += " (deleted group)";
            }
            if (!out.empty()) out += ' ';
            out += std::string(name) + ":" + label;
        }
        return out;
    }

    // The old group's colour and whether it is live.
    std::string group(const char* name) {
        // The tripled braces print one literal pair around the name: "GT" becomes "{GT}", which
        // fallout_ids() then turns into the UUID.
        return rows(fallout_ids(fmt::format("SELECT color, deleted AS d FROM canvas_group WHERE id = '{{{}}}'", name)));
    }

    // Counts statements, not occurrences: one query with several UNION ALL still counts as 1.
    std::size_t sent_count(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& s : m_sent) n += s.sql.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    // A snapshot for before-and-after comparison. It is ordered by id so that equal states give
    // equal text, and covers group rows and memberships but not positions or scales.
    std::string everything() {
        return rows("SELECT id, context_id, color, deleted FROM canvas_group ORDER BY id") +
               rows(
                   "SELECT id, group_id FROM canvas_note UNION ALL SELECT id, group_id FROM canvas_app UNION ALL "
                   "SELECT id, group_id FROM canvas_file UNION ALL SELECT id, group_id FROM canvas_split ORDER BY id");
    }

    std::vector<RecordingExecutor::Sent> m_sent;
};

TEST_F(CanvasGroupFalloutTest, ATrioLosingItsEndKeepsThePairWithOneArrayOfGroupIds) {
    ASSERT_EQ(fallout({ref("TC")}), "OK");
    EXPECT_EQ(membership({"TA", "TB", "TC"}), "TA:GT TB:GT TC:-");
    EXPECT_EQ(group("GT"), R"([{"color":"#48C2FF","d":false}])");
    // The members and the colours are read once each, the groups as one array.
    ASSERT_EQ(sent_count("UNION ALL"), 1u);
    ASSERT_EQ(sent_count("SELECT id::text AS id, color"), 1u);
    // The outer array is the parameter list and the inner one the uuid array, so even a single
    // group travels as an array.
    for (const auto& s : m_sent) {
        if (s.sql.find("ANY($1::uuid[])") == std::string::npos) continue;
        SCOPED_TRACE(s.sql);
        EXPECT_EQ(json::dump(Json(s.params)), fallout_ids(R"([["{GT}"]])"));
    }
    // Also proves that the loop above met both statements; had it skipped them all, it would have
    // passed without checking anything.
    EXPECT_EQ(sent_count("ANY($1::uuid[])"), 2u);
    // Only the leaving note is written; the pair's patches are its snapshot.
    EXPECT_EQ(sent_count("UPDATE"), 1u);
    EXPECT_EQ(sent_count("INSERT"), 0u);
    EXPECT_EQ(sent_count("DELETE"), 0u);
}

// Without TB, TA and TC lie 250 px apart and form two clusters of one; PB is alone as well. No
// cluster reaches two members, so neither group has a keeper and both are marked deleted, with
// their colours left in place.
TEST_F(CanvasGroupFalloutTest, ATrioLosingItsMiddleAndAPairLosingOneAreDissolved) {
    ASSERT_EQ(fallout({ref("TB"), ref("PA")}), "OK");
    EXPECT_EQ(membership({"TA", "TB", "TC", "PA", "PB"}), "TA:- TB:- TC:- PA:- PB:-");
    EXPECT_EQ(group("GT"), R"([{"color":"#48C2FF","d":true}])");
    EXPECT_EQ(group("GP"), R"([{"color":"#abcdef","d":true}])");
    // Two affected groups, still one statement each for members and colours.
    EXPECT_EQ(sent_count("UNION ALL"), 1u);
    EXPECT_EQ(sent_count("ANY($1::uuid[])"), 2u);
}

TEST_F(CanvasGroupFalloutTest, ABridgeLeavingSplitsItsGroupOverAllFourKinds) {
    struct Case {
        const char* name;
        std::optional<mt::CanvasGroupMemberRef> anchor;
        const char* expected;
    };
    const auto split = ref("FS");
    // The new group is #FFA348 because GF already uses the first palette colour. GB has #FFA348
    // too, but it is not affected by this departure, so its colour does not count as taken.
    const std::vector<Case> cases = {
        {"no anchor: the pair with the smaller key keeps the group", std::nullopt,
         "FF:GF FN:GF FP:- FS:new1 #FFA348 FM:new1 #FFA348"},
        {"the anchor's pair keeps it", split, "FF:new1 #FFA348 FN:new1 #FFA348 FP:- FS:GF FM:GF"},
        {"an anchor named in upper case", mt::CanvasGroupMemberRef{K::Split, upper_case(split.id)},
         "FF:new1 #FFA348 FN:new1 #FFA348 FP:- FS:GF FM:GF"},
        {"an anchor named braced", mt::CanvasGroupMemberRef{K::Split, "{" + split.id + "}"},
         "FF:new1 #FFA348 FN:new1 #FFA348 FP:- FS:GF FM:GF"},
        {"the leaving member as anchor keeps nothing", ref("FP"), "FF:GF FN:GF FP:- FS:new1 #FFA348 FM:new1 #FFA348"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh database for each layout
        ASSERT_EQ(fallout({ref("FP")}, c.anchor), "OK");
        EXPECT_EQ(membership({"FF", "FN", "FP", "FS", "FM"}), c.expected);
        EXPECT_EQ(group("GF"), R"([{"color":"#48C2FF","d":false}])");
        // Exactly one group was created. The context filter is needed because GB in context B has
        // the same colour.
        EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_group WHERE deleted = false AND color = '#FFA348' AND "
                       "context_id = '" +
                       std::string(ctx_a) + "'"),
                  R"([{"n":1}])");
    }
}

TEST_F(CanvasGroupFalloutTest, LeavingMembersAreMatchedByTheIdTheDatabaseWrites) {
    const auto end = ref("TC");
    const std::vector<std::pair<const char*, std::string>> forms = {{"as written", end.id},
                                                                    {"upper case", upper_case(end.id)},
                                                                    {"braced", "{" + end.id + "}"}};
    for (const auto& [name, id] : forms) {
        SCOPED_TRACE(name);
        SetUp();
        // The same member is passed twice, so a duplicate must count as one departure. If an id
        // form went unmatched, no group would be affected and TC would still show GT.
        ASSERT_EQ(fallout({{K::Note, id}, {K::Note, id}}), "OK");
        EXPECT_EQ(membership({"TA", "TB", "TC"}), "TA:GT TB:GT TC:-");
    }
}

TEST_F(CanvasGroupFalloutTest, TwoContextsAreUpdatedEachInTheirOwnUpdate) {
    // GT keeps its touching pair while GB is left with BB alone, so one call has to keep a group
    // in one context and delete one in the other.
    ASSERT_EQ(fallout({ref("BA"), ref("TC")}), "OK");
    EXPECT_EQ(membership({"TA", "TB", "TC", "BA", "BB"}), "TA:GT TB:GT TC:- BA:- BB:-");
    EXPECT_EQ(group("GB"), R"([{"color":"#FFA348","d":true}])");
    // Each update checks its own context first.
    EXPECT_EQ(sent_count("FROM context"), 2u);
}

TEST_F(CanvasGroupFalloutTest, WithoutAGroupedMemberOnlyTheStatesAreRead) {
    ASSERT_EQ(fallout({}), "OK");
    EXPECT_TRUE(m_sent.empty());
    const std::string before = everything();
    // Three ungrouped members cost one read each. The anchor TA is in a group, but an anchor alone
    // affects nothing and is not read either.
    ASSERT_EQ(fallout({{K::App, app_1}, {K::File, file_1}, {K::Split, split_1}}, ref("TA")), "OK");
    EXPECT_EQ(m_sent.size(), 3u);
    EXPECT_EQ(sent_count("UNION ALL"), 0u);
    EXPECT_EQ(sent_count("canvas_group"), 0u);
    EXPECT_EQ(everything(), before);
}

TEST_F(CanvasGroupFalloutTest, AFailureLeavesEveryGroupAsItWas) {
    // Makes GT's member rows unreadable. Only a departure from GT reads them, so the cases that
    // remove FP alone with a bad member are not touched by it.
    exec(fallout_ids("UPDATE canvas_note SET scale = 'NaN' WHERE id = '{TA}'"));
    const std::string before = everything();
    // Each list opens with a valid grouped member, so a partial departure would show up in the
    // snapshot. The first case also removes TC from GT, yet reports the missing note: the members'
    // own states are checked before the group rows are read.
    const std::vector<std::pair<std::vector<mt::CanvasGroupMemberRef>, std::string>> cases = {
        {{ref("TC"), {K::Note, note_new}}, fmt::format("canvas note {} is missing or unavailable", note_new)},
        {{ref("FP"), {K::Note, note_del}}, fmt::format("canvas note {} is missing or unavailable", note_del)},
        {{ref("FP"), {K::App, app_u2}}, fmt::format("canvas app {} is missing or unavailable", app_u2)},
        {{ref("FP"), {K::Note, note_in_del}}, fmt::format("canvas note {} is missing or unavailable", note_in_del)},
        {{ref("FP"), {K::Note, ""}}, "member.id must be a non-empty string"},
        {{ref("FP"), {K::Note, "nope"}},
         "failed to query canvas note nope: invalid input syntax for type uuid: \"nope\""},
        // The trio's first note has a scale that is no number.
        {{ref("FP"), ref("TC")}, "canvas group member scale is invalid"},
    };
    for (const auto& [members, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(fallout(members), expected);
        // The cases share one database with no SetUp() between them, which works only as long as
        // each failure leaves it unchanged.
        EXPECT_EQ(everything(), before);
    }
}

TEST(CanvasGroupFalloutRows, ParseMemberRowNamesTheFirstBadColumn) {
    // The integer 1 for position_x is deliberate: whole numbers must be accepted and read as 1.0.
    const Json good = {{"kind", "split"}, {"id", "i"},         {"context_id", "c"}, {"group_id", "g"},
                       {"position_x", 1}, {"position_y", 0.5}, {"scale", 2.5}};
    const auto parsed = canvas_group_fallout::parse_member_row(good);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(*parsed, (canvas_group_plan::GroupMemberRow{{K::Split, "i"}, "c", "g", 1.0, 0.5, 2.5}));

    struct Case {
        const char* name;
        Json row;
        const char* expected;
    };
    // The good row with some columns replaced; a null Json() drops a column.
    auto edited = [&](std::vector<std::pair<const char*, std::optional<Json>>> changes) {
        Json row = good;
        for (auto& [key, value] : changes) {
            // An empty optional removes the column, while Json(nullptr) is a value and leaves the
            // column present as null.
            if (value) {
                row[key] = std::move(*value);
            } else {
                row.erase(key);
            }
        }
        return row;
    };
    auto with = [&](const char* key, Json value) { return edited({{key, std::move(value)}}); };
    auto without = [&](const char* key) { return edited({{key, std::nullopt}}); };
    // Rows with two bad columns pin the order of the checks: kind, then id, then context_id before
    // group_id, with position and scale later. JSON has no number for NaN, so it appears here as
    // text. An array has no named columns and therefore fails at the first one, kind.
    const std::vector<Case> cases = {
        {"no kind before a bad scale", edited({{"kind", std::nullopt}, {"scale", Json("NaN")}}),
         "canvas group member kind is invalid"},
        {"kind in capitals", with("kind", "App"), "canvas group member kind is invalid"},
        {"kind as number", with("kind", 1), "canvas group member kind is invalid"},
        {"no id before a bad x", edited({{"id", std::nullopt}, {"position_x", Json("1")}}),
         "canvas group member id is invalid"},
        {"context id as number before a null group", edited({{"context_id", Json(7)}, {"group_id", Json(nullptr)}}),
         "canvas group member context_id is invalid"},
        {"null group", with("group_id", nullptr), "canvas group member group_id is invalid"},
        {"x as text", with("position_x", "1"), "canvas group member position_x is invalid"},
        {"no y", without("position_y"), "canvas group member position_y is invalid"},
        {"scale not finite", with("scale", "NaN"), "canvas group member scale is invalid"},
        {"scale null", with("scale", nullptr), "canvas group member scale is invalid"},
        {"not an object", Json::array({"note"}), "canvas group member kind is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = canvas_group_fallout::parse_member_row(c.row);
        // No case expects "OK", so a bad row that is accepted fails here under its case name.
        EXPECT_EQ(result ? "OK" : result.error().to_string(), c.expected);
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations
