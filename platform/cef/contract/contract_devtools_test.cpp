// The contract of the DevTools pass-through: the four methods the system
// sends, their results to every observer, and the texts that are refused.

#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractDevTools : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractDevTools, ContractEngines, EngineNames);

TYPED_TEST(ContractDevTools, TheFourMethodsAnswerEveryObserverUnderTheCallersIds) {
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "one"}}), context);
    this->load(tab, this->page("/page", {{"title", "two"}}));
    ASSERT_TRUE(tab.browser->can_go_back());
    auto host = tab.browser->host();
    auto first = make_ref<RecordingObserver>();
    auto second = make_ref<RecordingObserver>();
    auto first_registration = host->add_dev_tools_message_observer(first);
    auto second_registration = host->add_dev_tools_message_observer(second);
    ASSERT_TRUE(first_registration && second_registration);

    struct Row {
        int id;
        std::string message;
    };
    const Row rows[] = {
        {1000000, R"({"id":1000000,"method":"Page.enable","params":{}})"},
        {1000001,
         R"({"id":1000001,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"window.bcMark = 'early';"}})"},
        {1000002, R"({"id":1000002,"method":"Page.captureScreenshot","params":{"format":"jpeg","quality":1}})"},
        {1000003, R"({"id":1000003,"method":"Page.resetNavigationHistory","params":{}})"},
    };
    for (const Row& row : rows) EXPECT_TRUE(host->send_dev_tools_message(row.message)) << row.message;
    ASSERT_TRUE(this->wait([&] { return first->results().size() >= 4 && second->results().size() >= 4; }));

    for (const auto* observer : {first.get(), second.get()}) {
        SCOPED_TRACE(observer == first.get() ? "first observer" : "second observer");
        EXPECT_EQ(observer->results().size(), 4u);
        for (const Row& row : rows) {
            const DevToolsResult* result = observer->result_of(row.id);
            ASSERT_TRUE(result) << "no result for " << row.id;
            EXPECT_TRUE(result->success) << result->result;
        }
        const Json script = json::parse(observer->result_of(1000001)->result).value_or(Json());
        EXPECT_TRUE(script.contains("identifier") && script["identifier"].is_string()) << json::dump(script);
        const Json shot = json::parse(observer->result_of(1000002)->result).value_or(Json());
        // A JPEG's base64 starts with the encoding of FF D8 FF.
        EXPECT_TRUE(shot.value("data", "").starts_with("/9j/")) << short_text(json::dump(shot));
    }

    // The reset left only the page shown: one, two and three were the
    // entries; back from three is two, and no further.
    EXPECT_FALSE(tab.browser->can_go_back());
    EXPECT_FALSE(tab.browser->can_go_forward());
    const std::string three = this->page("/page", {{"title", "three"}});
    this->load(tab, three);
    EXPECT_TRUE(tab.browser->can_go_back());
    const std::size_t mark = tab.mark();
    tab.browser->go_back();
    ASSERT_TRUE(this->wait_settled(tab, mark));
    EXPECT_EQ(lines_with(tab.since(mark), "title"), Lines{"title two"});
    EXPECT_FALSE(tab.browser->can_go_back());
    EXPECT_TRUE(tab.browser->can_go_forward());

    // Released registrations hear nothing more.
    first_registration.reset();
    EXPECT_TRUE(host->send_dev_tools_message(R"({"id":1000004,"method":"Page.enable","params":{}})"));
    ASSERT_TRUE(this->wait([&] { return second->result_of(1000004) != nullptr; }));
    EXPECT_EQ(first->result_of(1000004), nullptr);
    second_registration.reset();
    this->close(tab);
}

TYPED_TEST(ContractDevTools, TheInitScriptRunsBeforeThePagesOwnScript) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "blank"}}), context);
    auto host = tab.browser->host();
    auto observer = make_ref<RecordingObserver>();
    auto registration = host->add_dev_tools_message_observer(observer);
    ASSERT_TRUE(registration);
    // As the system does: Chromium runs a session's init scripts only while
    // that session has the Page domain enabled.
    ASSERT_TRUE(host->send_dev_tools_message(R"({"id":1000000,"method":"Page.enable","params":{}})"));
    ASSERT_TRUE(host->send_dev_tools_message(
        R"({"id":1000001,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"window.bcMark = 'early';"}})"));
    ASSERT_TRUE(this->wait([&] { return observer->result_of(1000001) != nullptr; }));
    ASSERT_TRUE(observer->result_of(1000001)->success);

    const std::string marked = this->page("/page", {{"hit", "mark"}});
    this->load(tab, marked);
    const auto hit = this->wait_hit("mark");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit_json(*hit), (Json{{"href", marked}, {"mark", "early"}}));
    registration.reset();
    this->close(tab);
}

TYPED_TEST(ContractDevTools, ATextThatIsNotAMethodCallIsRefusedAndNothingIsSent) {
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page"), context);
    auto host = tab.browser->host();
    auto observer = make_ref<RecordingObserver>();
    auto registration = host->add_dev_tools_message_observer(observer);
    ASSERT_TRUE(registration);
    const struct {
        const char* name;
        const char* text;
    } rows[] = {
        {"not JSON", "Page.enable"},
        {"not an object", R"([1000001,"Page.enable"])"},
        {"no id", R"({"method":"Page.enable","params":{}})"},
        {"a fractional id", R"({"id":1000001.5,"method":"Page.enable","params":{}})"},
        {"an id in a string", R"({"id":"1000001","method":"Page.enable","params":{}})"},
        // Lower ids are the engine's own.
        {"an id below 1000000", R"({"id":999999,"method":"Page.enable","params":{}})"},
        {"an id over 2147483647", R"({"id":2147483648,"method":"Page.enable","params":{}})"},
        {"no method", R"({"id":1000002,"params":{}})"},
        {"a method of false", R"({"id":1000003,"method":false,"params":{}})"},
        {"a method of a number", R"({"id":1000004,"method":7,"params":{}})"},
        {"params that are not an object", R"({"id":1000005,"method":"Page.enable","params":[]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(host->send_dev_tools_message(row.text));
    }
    ASSERT_TRUE(host->send_dev_tools_message(R"({"id":1000006,"method":"Page.enable"})"));
    ASSERT_TRUE(this->wait([&] { return observer->result_of(1000006) != nullptr; }));
    ASSERT_EQ(observer->results().size(), 1u) << "a refused text reached the agent";
    EXPECT_TRUE(observer->results()[0].success);
    registration.reset();
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
