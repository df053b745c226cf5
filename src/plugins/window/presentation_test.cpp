/*
 * Drives the presentation gate through rows that each run a few marks and clears and then query
 * labels, pinning down that marks form a set of exact labels. The gate is one object for the whole
 * process, so it is emptied around the rows.
 */
#include "plugins/window/presentation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bc::plugins::window::presentation {
namespace {

TEST(PresentationGate, MarksAreASetOfExactLabels) {
    struct Case {
        std::string name;
        std::function<void()> operations;
        std::vector<std::pair<std::string, bool>> awaiting;
    };
    const std::vector<Case> cases = {
        {"an empty gate answers false", [] {}, {{"a", false}, {"", false}}},
        {"a mark", [] { await_frame("a"); }, {{"a", true}, {"b", false}}},
        {"marked twice, one resolve clears it",
         [] {
             await_frame("a");
             await_frame("a");
             resolve("a");
         },
         {{"a", false}}},
        {"resolving an unmarked label changes nothing",
         [] {
             await_frame("b");
             resolve("a");
         },
         {{"a", false}, {"b", true}}},
        {"labels compare byte for byte", [] { await_frame("Tab"); }, {{"Tab", true}, {"tab", false}, {"Tab ", false}}},
        {"one mark leaves the others alone",
         [] {
             await_frame("x");
             await_frame("y");
             resolve("x");
         },
         {{"x", false}, {"y", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row counts on an empty gate: a mark on `a` left by the second row would still be
        // there for a later row that expects false.
        testing::reset();
        c.operations();
        for (const auto& [label, expected] : c.awaiting) {
            EXPECT_EQ(is_awaiting_frame(label), expected) << label;
        }
    }
    // The last row leaves `y` marked, which later tests in this process would see.
    testing::reset();
}

}  // namespace
}  // namespace bc::plugins::window::presentation
