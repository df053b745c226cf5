#include "plugins/agent/tools/context.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/page_extraction/artifact_name.hpp"
#include "plugins/agent/tools/progress.hpp"
#include "plugins/agent/tools/registry.hpp"
#include "plugins/agent/tools/testing_tools.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent::tools {
namespace {

class ToolContextTest : public agent::testing::AgentFixture {
protected:
    std::string extra_seed() const override { return testing::chats_seed(); }
    AgentToolContext context(std::optional<std::string> chat = "chat-1") const {
        return AgentToolContext(m_harness.app(), AgentBridge{}, db(), std::move(chat));
    }
};

TEST_F(ToolContextTest, TheAddedTelegramChatsOfTheActiveContextOnly) {
    auto chats = context().telegram_added_chats();
    ASSERT_TRUE(chats) << chats.error().message;
    std::vector<std::string> seen;
    for (const auto& chat : *chats) seen.push_back(chat.chat_id + "|" + chat.auth_id + "|" + chat.title);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"chat-alpha|acc-1|Alpha", "chat-untitled|acc-1|"}));

    // The active context belongs to nobody while someone is signed in.
    (void)m_harness.sql_rows(
        "UPDATE app_state SET last_authenticated_user_id = 'aaaaaaaa-0000-4000-8000-000000000001'");
    auto none = context().telegram_added_chats();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(ToolContextTest, AFailedQueryIsTheDatabaseErrorsWholeChain) {
    const std::string expected = db().readonly_query("SELECT nope FROM nowhere", {}).error().to_string();
    auto failed = context().query("SELECT nope FROM nowhere", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, expected);
    auto rows = context().query("SELECT $1::text AS b, 1 AS a", {Json("x")});
    ASSERT_TRUE(rows);
    EXPECT_EQ(
        result_text(to_json_value(*rows)),
        R"({"columns":[{"name":"a","typeName":null},{"name":"b","typeName":null}],"rowCount":1,"rows":[{"a":1,"b":"x"}]})");
}

TEST_F(ToolContextTest, CopiesShareOneQueueInFirstQueuedOrder) {
    const AgentToolContext first = context();
    const AgentToolContext second = first;
    const AgentToolContext third = second;
    ASSERT_TRUE(first.request_document("/docs/b.txt"));
    ASSERT_TRUE(second.request_document("/docs/a.txt"));
    ASSERT_TRUE(second.request_document("/docs//b.txt"));
    EXPECT_EQ(third.attach_document("/docs/page.html/").value(), "page.html");
    EXPECT_EQ(third.attach_document("/").value(), "page.html");
    EXPECT_EQ(third.attach_document("/saved/Article \xff.html").value(), "Article \uFFFD.html");
    EXPECT_EQ(third.take_requested_documents().value(),
              (std::vector<std::filesystem::path>{"/docs/b.txt", "/docs/a.txt", "/docs/page.html/", "/",
                                                  "/saved/Article \xff.html"}));
    EXPECT_TRUE(first.take_requested_documents().value().empty());
    EXPECT_TRUE(context().take_requested_documents().value().empty()) << "another request's context is its own";
}

TEST(AgentDbQueryResultTest, ColumnsComeInTheOrderFirstMet) {
    const std::vector<Json> rows{Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":3,"c":null})"), Json(5),
                                 Json::parse(R"({"a":0})")};
    const AgentDbQueryResult result = AgentDbQueryResult::from_rows(rows);
    EXPECT_EQ(result_text(to_json_value(result)),
              R"({"columns":[{"name":"a","typeName":null},{"name":"b","typeName":null},{"name":"c","typeName":null}],)"
              R"("rowCount":4,"rows":[{"a":1,"b":2},{"b":3,"c":null},5,{"a":0}]})");
    EXPECT_EQ(result_text(Json("plain \"text\"")), "plain \"text\"");
    EXPECT_EQ(result_text(Json::parse(R"({"sourcePath":"s","bytesCopied":3,"destinationPath":"d"})")),
              R"({"bytesCopied":3,"destinationPath":"d","sourcePath":"s"})");
}

// The writer as it was: a sorted copy, dumped.
nlohmann::json sorted_copy(const Json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) out[key] = sorted_copy(member);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(sorted_copy(element));
        return out;
    }
    return nlohmann::json(value);
}

TEST(AgentDbQueryResultTest, ResultTextIsTheSortedCopysDump) {
    Json repeated = Json::object();
    auto& members = repeated.get_ref<Json::object_t&>();
    members.emplace_back("k", Json(1));
    members.emplace_back("a", Json(2));
    members.emplace_back("k", Json("last"));
    Json mixed = Json::parse(R"({
        "z": "quote \" backslash \\ slash / tab \t newline \n nul \u0000 bell \u0007 del \u007f",
        "é": "héllo 日本語 😀", "Z": [1, -2, 0, 18446744073709551615, -9223372036854775808],
        "": {"b": {"d": [], "c": {}}, "a": [null, true, false, {"y": 0.1, "x": -0.0}]},
        "a\"b": 1e300, "tab\tkey": 5e-324, "\u00ff": 1.5, "~": 12345678.875, "a": null,
        "rows": [{"e": 0.3333333333333333, "d": false, "c": "row 1", "b": 2, "a": 1},
                 {"e": null, "d": true, "c": "", "b": -4, "a": 2}]
    })");
    mixed["bad"] = Json(std::string("cut \xe6\x97 and \xff bytes"));
    mixed[std::string("bad key \xc3")] = Json(std::string("\xc3\x28"));
    mixed["repeated"] = repeated;
    mixed["nested"] = Json::array({Json::array({Json::array({Json::object()})}), mixed["rows"]});
    Json wide = Json::object();  // more members than a row has
    for (int at = 40; at > 0; --at) {
        wide.get_ref<Json::object_t&>().emplace_back(fmt::format("k{}", at % 25), Json(at));
    }
    const std::vector<Json> cases{
        mixed,      wide,     Json::array(), Json::object(), Json(nullptr),
        Json(3.25), Json(-7), Json(true),    repeated,       Json::array({Json("a\nb"), Json(std::uint64_t{7})})};
    for (std::size_t at = 0; at < cases.size(); ++at) {
        SCOPED_TRACE(at);
        EXPECT_EQ(result_text(cases[at]),
                  sorted_copy(cases[at]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    EXPECT_EQ(result_text(repeated), R"({"a":2,"k":"last"})");
}

TEST(ArtifactNameTest, TheLastComponentOrPageHtml) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a/b/article.html", "article.html"},
        {"/a/b/", "b"},
        {"/a/b/.", "b"},
        {"/", "page.html"},
        {"", "page.html"},
        {"/a/..", "page.html"},
        {"x", "x"},
        {"/a/\xfe", "\uFFFD"},
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(page_extraction::artifact_name(path), name);
    }
}

TEST_F(ToolContextTest, TheFourteenToolsAreOfferedInOrder) {
    const ToolExtras extras{llm::ProviderClient::make(peer().base(), llm::SecretBuffer("k")).value(), "m",
                            runtime().summary_lock, nullptr, nullptr};
    const auto tools = build_tools(context(), extras);
    const std::vector<std::string> names{
        "read_canvas_page_content",
        "sync_context_summary",
        "db_scheme_with_description",
        "db_query_readonly",
        "fs_search_files",
        "fs_write_file",
        "fs_copy_file",
        "fs_move_file",
        "fs_delete_file",
        "telegram_list_chats",
        "telegram_list_unread_chats",
        "telegram_get_chat_messages",
        "telegram_get_unread_messages",
        "fs_read_file",
    };
    ASSERT_EQ(tools.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(tools[i]->name(), names[i]);
        EXPECT_EQ(tools[i]->definition("any prompt").name, names[i]);
    }
    const llm::ToolDefinition read = tools[13]->definition("");
    EXPECT_EQ(read.parameters.dump(),
              R"({"additionalProperties":false,"properties":{"maxBytes":{"description":"Optional maximum number of )"
              R"(bytes to return. The runtime caps this value.","type":"number"},"path":{"description":"Absolute )"
              R"(file path, a path relative to the active context folder, or a user-home path such as )"
              R"(\"~/Downloads/file.txt\" or \"~/Documents/file.txt\". Use \"~/Downloads\" for files in downloads )"
              R"(and \"~/Documents\" for files in documents.","type":"string"},"reason":{"description":"Short )"
              R"(explanation shown to the user when the file is outside the active context folder.","type":)"
              R"("string"}},"required":["path"],"type":"object"})");
    EXPECT_EQ(tools[9]->definition("").parameters.dump(),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    EXPECT_EQ(tools[2]->definition("").parameters.dump(),
              R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

TEST_F(ToolContextTest, ProgressSurroundsAFailingToolAndAFailedEmitIsOnlyLogged) {
    const auto capture = testing::captured_log();
    const ToolExtras extras{llm::ProviderClient::make(peer().base(), llm::SecretBuffer("k")).value(), "m",
                            runtime().summary_lock, nullptr, nullptr};
    const auto wrapped = std::make_shared<ProgressReportingTool>(build_tools(context(), extras)[4], context());
    EXPECT_EQ(wrapped->definition("p").parameters, build_tools(context(), extras)[4]->definition("p").parameters);
    EXPECT_FALSE(wrapped->call(Json::object()));
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(json::dump(events()[1]["payload"]),
              R"({"chatId":"chat-1","toolName":"fs_search_files","status":"finished"})");

    const auto silent =
        std::make_shared<ProgressReportingTool>(build_tools(context(std::nullopt), extras)[4], context(std::nullopt));
    (void)silent->call(Json::object());
    EXPECT_EQ(json::dump(events()[2]["payload"]), R"({"chatId":null,"toolName":"fs_search_files","status":"started"})");

    // An application whose event registry lacks the type.
    platform::shell::Builder builder;
    auto bare = builder.build({});
    ASSERT_TRUE(bare);
    log::set_max_level(log::Level::Trace);
    capture->take();
    emit_progress(AgentToolContext(bare->handle(), AgentBridge{}, db(), "c"), "fs_read_file",
                  AgentToolProgressStatus::Started);
    EXPECT_EQ(capture->take(),
              std::vector<std::string>{"WARN brindlecourt_lib::plugins::agent::tools::progress "
                                       "[agent::tools::progress] failed to emit tool progress: event type "
                                       "AgentToolProgressEvent is not registered"});
}

}  // namespace
}  // namespace bc::plugins::agent::tools
