#include "plugins/window/attach_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bc::plugins::window::attach_registry {
namespace {

using Labels = std::vector<std::string>;

// Registers a chain w1 under w0, w2 under w1, ... up to w<n>.
void registry_test_chain(int n) {
    for (int i = 1; i <= n; ++i) {
        ASSERT_TRUE(register_attach("w" + std::to_string(i), "w" + std::to_string(i - 1), 0));
    }
}

TEST(AttachRegistry, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a window under itself is a cycle",
         [] {
             EXPECT_FALSE(register_attach("search", "search", 0));
             EXPECT_EQ(size(), 0u);
         }},
        {"a two-window cycle is refused and leaves the registry as it was",
         [] {
             ASSERT_TRUE(register_attach("search", "agent", 0));
             EXPECT_FALSE(register_attach("agent", "search", 3));
             EXPECT_FALSE(entry("agent"));
             EXPECT_EQ(entry("search"), (AttachedWindow{"agent", 0, 0}));
         }},
        {"a cycle through a chain of 40 windows is refused however far up it closes",
         [] {
             registry_test_chain(39);
             EXPECT_FALSE(register_attach("w0", "w39", 0));
             EXPECT_FALSE(register_attach("w1", "w39", 0));
             EXPECT_FALSE(entry("w0"));
             EXPECT_EQ(entry("w1"), (AttachedWindow{"w0", 0, 0}));
             // A long chain without a cycle is fine.
             EXPECT_TRUE(register_attach("w40", "w39", 0));
         }},
        {"moving to another parent reports the old one and keeps the raise order",
         [] {
             ASSERT_TRUE(register_attach("search", "main", 0));
             EXPECT_EQ(mark_raised("search"), "main");
             auto moved = register_attach("search", "agent", 2);
             ASSERT_TRUE(moved);
             EXPECT_EQ(*moved, "main");
             EXPECT_EQ(entry("search"), (AttachedWindow{"agent", 1, 2}));
         }},
        {"the same parent again changes the layer only",
         [] {
             ASSERT_TRUE(register_attach("search", "main", 0));
             (void)mark_raised("search");
             auto again = register_attach("search", "main", -4);
             ASSERT_TRUE(again);
             EXPECT_EQ(*again, std::nullopt);
             EXPECT_EQ(entry("search"), (AttachedWindow{"main", 1, -4}));
         }},
        {"children sort by layer, then raise order (never raised first), then label",
         [] {
             for (const char* label : {"search", "files", "preview"}) ASSERT_TRUE(register_attach(label, "main", 0));
             ASSERT_TRUE(register_attach("toasts", "main", -1));
             ASSERT_TRUE(register_attach("elsewhere", "agent", -9));
             (void)mark_raised("preview");
             (void)mark_raised("toasts");
             EXPECT_EQ(children_sorted("main"), (Labels{"toasts", "files", "search", "preview"}));
         }},
        {"labels compare as bytes, a prefix first",
         [] {
             for (const char* label : {"ab", "\xc3\xa9", "a", "B"}) ASSERT_TRUE(register_attach(label, "main", 0));
             EXPECT_EQ(children_sorted("main"), (Labels{"B", "a", "ab", "\xc3\xa9"}));
         }},
        {"a raise of an unknown label uses up a raise order",
         [] {
             ASSERT_TRUE(register_attach("search", "main", 0));
             EXPECT_EQ(mark_raised("nobody"), std::nullopt);
             EXPECT_EQ(mark_raised("search"), "main");
             EXPECT_EQ(entry("search")->raise_order, 2u);
         }},
        {"children of an unregistered parent keep naming it",
         [] {
             ASSERT_TRUE(register_attach("agent", "main", 0));
             ASSERT_TRUE(register_attach("search", "agent", 0));
             unregister_attach("agent");
             unregister_attach("never-there");
             EXPECT_EQ(children_sorted("agent"), Labels{"search"});
             EXPECT_EQ(children_sorted("main"), Labels{});
         }},
        {"a label without children has none", [] { EXPECT_EQ(children_sorted("main"), Labels{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset();
        c.run();
    }
    testing::reset();
}

}  // namespace
}  // namespace bc::plugins::window::attach_registry
