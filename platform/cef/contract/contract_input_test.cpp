// The contract of a user's keys and a page's permission prompts: what the
// client's keyboard handler takes never reaches the page, and a prompt the
// permission handler answers is never the engine's own. Headless Chromium
// has neither and skips.

#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractInput : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractInput, ContractEngines, EngineNames);

TYPED_TEST(ContractInput, AKeyTheKeyboardHandlerTakesNeverReachesThePage) {
    BC_CONTRACT_REQUIRE(Capability::key_input);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "keys"}}), context);
    struct Case {
        std::string name;
        KeyEvent key;
        bool reaches_page;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"Control+W", {KeyEventType::raw_key_down, kEventFlagControlDown, 87}, false, {"pre_key 0 4 87"}},
        {"W", {KeyEventType::raw_key_down, 0, 87}, true, {"pre_key 0 0 87", "key 0 87"}},
        {"Control+W released", {KeyEventType::key_up, kEventFlagControlDown, 87}, true, {"pre_key 2 4 87", "key 2 87"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mark = tab.mark();
        EXPECT_EQ(this->harness().press_key(tab.browser, c.key), c.reaches_page);
        EXPECT_EQ(tab.since(mark), c.lines);
    }
    this->close(tab);
}

TYPED_TEST(ContractInput, APromptThePermissionHandlerAnswersIsNotTheEnginesOwn) {
    BC_CONTRACT_REQUIRE(Capability::permission_prompts);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "prompts"}}), context);
    const auto denied = this->harness().show_permission_prompt(tab.browser, "https://denied.test", 1u << 5);
    ASSERT_TRUE(denied);
    EXPECT_EQ(*denied, std::optional<PermissionResult>(PermissionResult::deny));
    const auto left = this->harness().show_permission_prompt(tab.browser, "https://other.test", 1u << 5);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::nullopt);
    EXPECT_EQ(lines_with(tab.lines(), "prompt "),
              (Lines{"prompt https://denied.test 32", "prompt https://other.test 32"}));
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
