// The contract of a user's keys and a page's permission prompts: what the
// client's keyboard handler takes never reaches the page, and a page that
// asks for a permission standing at Ask waits for the permission handler,
// whose answer it gets; a prompt the handler leaves gets the engine's own
// answer, which grants nothing.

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
    Tab tab = this->open(this->page("/keys"), context);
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
    const std::string asked = fmt::format("prompt {} {}", this->server().origin(), kPermissionRequestNotifications);
    struct Case {
        std::string name;
        std::optional<PermissionResult> answer;
        bool granted;
    };
    // An accept is kept for the site, so it comes last.
    const std::vector<Case> cases = {
        {"denied", PermissionResult::deny, false},
        {"left to the engine", std::nullopt, false},
        {"closed", PermissionResult::dismiss, false},
        {"allowed", PermissionResult::accept, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tab.client->set_permission_answer(c.answer);
        const auto mark = tab.mark();
        EXPECT_EQ(this->harness().ask_permission(tab.browser, kPermissionRequestNotifications), c.granted);
        EXPECT_EQ(lines_with(tab.since(mark), "prompt "), Lines{asked}) << "the handler is asked once";
    }
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
