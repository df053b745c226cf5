// The contract of the application's key calls: each passes the tab's
// keyboard handler before the page, so what the handler takes (Control+W,
// with Shift too) never reaches it, and the page gets the others in order.

#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractKeys : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractKeys, ContractEngines, EngineNames);

// DevTools modifier bits: Control 2, Shift 8.
Json key(const char* type, const char* key, const char* code, int modifiers, int vk, const char* text = nullptr) {
    Json p{{"type", type}, {"key", key}, {"code", code}, {"modifiers", modifiers}, {"windowsVirtualKeyCode", vk}};
    if (text) p["text"] = text;
    return p;
}

TYPED_TEST(ContractKeys, TheKeyboardHandlerSeesEveryKeyCallFirstAndWhatItTakesNeverReachesThePage) {
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/keys"), context);
    struct Case {
        std::string name;
        Json params;
        Lines handler;
        // The page's list afterwards gains this (javascript only).
        std::vector<std::string> page;
    };
    const std::vector<Case> cases = {
        {"w",
         key("keyDown", "w", "KeyW", 0, 87, "w"),
         {"pre_key 0 0 87", "pre_key 3 0 87", "key 0 87", "key 3 87"},
         {"keydown w"}},
        {"w released", key("keyUp", "w", "KeyW", 0, 87), {"pre_key 2 0 87", "key 2 87"}, {"keyup w"}},
        {"Control+W", key("rawKeyDown", "w", "KeyW", 2, 87), {"pre_key 0 4 87"}, {}},
        {"Control+Shift+W", key("rawKeyDown", "W", "KeyW", 10, 87), {"pre_key 0 6 87"}, {}},
        {"Control+W released", key("keyUp", "w", "KeyW", 2, 87), {"pre_key 2 4 87", "key 2 87"}, {"keyup w ctrl"}},
        {"Enter",
         key("keyDown", "Enter", "Enter", 0, 13, "\r"),
         {"pre_key 0 0 13", "pre_key 3 0 13", "key 0 13", "key 3 13"},
         {"keydown Enter"}},
    };
    std::vector<std::string> page;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mark = tab.mark();
        EXPECT_TRUE(this->send_key(tab, c.params));
        const auto heard = [&] {
            return lines_with(tab.since(mark), "pre_key ").size() + lines_with(tab.since(mark), "key ").size();
        };
        EXPECT_TRUE(this->wait([&] { return heard() >= c.handler.size(); }));
        EXPECT_EQ(lines_with(tab.since(mark), "pre_key "), lines_with(c.handler, "pre_key "));
        EXPECT_EQ(lines_with(tab.since(mark), "key "), lines_with(c.handler, "key "));
        page.insert(page.end(), c.page.begin(), c.page.end());
    }
    if (!this->harness().missing(Capability::javascript)) {
        // The page's last report holds every key it got, in order.
        const Json want = page;
        EXPECT_TRUE(this->wait([&] {
            const auto hits = this->hits_named("keys");
            return std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.value == json::dump(want); });
        })) << "the page saw: "
            << (this->hits_named("keys").empty() ? "" : this->hits_named("keys").back().value);
        // A key sent after the dropped ones still arrives: nothing is stuck.
        EXPECT_TRUE(this->send_key(tab, key("keyDown", "x", "KeyX", 0, 88, "x")));
        const Json more = [&] {
            Json all = page;
            all.push_back("keydown x");
            return all;
        }();
        EXPECT_TRUE(this->wait([&] {
            const auto hits = this->hits_named("keys");
            return std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.value == json::dump(more); });
        }));
    }
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
