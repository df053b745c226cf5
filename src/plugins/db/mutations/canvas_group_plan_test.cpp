/*
 * Tests the planner that decides what happens to canvas groups when members leave: which remaining
 * members still touch, which cluster keeps the group, which gets a new one and who ends up in
 * none. plan_cases builds a table of layouts with their expected updates, and the first test runs
 * each layout through plan_group_fallout in several row orders, because the plan must not depend
 * on how rows arrive. The other tests cover the colours of new groups and check
 * connected_components, both against a plain search over all pairs and with values that are not
 * numbers.
 */
#include "plugins/db/mutations/canvas_group_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/canvas_geometry.hpp"
#include "util/json_record.hpp"

namespace {

namespace plan = bc::plugins::db::mutations::canvas_group_plan;
using bc::plugins::db::types::mutation::CanvasGroupCreateArgs;
using bc::plugins::db::types::mutation::CanvasGroupMemberKind;
using bc::plugins::db::types::mutation::CanvasGroupMemberPatchArgs;
using bc::plugins::db::types::mutation::CanvasGroupMemberRef;
using bc::plugins::db::types::mutation::CanvasGroupUpdateArgs;
using plan::GroupMemberRow;
using plan::Rect;
using Kind = CanvasGroupMemberKind;
using Rows = std::vector<GroupMemberRow>;
using Patches = std::vector<CanvasGroupMemberPatchArgs>;

constexpr const char* ctx1 = "ctx-1";
constexpr const char* ctx2 = "ctx-2";

// Layouts are written in pixels of the 1440 x 900 reference viewport.
double px_x(double px) { return px / 1440.0; }
// Each axis has its own divisor, so the same pixel distance is two different fractions: 10 px is
// about 0.0069 across and 0.0111 down.
double px_y(double px) { return px / 900.0; }

GroupMemberRow row(Kind kind, std::string id, std::string group, double x, double y, double scale = 1,
                   std::string context = ctx1) {
    return {{kind, std::move(id)}, std::move(context), std::move(group), px_x(x), px_y(y), scale};
}

CanvasGroupMemberRef ref(Kind kind, std::string id) { return {kind, std::move(id)}; }

// expected is the group the member is in now and target the one it ends in, where no value means
// no group. The last two fields leave position and scale unset, as the plans expected here regroup
// members without moving or resizing them.
CanvasGroupMemberPatchArgs patch(Kind kind, std::string id, std::string expected, std::optional<std::string> target) {
    return {{kind, std::move(id)}, std::move(expected), std::move(target), std::nullopt, std::nullopt};
}

std::optional<std::string> none() { return std::nullopt; }

// Two pairs of notes 510 px apart and the app between them, which departs.
void add_bridged(Rows& rows, const std::string& group, const std::string& p, const char* context = ctx1) {
    // A note at scale 1 is 240 px wide, so a ends at 240 and b starts 10 px later, the widest gap
    // that still counts as contact. b ends at 490 and c starts at 1000, too far to touch once the
    // app is gone.
    rows.push_back(row(Kind::Note, p + "a", group, 0, 0, 1, context));
    rows.push_back(row(Kind::Note, p + "b", group, 250, 0, 1, context));
    rows.push_back(row(Kind::App, p + "x", group, 500, 0, 1, context));
    rows.push_back(row(Kind::Note, p + "c", group, 1000, 0, 1, context));
    rows.push_back(row(Kind::Note, p + "d", group, 1250, 0, 1, context));
}

void add_bridged_patches(Patches& patches, const std::string& group, const std::string& p,
                         const std::string& first_pair, const std::string& second_pair) {
    // Within a group the plan lists patches by kind (App, File, Note, Split) and then by id, so
    // the app comes before the notes whatever its id.
    patches.push_back(patch(Kind::App, p + "x", group, none()));
    patches.push_back(patch(Kind::Note, p + "a", group, first_pair));
    patches.push_back(patch(Kind::Note, p + "b", group, first_pair));
    patches.push_back(patch(Kind::Note, p + "c", group, second_pair));
    patches.push_back(patch(Kind::Note, p + "d", group, second_pair));
}

// One layout and the plan it must give. expected holds one update per context, so an empty list
// means that nothing has to change.
struct PlanCase {
    std::string name;
    Rows rows;
    std::vector<CanvasGroupMemberRef> departing;
    // Steers which cluster keeps the old group, if the anchor is in a cluster of two or more: with
    // two equal pairs, naming d gives g1 to the second pair instead of the first.
    std::optional<CanvasGroupMemberRef> anchor;
    std::unordered_map<std::string, std::string> colors;
    std::vector<CanvasGroupUpdateArgs> expected;
};

std::vector<PlanCase> plan_cases() {
    std::vector<PlanCase> cases;

    // An expected update reads in the order context, groups to create, groups to delete, member
    // patches. With both members gone the group is deleted, and the same update patches them to no
    // group.
    cases.push_back(
        {"all depart",
         {row(Kind::Note, "a", "g1", 0, 0), row(Kind::Note, "b", "g1", 250, 0)},
         {ref(Kind::Note, "a"), ref(Kind::Note, "b")},
         std::nullopt,
         {{"g1", "#48C2FF"}},
         {{ctx1, {}, {"g1"}, {patch(Kind::Note, "a", "g1", none()), patch(Kind::Note, "b", "g1", none())}}}});

    // The untouched group and the member in no row change nothing.
    cases.push_back(
        {"a pair, one leaves",
         {row(Kind::Note, "p", "g9", 0, 0), row(Kind::Note, "a", "g1", 0, 0), row(Kind::Note, "q", "g9", 250, 0),
          row(Kind::Note, "b", "g1", 250, 0)},
         {ref(Kind::Note, "b"), ref(Kind::Note, "ghost")},
         std::nullopt,
         {{"g1", "#48C2FF"}, {"g9", "#FFA348"}},
         {{ctx1, {}, {"g1"}, {patch(Kind::Note, "a", "g1", none()), patch(Kind::Note, "b", "g1", none())}}}});

    // a ends at 240, b covers 250 to 490 and c starts at 500, so b is the only link between the
    // outer two.
    const Rows row_of_three = {row(Kind::Note, "a", "g1", 0, 0), row(Kind::Note, "b", "g1", 250, 0),
                               row(Kind::Note, "c", "g1", 500, 0)};
    // Without b there are 260 px between a and c. A single member cannot hold a group, so both are
    // released although only b departs.
    cases.push_back({"three in a row, the middle leaves",
                     row_of_three,
                     {ref(Kind::Note, "b")},
                     std::nullopt,
                     {},
                     {{ctx1,
                       {},
                       {"g1"},
                       {patch(Kind::Note, "a", "g1", none()), patch(Kind::Note, "b", "g1", none()),
                        patch(Kind::Note, "c", "g1", none())}}}});
    // a and b still touch and keep g1. They are listed with the same group before and after
    // because apply_group_update wants all current members of a group that loses one; a patch
    // without a change is not written.
    cases.push_back({"three in a row, the last leaves",
                     row_of_three,
                     {ref(Kind::Note, "c")},
                     std::nullopt,
                     {},
                     {{ctx1,
                       {},
                       {},
                       {patch(Kind::Note, "a", "g1", "g1"), patch(Kind::Note, "b", "g1", "g1"),
                        patch(Kind::Note, "c", "g1", none())}}}});

    {
        // With no anchor and two clusters of equal size, the pair holding the smallest member key,
        // a, keeps g1. That group already uses #48C2FF, the first palette colour, so the new group
        // takes the second, #FFA348.
        PlanCase c{
            "two pairs bridged by a departing app", {}, {ref(Kind::App, "x")}, std::nullopt, {{"g1", "#48C2FF"}}, {}};
        add_bridged(c.rows, "g1", "");
        CanvasGroupUpdateArgs u{ctx1, {{"new-1", "#FFA348"}}, {}, {}};
        add_bridged_patches(u.members, "g1", "", "g1", "new-1");
        c.expected.push_back(u);
        // Pushed as a copy, because the next two cases start from c and its expected update.
        cases.push_back(c);

        PlanCase anchored = c;
        anchored.name = "two pairs bridged, the anchor in the second pair";
        anchored.anchor = ref(Kind::Note, "d");
        anchored.expected[0].members.clear();
        add_bridged_patches(anchored.expected[0].members, "g1", "", "new-1", "g1");
        cases.push_back(anchored);

        PlanCase lower = c;
        lower.name = "a group colour in lower case leaves the palette colour free";
        lower.colors = {{"g1", "#48c2ff"}};
        lower.expected[0].create_groups = {{"new-1", "#48C2FF"}};
        cases.push_back(lower);
    }

    // The trio outranks the pair with the smaller key; the lone anchor has no say.
    cases.push_back(
        {"an anchor left alone",
         {row(Kind::Note, "a", "g1", 0, 0), row(Kind::Note, "b", "g1", 250, 0), row(Kind::Note, "c", "g1", 0, 400),
          row(Kind::Note, "d", "g1", 250, 400), row(Kind::Note, "e", "g1", 500, 400),
          row(Kind::Note, "z", "g1", 2000, 2000), row(Kind::App, "x", "g1", 0, 160)},
         {ref(Kind::App, "x")},
         ref(Kind::Note, "z"),
         {},
         {{ctx1,
           {{"new-1", "#48C2FF"}},
           {},
           {patch(Kind::App, "x", "g1", none()), patch(Kind::Note, "a", "g1", "new-1"),
            patch(Kind::Note, "b", "g1", "new-1"), patch(Kind::Note, "c", "g1", "g1"),
            patch(Kind::Note, "d", "g1", "g1"), patch(Kind::Note, "e", "g1", "g1"),
            patch(Kind::Note, "z", "g1", none())}}}});

    // c lies far below and leaves, which makes the planner look at g1 while the outcome depends on
    // a and b alone. If they touch, both stay; if not, each is alone and the group is deleted.
    const auto pair_with_leaver = [](const std::string& name, double bx, double by, bool touching) {
        PlanCase c{name,
                   {row(Kind::Note, "a", "g1", 0, 0), row(Kind::Note, "b", "g1", bx, by),
                    row(Kind::Note, "c", "g1", 0, 1000)},
                   {ref(Kind::Note, "c")},
                   std::nullopt,
                   {},
                   {}};
        const std::optional<std::string> target = touching ? std::optional<std::string>("g1") : none();
        c.expected.push_back({ctx1,
                              {},
                              touching ? std::vector<std::string>{} : std::vector<std::string>{"g1"},
                              {patch(Kind::Note, "a", "g1", target), patch(Kind::Note, "b", "g1", target),
                               patch(Kind::Note, "c", "g1", none())}});
        return c;
    };
    // With the 10 px gap added, the overlap of a and b is 240 - 250 + 10 = 0 across and 150 + 10 =
    // 160 down. Zero on one axis is enough when the other is clearly positive; at 250.1 the first
    // becomes -0.1 and contact ends.
    cases.push_back(pair_with_leaver("10 px apart", 250, 0, true));
    cases.push_back(pair_with_leaver("10.1 px apart", 250.1, 0, false));
    cases.push_back(pair_with_leaver("10 px below", 0, 160, true));
    cases.push_back(pair_with_leaver("10.1 px below", 0, 160.1, false));
    // At (250, 160) both overlaps are 0, a mere corner, which is no contact. At (245, 155) both
    // are 5 and the notes touch.
    cases.push_back(pair_with_leaver("grown rectangles meeting at a corner", 250, 160, false));
    cases.push_back(pair_with_leaver("5 px diagonal", 245, 155, true));

    // b and c touch a only through its doubled width and height.
    cases.push_back({"scale 2",
                     {row(Kind::Note, "a", "g1", 0, 0, 2), row(Kind::Note, "b", "g1", 490, 0),
                      row(Kind::Note, "c", "g1", 0, 310), row(Kind::Note, "d", "g1", 2000, 2000)},
                     {ref(Kind::Note, "d")},
                     std::nullopt,
                     {},
                     {{ctx1,
                       {},
                       {},
                       {patch(Kind::Note, "a", "g1", "g1"), patch(Kind::Note, "b", "g1", "g1"),
                        patch(Kind::Note, "c", "g1", "g1"), patch(Kind::Note, "d", "g1", none())}}}});

    // The file touches the app only through the app's width, the split the
    // app only through the app height it takes; the note is 15 px past the
    // file's 120 px.
    cases.push_back(
        {"the size of each kind",
         {row(Kind::App, "a", "g1", 0, 0), row(Kind::File, "f", "g1", 490, 0), row(Kind::Note, "n", "g1", 625, 0),
          row(Kind::Split, "s", "g1", 0, -295), row(Kind::Note, "z", "g1", 2000, 2000)},
         {ref(Kind::Note, "z")},
         std::nullopt,
         {},
         {{ctx1,
           {},
           {},
           {patch(Kind::App, "a", "g1", "g1"), patch(Kind::File, "f", "g1", "g1"), patch(Kind::Note, "n", "g1", none()),
            patch(Kind::Note, "z", "g1", none()), patch(Kind::Split, "s", "g1", "g1")}}}});

    {
        // Each of the five groups loses a member. The two bridged ones split and need new groups,
        // while g3, g4 and g5 are each left with one note and are deleted. The new groups take the
        // first and second palette colours again.
        PlanCase c{"all five palette colours in use",
                   {},
                   {ref(Kind::App, "1x"), ref(Kind::App, "2x"), ref(Kind::Note, "3b"), ref(Kind::Note, "4b"),
                    ref(Kind::Note, "5b")},
                   std::nullopt,
                   {{"g1", "#4854FF"}, {"g2", "#48FFB6"}, {"g3", "#D448FF"}, {"g4", "#FFA348"}, {"g5", "#48C2FF"}},
                   {}};
        add_bridged(c.rows, "g1", "1");
        add_bridged(c.rows, "g2", "2");
        CanvasGroupUpdateArgs u{ctx1, {{"new-1", "#48C2FF"}, {"new-2", "#FFA348"}}, {"g3", "g4", "g5"}, {}};
        add_bridged_patches(u.members, "g1", "1", "g1", "new-1");
        add_bridged_patches(u.members, "g2", "2", "g2", "new-2");
        for (const std::string g : {"3", "4", "5"}) {
            c.rows.push_back(row(Kind::Note, g + "a", "g" + g, 0, 0));
            c.rows.push_back(row(Kind::Note, g + "b", "g" + g, 250, 0));
            u.members.push_back(patch(Kind::Note, g + "a", "g" + g, none()));
            u.members.push_back(patch(Kind::Note, g + "b", "g" + g, none()));
        }
        c.expected.push_back(u);
        cases.push_back(c);
    }

    // Groups go in id order (new ids and colours follow it), elements in
    // context order.
    {
        PlanCase c{"two contexts",
                   {},
                   {ref(Kind::App, "1x"), ref(Kind::App, "2x")},
                   std::nullopt,
                   {{"g1", "#48C2FF"}, {"g2", "#FFA348"}},
                   {}};
        // The lower group id sits in the later context, so group order and update order disagree:
        // g1 is planned first and gets new-1, though its update comes second.
        add_bridged(c.rows, "g1", "1", ctx2);
        add_bridged(c.rows, "g2", "2", ctx1);
        // Colours in use count across contexts. Looking at ctx-2 alone, new-1 could take #FFA348,
        // but g2 in ctx-1 holds it, so new-1 gets the third palette colour and new-2 the fourth.
        CanvasGroupUpdateArgs first{ctx1, {{"new-2", "#48FFB6"}}, {}, {}};
        add_bridged_patches(first.members, "g2", "2", "g2", "new-2");
        CanvasGroupUpdateArgs second{ctx2, {{"new-1", "#D448FF"}}, {}, {}};
        add_bridged_patches(second.members, "g1", "1", "g1", "new-1");
        c.expected = {first, second};
        cases.push_back(c);
    }

    // Ids are compared as the database writes them; callers must not pass
    // them as received.
    cases.push_back({"a departing id in upper case matches no row",
                     {row(Kind::Note, "5f1c0a2e-0000-4000-8000-0000000000ab", "g1", 0, 0),
                      row(Kind::Note, "5f1c0a2e-0000-4000-8000-0000000000cd", "g1", 250, 0)},
                     {ref(Kind::Note, "5F1C0A2E-0000-4000-8000-0000000000AB")},
                     std::nullopt,
                     {},
                     {}});

    return cases;
}

// The counter sits behind a shared pointer because copying a std::function copies the lambda; all
// copies then draw from one count. Each call of counting_ids starts again at new-1, so each
// planned row order needs its own call to match the expected ids.
std::function<std::string()> counting_ids() {
    auto next = std::make_shared<int>(0);
    return [next] { return "new-" + std::to_string(++*next); };
}

std::string text(const std::vector<CanvasGroupUpdateArgs>& plan) { return bc::json::write(plan).dump(1); }

TEST(CanvasGroupPlanTest, PlansOfTheLayoutTableInAnyRowOrder) {
    for (const PlanCase& c : plan_cases()) {
        const std::unordered_set<CanvasGroupMemberRef> departing(c.departing.begin(), c.departing.end());

        std::vector<std::pair<std::string, Rows>> orders;
        orders.emplace_back("as given", c.rows);
        orders.emplace_back("reversed", Rows(c.rows.rbegin(), c.rows.rend()));
        for (unsigned seed : {1u, 2u, 3u}) {
            Rows shuffled = c.rows;
            std::mt19937 random(seed);
            std::shuffle(shuffled.begin(), shuffled.end(), random);
            orders.emplace_back("shuffled " + std::to_string(seed), std::move(shuffled));
        }

        for (const auto& [order, rows] : orders) {
            SCOPED_TRACE(c.name + ", rows " + order);
            const auto got = plan::plan_group_fallout(rows, departing, c.anchor, c.colors, counting_ids());
            EXPECT_EQ(text(got), text(c.expected));
            // Compares the values themselves too, so a difference that does not show in the JSON
            // text still fails.
            EXPECT_TRUE(got == c.expected);
        }
    }
}

TEST(CanvasGroupPlanTest, NewGroupColoursGoRoundThePaletteOnceAllAreUsed) {
    // Six bridged groups in one plan: the first five new groups take the
    // five palette colours in order, the sixth starts again at the count.
    Rows rows;
    std::unordered_set<CanvasGroupMemberRef> departing;
    std::vector<std::string> expected_colors;
    for (int g = 1; g <= 6; ++g) {
        const std::string p = std::to_string(g);
        // The six groups lie at the same coordinates. Contact counts only between members of one
        // group; otherwise the layouts would merge and the six splits would not happen.
        add_bridged(rows, "g" + p, p);
        departing.insert(ref(Kind::App, p + "x"));
    }
    const auto got = plan::plan_group_fallout(rows, departing, std::nullopt, {}, counting_ids());
    ASSERT_EQ(got.size(), 1u);
    std::vector<CanvasGroupCreateArgs> created = got[0].create_groups;
    const std::vector<CanvasGroupCreateArgs> expected = {{"new-1", "#48C2FF"}, {"new-2", "#FFA348"},
                                                         {"new-3", "#D448FF"}, {"new-4", "#48FFB6"},
                                                         {"new-5", "#4854FF"}, {"new-6", "#48C2FF"}};
    EXPECT_TRUE(created == expected) << bc::json::write(created).dump();
}

// Every pair compared, as the contact rule reads; the sweep must find the
// same clusters.
std::vector<std::vector<std::size_t>> pairwise_components(const std::vector<Rect>& rects) {
    const auto& geo = bc::types::canvas_geometry::canvas_geometry();
    const auto touch = [&](const Rect& a, const Rect& b) {
        // The overlap on each axis plus the gap, negative when the rectangles are further apart
        // than the gap. Contact needs one axis clearly above zero and the other not clearly below
        // it; the tolerance keeps rounding of pixel fractions from breaking an exact 10 px gap.
        const double ox = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x) + geo.gap.x;
        const double oy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y) + geo.gap.y;
        return (ox > geo.contact_epsilon.x && oy >= -geo.contact_epsilon.y) ||
               (ox >= -geo.contact_epsilon.x && oy > geo.contact_epsilon.y);
    };
    std::vector<bool> seen(rects.size());
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t start = 0; start < rects.size(); ++start) {
        if (seen[start]) continue;
        std::vector<std::size_t> cluster;
        std::vector<std::size_t> stack = {start};
        // Marked when pushed, not when popped, so an index reached from two neighbours enters the
        // stack once.
        seen[start] = true;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            cluster.push_back(i);
            for (std::size_t j = 0; j < rects.size(); ++j) {
                if (!seen[j] && touch(rects[i], rects[j])) {
                    seen[j] = true;
                    stack.push_back(j);
                }
            }
        }
        // Sorting undoes the order of the search, and since start only rises, clusters come out by
        // their smallest index. The test compares whole lists, so connected_components must return
        // the same order.
        std::sort(cluster.begin(), cluster.end());
        out.push_back(cluster);
    }
    return out;
}

TEST(CanvasGroupPlanTest, ComponentsMatchComparingEveryPair) {
    // Positions on a 5 px grid, so that exact gaps, corner meetings and
    // shared edges occur often.
    const double widths[] = {240, 120, 482.6666666666667};
    const double heights[] = {150, 75, 288};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> grid_x(0, 500);
        std::uniform_int_distribution<int> grid_y(0, 300);
        std::uniform_int_distribution<int> kind(0, 2);
        std::uniform_int_distribution<int> scale(1, 4);
        std::vector<Rect> rects;
        for (int i = 0; i < 200; ++i) {
            const int k = kind(random);
            const double s = scale(random) * 0.5;
            // A braced list is evaluated from left to right, so x is drawn before y and the draws
            // of a seed keep their order.
            rects.push_back(
                {px_x(grid_x(random) * 5.0), px_y(grid_y(random) * 5.0), px_x(widths[k]) * s, px_y(heights[k]) * s});
        }
        EXPECT_EQ(plan::connected_components(rects), pairwise_components(rects));
    }
}

TEST(CanvasGroupPlanTest, ARectangleWithoutANumberTouchesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Rect note{0, 0, px_x(240), px_y(150)};
    // Indexes 0 and 2 are notes 10 px apart, and 4 reaches from the origin to infinity and covers
    // both. 1 and 3 carry NaN directly; 5 gets one when its right edge is computed, since -inf +
    // inf is not a number. These three stay alone.
    const std::vector<Rect> rects = {note,
                                     {nan, 0, px_x(240), px_y(150)},
                                     {px_x(250), 0, px_x(240), px_y(150)},
                                     {0, 0, nan, px_y(150)},
                                     {0, 0, inf, inf},
                                     {-inf, 0, inf, px_y(150)}};
    const std::vector<std::vector<std::size_t>> expected = {{0, 2, 4}, {1}, {3}, {5}};
    EXPECT_EQ(plan::connected_components(rects), expected);
    // Index i becomes 5 - i. With a NaN operand, std::min and std::max answer by argument order,
    // so a result that holds in one order need not hold in the other.
    std::vector<Rect> reversed(rects.rbegin(), rects.rend());
    const std::vector<std::vector<std::size_t>> expected_reversed = {{0}, {1, 3, 5}, {2}, {4}};
    EXPECT_EQ(plan::connected_components(reversed), expected_reversed);
}

}  // namespace
