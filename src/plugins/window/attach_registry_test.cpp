#include "plugins/window/attach_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bc::plugins::window::attach_registry {
namespace {

using Labels = std::vector<std::string>;

// Registers a chain w1 under w0, w2 under w1, ... up to w<n>.
void registry_test_chain(AttachRegistry& r, int n) {
    for (int i = 1; i <= n; ++i) {
        ASSERT_TRUE(r.register_attach("w" + std::to_string(i), "w" + std::to_string(i - 1), 0));
    }
}

TEST(AttachRegistry, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(AttachRegistry&)> run;
    };
    const Case cases[] = {
        {"a window under itself is a cycle",
         [](AttachRegistry& r) {
             EXPECT_FALSE(r.register_attach("search", "search", 0));
             EXPECT_EQ(r.size(), 0u);
         }},
        {"a two-window cycle is refused and leaves the registry as it was",
         [](AttachRegistry& r) {
             ASSERT_TRUE(r.register_attach("search", "agent", 0));
             EXPECT_FALSE(r.register_attach("agent", "search", 3));
             EXPECT_FALSE(r.entry("agent"));
             EXPECT_EQ(r.entry("search"), (AttachedWindow{"agent", 0, 0}));
         }},
        {"a cycle through a chain of 40 windows is refused however far up it closes",
         [](AttachRegistry& r) {
             registry_test_chain(r, 39);
             EXPECT_FALSE(r.register_attach("w0", "w39", 0));
             EXPECT_FALSE(r.register_attach("w1", "w39", 0));
             EXPECT_FALSE(r.entry("w0"));
             EXPECT_EQ(r.entry("w1"), (AttachedWindow{"w0", 0, 0}));
             // A long chain without a cycle is fine.
             EXPECT_TRUE(r.register_attach("w40", "w39", 0));
         }},
        {"moving to another parent reports the old one and keeps the raise order",
         [](AttachRegistry& r) {
             ASSERT_TRUE(r.register_attach("search", "main", 0));
             EXPECT_EQ(r.mark_raised("search"), "main");
             auto moved = r.register_attach("search", "agent", 2);
             ASSERT_TRUE(moved);
             EXPECT_EQ(*moved, "main");
             EXPECT_EQ(r.entry("search"), (AttachedWindow{"agent", 1, 2}));
         }},
        {"the same parent again changes the layer only",
         [](AttachRegistry& r) {
             ASSERT_TRUE(r.register_attach("search", "main", 0));
             (void)r.mark_raised("search");
             auto again = r.register_attach("search", "main", -4);
             ASSERT_TRUE(again);
             EXPECT_EQ(*again, std::nullopt);
             EXPECT_EQ(r.entry("search"), (AttachedWindow{"main", 1, -4}));
         }},
        {"children sort by layer, then raise order (never raised first), then label",
         [](AttachRegistry& r) {
             for (const char* label : {"search", "files", "preview"}) ASSERT_TRUE(r.register_attach(label, "main", 0));
             ASSERT_TRUE(r.register_attach("toasts", "main", -1));
             ASSERT_TRUE(r.register_attach("elsewhere", "agent", -9));
             (void)r.mark_raised("preview");
             (void)r.mark_raised("toasts");
             EXPECT_EQ(r.children_sorted("main"), (Labels{"toasts", "files", "search", "preview"}));
         }},
        {"labels compare as bytes, a prefix first",
         [](AttachRegistry& r) {
             for (const char* label : {"ab", "\xc3\xa9", "a", "B"}) ASSERT_TRUE(r.register_attach(label, "main", 0));
             EXPECT_EQ(r.children_sorted("main"), (Labels{"B", "a", "ab", "\xc3\xa9"}));
         }},
        {"a raise of an unknown label uses up a raise order",
         [](AttachRegistry& r) {
             ASSERT_TRUE(r.register_attach("search", "main", 0));
             EXPECT_EQ(r.mark_raised("nobody"), std::nullopt);
             EXPECT_EQ(r.mark_raised("search"), "main");
             EXPECT_EQ(r.entry("search")->raise_order, 2u);
         }},
        {"children of an unregistered parent keep naming it",
         [](AttachRegistry& r) {
             ASSERT_TRUE(r.register_attach("agent", "main", 0));
             ASSERT_TRUE(r.register_attach("search", "agent", 0));
             r.unregister_attach("agent");
             r.unregister_attach("never-there");
             EXPECT_EQ(r.children_sorted("agent"), Labels{"search"});
             EXPECT_EQ(r.children_sorted("main"), Labels{});
         }},
        {"a label without children has none",
         [](AttachRegistry& r) { EXPECT_EQ(r.children_sorted("main"), Labels{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a registry of its own.
        AttachRegistry registry;
        c.run(registry);
    }
}

}  // namespace
}  // namespace bc::plugins::window::attach_registry
