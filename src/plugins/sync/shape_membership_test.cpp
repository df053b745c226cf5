/*
 * Checks the stored form, the row operations, the recovery bookkeeping and the materialisation of
 * messages, with nearly all input written as JSON text. The helpers turn that text into
 * memberships and messages, and turn results back into short strings, so expectations compare as
 * plain text. Several tests are one running story: a membership is moved or passed from one step
 * into the next, so the order of the steps inside a test matters. The error tests go case by case
 * and start each from its own input.
 */
#include "plugins/sync/shape_membership.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/sync/json.hpp"
#include "plugins/sync/testing_server.hpp"

namespace bc::plugins::db::sync {
namespace {

// EXPECT is used since ASSERT cannot return from a function that yields a value. A failed read is
// recorded and the test goes on with an empty membership, so the error is never dereferenced as a
// value.
ShapeMembership membership_test_read(std::string_view text) {
    auto membership = ShapeMembership::from_json(testing::test_json(text));
    EXPECT_TRUE(membership) << membership.error().to_string();
    return membership ? *membership : ShapeMembership{};
}

// The text has its object keys in ascending order, so expected strings must list them that way
// too.
std::string membership_test_write(const ShapeMembership& membership) {
    auto written = membership.to_json();
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? stable_json_string(*written) : "";
}

// One line per message: "U id", "D id [echo]", "C", "R".
std::vector<std::string> membership_test_lines(const std::vector<ParsedShapeMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
        if (auto* upsert = std::get_if<ParsedUpsert>(&message)) {
            out.push_back("U " + stable_json_string(upsert->value));
        } else if (auto* deletion = std::get_if<ParsedDelete>(&message)) {
            // The suffixes tell the two sources of a delete apart: one resolved from a move-out
            // prints as "D r1", one the server sent with a value as "D r2 m9 +value".
            out.push_back("D " + deletion->id +
                          (deletion->last_client_mutation_id ? " " + *deletion->last_client_mutation_id : "") +
                          (deletion->value ? " +value" : ""));
        } else if (std::holds_alternative<ParsedControl>(message)) {
            out.push_back("C");
        } else {
            // Only ParsedMustRefetch is left here. A new alternative in the variant would also
            // print as "R" unless it gets its own branch.
            out.push_back("R");
        }
    }
    return out;
}

// A message that does not decode is recorded as a failure and left out, so the returned list can
// be shorter than the array in the text.
std::vector<ElectricShapeMessage> membership_test_messages(std::string_view text) {
    std::vector<ElectricShapeMessage> out;
    for (const auto& element : testing::test_json(text)) {
        auto message = decode_shape_message(element);
        EXPECT_TRUE(message) << message.error().to_string();
        if (message) out.push_back(std::move(*message));
    }
    return out;
}

TEST(ShapeMembership, StoredFormRoundTrips) {
    // An empty object is a valid stored form. Writing it back always gives disjunct_positions and
    // rows, while the recovery fields are left out when empty.
    EXPECT_EQ(membership_test_write(membership_test_read("{}")), R"({"disjunct_positions":[],"rows":{}})");
    const std::string full =
        R"({"disjunct_positions":[[0,1],[1]],"recovery_deletes":{"r1":"m1"},"recovery_present":["r1"],)"
        R"("rows":{"a":{"active_conditions":[true,false],"pending_delete":false,"tags":[{"pos":0,"value":"x"},{"pos":1,"value":"y"}]},)"
        R"("b":{"active_conditions":null,"pending_delete":false,"pending_value":{"id":"b"},"tags":[]}}})";
    // Row "a" has no pending_value and must be written without one, while absent conditions, as in
    // row "b", are written as an explicit null.
    const auto membership = membership_test_read(full);
    EXPECT_EQ(membership_test_write(membership), stable_json_string(testing::test_json(full)));
    // A string holding the text reads the same; missing conditions read as absent.
    auto from_string = ShapeMembership::from_json(Json(full));
    ASSERT_TRUE(from_string);
    EXPECT_EQ(*from_string, membership);
    EXPECT_EQ(membership_test_read(R"({"rows":{"c":{"tags":[]}}})").rows.at("c").active_conditions, std::nullopt);

    struct Case {
        Json value;
        std::string error;
    };
    // Text that does not parse has its own message, followed by the parser's detail, hence the
    // prefix comparison below. Positions must be whole and not negative: -1 or 1.5 is refused, not
    // converted to the unsigned field.
    const std::vector<Case> cases = {
        {Json("{nope"), "failed to parse stored shape membership: "},
        {Json(3), "failed to decode shape membership"},
        {testing::test_json(R"({"rows":{"a":{"tags":[{"pos":-1,"value":"x"}]}}})"),
         "failed to decode shape membership"},
        {testing::test_json(R"({"rows":{"a":{"tags":[{"pos":1.5,"value":"x"}]}}})"),
         "failed to decode shape membership"},
        {testing::test_json(R"({"rows":{"a":{"tags":[{"pos":1}]}}})"), "failed to decode shape membership"},
        {testing::test_json(R"({"disjunct_positions":"x"})"), "failed to decode shape membership"},
        {testing::test_json(R"({"rows":{"a":{"pending_delete":"yes"}}})"), "failed to decode shape membership"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto read = ShapeMembership::from_json(c.value);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
    }
}

TEST(ShapeMembership, RowOperationsAndRecovery) {
    ShapeMembership m;
    // The row is created by its first tag. This tag is what keeps "a" in the map once its held
    // value is finished.
    m.apply_change("a", {{0, "x"}}, {});
    m.defer_upsert("a", testing::test_json(R"({"id":"a","n":1,"k":1})"));
    // A later held value is merged over the earlier one.
    m.defer_upsert("a", testing::test_json(R"({"id":"a","n":2})"));
    // n goes from 1 to 2, while k stays at 1 because the second value does not mention it.
    EXPECT_EQ(stable_json_string(*m.rows.at("a").pending_value), R"({"id":"a","k":1,"n":2})");
    m.finish_upsert("a");
    EXPECT_EQ(m.rows.at("a").pending_value, std::nullopt);  // kept: it still has a tag
    // Unlike "a", this row holds nothing but the value, so finishing it leaves an empty row, which
    // is erased.
    m.defer_upsert("b", Json{{"id", "b"}});
    m.finish_upsert("b");
    EXPECT_FALSE(m.rows.contains("b"));
    m.defer_delete("a");
    // Comparing the whole row shows that the tag (0, "x") went as well, not just a held value.
    EXPECT_EQ(m.rows.at("a"), (ShapeMembershipRow{.pending_delete = true}));
    // A held value and a held delete exclude each other; whichever was deferred last wins.
    m.defer_upsert("a", Json{{"id", "a"}});
    EXPECT_FALSE(m.rows.at("a").pending_delete);
    m.defer_delete("a");
    // Row "c" has a tag but no held delete, so the reset drops it together with the disjuncts.
    // Only "a" survives, since its delete is still owed.
    m.apply_change("c", {{0, "x"}}, {});
    m.disjunct_positions = {{0}};
    m.reset_for_refetch();
    EXPECT_EQ(membership_test_write(m),
              R"({"disjunct_positions":[],"rows":{"a":{"active_conditions":null,"pending_delete":true,"tags":[]}}})");

    // r2 is named twice and the later mutation id wins, giving m3.
    m.begin_stale_recovery({{"r2", "m1"}, {"r1", "m2"}, {"r2", "m3"}});
    EXPECT_EQ(m.recovery_deletes, (std::map<std::string, std::string>{{"r1", "m2"}, {"r2", "m3"}}));
    // Marks r2 as delivered by the refetch, so only r1 is still to be deleted. The first finish
    // clears the state, which is why the second returns nothing.
    m.recovery_present.insert("r2");
    EXPECT_EQ(m.finish_stale_recovery(), (std::vector<RecoveryDelete>{{"r1", "m2"}}));
    EXPECT_TRUE(m.finish_stale_recovery().empty());
    m.finish_delete("a");
    EXPECT_TRUE(m.rows.empty());
}

TEST(ShapeMembership, MaterialisationOfChangesAndMoves) {
    ShapeMembership m;
    // A tag is split at "/" and the index of each part is its position: "a/b" gives (0, a) and (1,
    // b), "/c" gives only (1, c) as its empty part is skipped. The insert without a value counts
    // as a control. The last message is handled as a move by its event, although it also has an
    // operation; it takes (1, b) from r1 and yields no message, as r1 has other tags.
    auto first = materialize_shape_messages(membership_test_messages(R"([
            {"headers":{"operation":"insert","tags":["a/b","/c"]},"value":{"id":"r1","v":1}},
            {"headers":{"operation":"insert","tags":["z"]},"value":{"id":"r2"}},
            {"headers":{"operation":"insert"}},
            {"headers":{"control":"up-to-date"}},
            {"headers":{"event":"move-out","operation":"delete","patterns":[{"pos":1,"value":"b"}]}}
        ])"),
                                            std::move(m), false);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(membership_test_lines(first->messages),
              (std::vector<std::string>{R"(U {"id":"r1","v":1})", R"(U {"id":"r2"})", "C", "C"}));
    m = std::move(first->membership);
    // These come from r1's two tags. The tag of r2, which alone would give [[0]], does not replace
    // them.
    EXPECT_EQ(m.disjunct_positions, (std::vector<std::vector<std::uint64_t>>{{0, 1}, {1}}));
    EXPECT_EQ(m.rows.at("r1").tags, (std::set<ShapeTag>{{0, "a"}, {1, "c"}}));

    // Without conditions a row leaves when its last tag goes. Taking (0, a) still leaves (1, c),
    // so only the second move-out deletes r1. The id of r2 is read from a key given as an array.
    auto second = materialize_shape_messages(membership_test_messages(R"([
            {"headers":{"event":"move-out","patterns":[{"pos":0,"value":"a"}]}},
            {"headers":{"event":"move-out","patterns":[{"pos":1,"value":"c"}]}},
            {"headers":{"operation":"delete"},"key":["r2"],"value":{"last_client_mutation_id":"m9"}}
        ])"),
                                             std::move(m), false);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(membership_test_lines(second->messages), (std::vector<std::string>{"D r1", "D r2 m9 +value"}));
    EXPECT_TRUE(second->membership.rows.empty());

    // Rows with conditions: kept while one disjunct holds.
    ShapeMembership c = membership_test_read(
        R"({"disjunct_positions":[[0],[1]],"rows":{"q":{"tags":[{"pos":0,"value":"x"},{"pos":1,"value":"y"}],"active_conditions":[true,true]}}})");
    // Condition 0 turns false, giving [false, true]; the disjunct [1] still holds, so no delete is
    // produced.
    auto out0 = materialize_shape_messages(
        membership_test_messages(R"([{"headers":{"event":"move-out","patterns":[{"pos":0,"value":"x"}]}}])"), c, false);
    ASSERT_TRUE(out0);
    EXPECT_TRUE(out0->messages.empty());
    // The move-in sets condition 0 to true again, so the row is back at [true, true].
    auto in = materialize_shape_messages(membership_test_messages(
                                             R"([{"headers":{"event":"move-in","patterns":[{"pos":0,"value":"x"}]}}])"),
                                         out0->membership, false);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->membership.rows.at("q").active_conditions, (std::vector<bool>{true, true}));
    // One event takes both positions, so neither disjunct holds and the row is deleted.
    auto out1 = materialize_shape_messages(
        membership_test_messages(
            R"([{"headers":{"event":"move-out","patterns":[{"pos":0,"value":"x"},{"pos":1,"value":"y"}]}}])"),
        in->membership, false);
    ASSERT_TRUE(out1);
    EXPECT_EQ(membership_test_lines(out1->messages), std::vector<std::string>{"D q"});
}

TEST(ShapeMembership, HeldWorkIsOfferedAgainAndPartialUpdatesKeepHeldColumns) {
    ShapeMembership m;
    m.defer_upsert("h", testing::test_json(R"({"id":"h","a":1,"b":2})"));
    m.defer_delete("d");
    m.recovery_deletes["x"] = "m1";
    // Even an empty response offers the held value again. The held delete of "d" has to wait,
    // because this response is not up to date.
    auto live = materialize_shape_messages({}, m, false);
    ASSERT_TRUE(live);
    EXPECT_EQ(membership_test_lines(live->messages), (std::vector<std::string>{R"(U {"a":1,"b":2,"id":"h"})"}));
    // The update names only b, so a = 1 comes from the held value, and "h" is not offered a second
    // time. Row "x" is inserted and then deleted, so it must not remain marked as present for the
    // recovery. The held delete of "d" comes last, now that the response is up to date.
    auto current = materialize_shape_messages(membership_test_messages(
                                                  R"([{"headers":{"operation":"update"},"value":{"id":"h","b":3}},
                                      {"headers":{"operation":"insert"},"value":{"id":"x"}},
                                      {"headers":{"operation":"delete"},"key":"x"}])"),
                                              m, true);
    ASSERT_TRUE(current);
    EXPECT_EQ(membership_test_lines(current->messages),
              (std::vector<std::string>{R"(U {"a":1,"b":3,"id":"h"})", R"(U {"id":"x"})", "D x", "D d"}));
    EXPECT_TRUE(current->membership.recovery_present.empty());
}

TEST(ShapeMembership, BadMessagesAreNamed) {
    struct Case {
        std::string messages;
        std::string error;
    };
    // Messages with empty headers are read as upserts, which is how they reach the value checks.
    // In the last case the tag "/x" sits at position 1 while the row has one condition, so the
    // move-out finds no entry to change.
    const std::vector<Case> cases = {
        {R"([{"headers":{"event":"teleport"}}])", "unsupported shape event teleport"},
        {R"([{"headers":{"operation":"upsert"},"value":{"id":"a"}}])", "unsupported shape operation upsert"},
        {R"([{"headers":{"operation":"delete"},"key":[]}])", "shape delete message is missing id"},
        {R"([{"headers":{"operation":"delete"},"key":5,"value":{"id":7}}])", "shape delete message is missing id"},
        {R"([{"headers":{},"value":[1]}])", "shape upsert value must be object"},
        {R"([{"headers":{},"value":{"id":1}}])", "missing or invalid string field id"},
        {R"([{"headers":{"tags":"a"},"value":{"id":"a"}}])", "shape tags header must be an array"},
        {R"([{"headers":{"removed_tags":[1]},"value":{"id":"a"}}])", "shape removed_tags header must contain strings"},
        {R"([{"headers":{"active_conditions":[true,1]},"value":{"id":"a"}}])",
         "shape active_conditions header must contain booleans"},
        {R"([{"headers":{"active_conditions":true},"value":{"id":"a"}}])",
         "shape active_conditions header must be an array"},
        {R"([{"headers":{"event":"move-in"}}])", "shape move event is missing patterns"},
        {R"([{"headers":{"event":"move-in","patterns":{}}}])", "shape move event patterns must be an array"},
        {R"([{"headers":{"event":"move-in","patterns":[1]}}])", "shape move event pattern must be an object"},
        {R"([{"headers":{"event":"move-in","patterns":[{"pos":-1,"value":"a"}]}}])",
         "shape move event pattern is missing pos"},
        {R"([{"headers":{"event":"move-in","patterns":[{"pos":1.5,"value":"a"}]}}])",
         "shape move event pattern is missing pos"},
        {R"([{"headers":{"event":"move-in","patterns":[{"pos":1,"value":2}]}}])",
         "shape move event pattern is missing value"},
        {R"([{"headers":{"tags":["/x"],"active_conditions":[true]},"value":{"id":"a"}},
            {"headers":{"event":"move-out","patterns":[{"pos":1,"value":"x"}]}}])",
         "shape active condition position is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages);
        // Each case gets a fresh empty membership, so a row from one cannot affect the next.
        auto out = materialize_shape_messages(membership_test_messages(c.messages), {}, false);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.error);
    }
    // Conditions can only be judged through the disjuncts. Row "q" has conditions but the
    // membership has no disjuncts, so the move-out fails instead of keeping or deleting the row.
    ShapeMembership no_dnf =
        membership_test_read(R"({"rows":{"q":{"tags":[{"pos":0,"value":"x"}],"active_conditions":[true]}}})");
    auto out = materialize_shape_messages(
        membership_test_messages(R"([{"headers":{"event":"move-out","patterns":[{"pos":0,"value":"x"}]}}])"), no_dnf,
        false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "shape membership is missing DNF positions for active conditions");
}

}  // namespace
}  // namespace bc::plugins::db::sync
