/*
 * Checks the query filter from its pure steps up to the whole request. The prompt's exact text,
 * the reading of replies and the ordering of apps are tested without any network; the last test
 * then sends real requests to a scripted local peer and compares the result, the log line and the
 * request body. That last test is skipped where node is missing.
 */
#include "plugins/agent/tools/read_canvas_page_content/query_filter.hpp"

#include <gtest/gtest.h>

#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::query_filter {
namespace {

CanvasApp app(const std::string& id, std::optional<std::string> title) {
    return {id, "c1", "p1", std::move(title), "https://" + id + ".test/", {}, {}};
}

std::vector<std::string> ids_of(const std::vector<CanvasApp>& apps) {
    std::vector<std::string> ids;
    for (const auto& a : apps) ids.push_back(a.app_id);
    return ids;
}

// nlohmann::json keeps object keys sorted, hence "appId", "title", "url" whatever the order they
// are added in. The quoted title shows the escaping, and the app without a title shows that null
// is sent instead of the key being left out.
TEST(QueryFilter, ThePromptIsCompactWithSortedKeys) {
    EXPECT_EQ(build_prompt({app("a", "Rust \"book\""), app("b", std::nullopt)}, "borrow checker"),
              R"({"availableApps":[{"appId":"a","title":"Rust \"book\"","url":"https://a.test/"},)"
              R"({"appId":"b","title":null,"url":"https://b.test/"}],"query":"borrow checker"})");
}

// Each reply is paired with the ids or the fixed error it must give. The stray "{prose}" pushes
// the last brace past the real object, so the cut span is no longer valid JSON. Of the two replies
// with ten million brackets, the first has no '{' and never gets to the parser, while the second
// does and has '[' where a key must stand.
TEST(QueryFilter, RepliesAreReadFromTheirFirstBraceToTheirLast) {
    struct Case {
        std::string reply;
        std::expected<std::vector<std::string>, std::string> ids;
    };
    const std::string invalid = "Canvas semantic matching returned invalid JSON";
    const std::vector<Case> cases = {
        {R"(Here you go: {"appIds":["b","a"]})", std::vector<std::string>{"b", "a"}},
        {"```json\n{\"appIds\":[\"a\"],\"why\":\"x\"}\n```", std::vector<std::string>{"a"}},
        {R"({"appIds":[]})", std::vector<std::string>{}},
        {R"({"appIds":["a"]} and then {prose})", std::unexpected(invalid)},
        {R"({"appIds":["a"],"appIds":["b"]})", std::unexpected(invalid)},
        {R"({"appIds":[1,2]})", std::unexpected(invalid)},
        {R"({"other":[]})", std::unexpected(invalid)},
        {R"(["a"])", std::unexpected(std::string("Canvas semantic matching returned no JSON object"))},
        {R"({"appIds":["a"])", std::unexpected(std::string("Canvas semantic matching returned incomplete JSON"))},
        {R"(} before {)", std::unexpected(std::string("Canvas semantic matching returned incomplete JSON"))},
        {std::string(10'000'000, '['),
         std::unexpected(std::string("Canvas semantic matching returned no JSON object"))},
        {"{" + std::string(10'000'000, '[') + "}", std::unexpected(invalid)},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters are shown, as two of the replies are millions long.
        SCOPED_TRACE(c.reply.substr(0, 60));
        EXPECT_EQ(parse_candidate_ids(c.reply), c.ids);
    }
}

TEST(QueryFilter, AppsComeInTheOrderOfTheirFirstMention) {
    const std::vector<CanvasApp> apps = {app("a", "A"), app("b", "B"), app("c", "C")};
    // "c" ranks 0 and "a" ranks 2; "x" names no app and the second "c" changes nothing. "b" isn't
    // mentioned and drops out.
    EXPECT_EQ(ids_of(select_in_order(apps, {"c", "x", "a", "c"})), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(ids_of(select_in_order(apps, {})), std::vector<std::string>{});
}

TEST(QueryFilter, TheRequestsOwnModelIsAskedOnce) {
    if (!llm::testing::LlmPeer::available()) GTEST_SKIP() << "node is not installed";
    auto peer = llm::testing::LlmPeer::start();
    ASSERT_TRUE(peer) << peer.error().to_string();
    auto client = llm::ProviderClient::make((*peer)->base(), platform::os::keychain::SecretBuffer("test-key"));
    ASSERT_TRUE(client);
    auto logger = log::testing::process_capture();
    const std::vector<CanvasApp> apps = {app("a", "Sailing"), app("b", "Engines")};
    // One scripted answer of the peer, the outcome it must lead to, and the single log message
    // expected under this module's target.
    struct Case {
        Json step;
        std::expected<std::vector<std::string>, std::string> chosen;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{{"text", "The engine pages: {\"appIds\":[\"b\",\"a\"]}"}},
         std::vector<std::string>{"b", "a"},
         "[rank_apps_by_query] 2/2 canvas apps matched the query"},
        {{{"text", "{\"appIds\":[]}"}},
         std::vector<std::string>{},
         "[rank_apps_by_query] 0/2 canvas apps matched the query"},
        {{{"status", 500}, {"body", R"({"error":{"message":"boom","type":"server_error"}})"}},
         std::unexpected(std::string("Canvas semantic matching failed")),
         "[rank_apps_by_query] semantic matching request failed: provider answered 500: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step.dump());
        ASSERT_TRUE((*peer)->script(Json::array({c.step})));
        (void)logger->take();
        auto chosen = rank_apps_by_query(*client, "model-x", apps, "boat engines");
        if (c.chosen) {
            ASSERT_TRUE(chosen) << chosen.error();
            EXPECT_EQ(ids_of(*chosen), *c.chosen);
        } else {
            EXPECT_EQ(chosen.error(), c.chosen.error());
        }
        std::vector<std::string> lines;
        for (const auto& r : logger->records()) {
            // Other modules may log during the request, so only this target's records count;
            // comparing the whole list also catches an extra line.
            if (r.target == log_target) lines.push_back(r.message);
        }
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        auto requests = (*peer)->requests();
        ASSERT_TRUE(requests);
        ASSERT_GE(requests->size(), 1u);
        // The peer hands the request body over as a string inside its own JSON, so it needs a
        // second parse.
        const Json body = Json::parse((*requests)[0]["body"].get<std::string>());
        EXPECT_EQ(body["model"], "model-x");
        EXPECT_EQ(body["instructions"], std::string(preamble));
        EXPECT_EQ(body["input"][0]["content"][0]["text"], build_prompt(apps, "boat engines"));
        // Holds both when `tools` is absent and when it is an empty list.
        EXPECT_FALSE(body.contains("tools") && !body["tools"].empty());
    }
}

}  // namespace
}  // namespace bc::plugins::agent::tools::read_canvas_page_content::query_filter
