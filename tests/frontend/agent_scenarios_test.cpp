// The agent panel in the real browser over the real executable, in the agent's
// own web view shown in a frame of the main page, its stored agent pointed at
// the LLM peer with its key in a private keyring: a question whose tool step
// is seen running, the answer and the file it wrote, a stop, what the core
// refuses, each with the core's own words, and files attached by the desktop's
// chooser (our test portal on the keyring's bus) and by drops.

#include "scenario_fixture.hpp"

#include <set>

#include "platform/os/file_dialog/testing/test_portal.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"

namespace frontend_scenarios {
namespace {

using bc::plugins::agent::llm::testing::LlmPeer;

constexpr const char* agent_id = "a9000000-0000-4000-8000-000000000001";
constexpr const char* agent_key = "a9000000-0000-4000-8000-0000000000ee";
constexpr const char* agent_secret = "sk-scenario-secret";
const std::string agent_question = "<b>what</b> is in old.txt? 👋 مرحبا";

Json call_step(const char* tool, Json arguments) {
    return Json{{"calls", Json::array({Json{{"name", tool}, {"arguments", bc::json::dump(arguments)}}})}};
}

class AgentScenarios : public FrontendScenarios {
protected:
    void SetUp() override {
        FrontendScenarios::SetUp();
        if (!LlmPeer::available()) GTEST_SKIP() << "no Node for the LLM peer (scripts/setup)";
        if (!bc::platform::os::keychain::testing::TestKeyring::available()) GTEST_SKIP() << "no gnome-keyring";
        auto keyring = bc::platform::os::keychain::testing::TestKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error().to_string();
        m_keyring = std::move(*keyring);
        auto peer = LlmPeer::start();
        ASSERT_TRUE(peer) << peer.error().to_string();
        m_peer = std::move(*peer);
    }

    // The key in the keychain and the provider with its agent, as the
    // settings store them.
    void connect_agent(AppProcess& app) {
        ASSERT_EQ(connect_llm_provider(app, m_peer->base(), agent_key, agent_secret,
                                       "a9000000-0000-4000-8000-0000000000ff", agent_id, "gpt-5.6"),
                  "");
    }

    std::unique_ptr<bc::platform::os::keychain::testing::TestKeyring> m_keyring;
    std::unique_ptr<LlmPeer> m_peer;
};

TEST_F(AgentScenarios, AQuestionShowsItsToolStepWhileItRunsTheAnswerAndItsFileAStopAndTheCoresRefusals) {
    AppProcess app(m_home / "app");
    app.env = {{"DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address()}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    ASSERT_NO_FATAL_FAILURE(connect_agent(app));
    auto folder_reply = bc::json::parse(app.invoke("get_context_folder", Json{{"contextId", ctx_alpha}}.dump()));
    ASSERT_TRUE(folder_reply && (*folder_reply)["ok"]["path"].is_string()) << app.log();
    const fs::path folder = (*folder_reply)["ok"]["path"].get<std::string>();
    fs::create_directories(folder);
    std::ofstream(folder / "old.txt") << "old";
    std::ofstream(folder / "keep.txt") << "keep";

    Json script = Json::array({
        call_step("fs_write_file", {{"path", "summary.md"}, {"content", "# Summary\n"}}),
        call_step("fs_delete_file", {{"path", "old.txt"}, {"reason", "it is out of date"}}),
        Json{{"text", "Removed old.txt and wrote `summary.md`."}},
        call_step("fs_delete_file", {{"path", "keep.txt"}, {"reason", "tidy up"}}),
        Json{{"text", "A late answer."}},
    });
    ASSERT_TRUE(
        m_peer->control({{"reset", true},
                         {"key", agent_secret},
                         {"models", Json::array({Json{{"id", "gpt-5.6"}, {"display_name", "GPT 5.6"}},
                                                 Json{{"id", "claude-opus-5"}}, Json{{"id", "not-a-chat-model"}}})},
                         {"script", script}}));

    Json seed = seed_ids();
    seed["agentContext"] = ctx_alpha;
    seed["agentQuestion"] = agent_question;
    seed["agentFolder"] = folder.string();
    seed["peer"] = m_peer->origin();
    Json result = drive("agentAsk", app, seed, m_home);
    expect_clean_pages(result);
    const Json& a = result["agentAsk"];
    ASSERT_TRUE(a.is_object()) << result.dump(2);

    EXPECT_EQ(a["hash"], std::string("#/agent/") + ctx_alpha);
    EXPECT_EQ(a["panelHash"], std::string("#/agent-panel/") + ctx_alpha);
    EXPECT_EQ(a["models"], Json::parse(R"([["gpt-5.6","GPT 5.6"],["claude-opus-5","claude-opus-5"]])"));
    EXPECT_EQ(a["whileAsked"]["steps"], Json::parse(R"([["Wrote a file","false"],["Deleting a file…","true"]])"));
    // Sent: the question is in the chat, no longer in the box.
    EXPECT_EQ(a["whileAsked"]["prompt"], "");
    EXPECT_EQ(a["whileAsked"]["turns"], Json::array({"running"}));
    EXPECT_EQ(a["asked"], "The agent asks to delete old.txt: it is out of date");
    EXPECT_EQ(a["answered"]["messages"],
              Json::array({Json::array({"user", agent_question}),
                           Json::array({"assistant", "Removed old.txt and wrote `summary.md`."})}));
    EXPECT_EQ(a["answered"]["prompt"], "");
    const std::string preview = "#/preview?path=" + [&] {
        std::string out;
        for (char c : (folder / "summary.md").string()) {
            if (c == '/')
                out += "%2F";
            else
                out += c;
        }
        return out;
    }();
    // Its tooltip says where it is in words, not by the data folder's path.
    EXPECT_EQ(a["answered"]["artifacts"],
              Json::array({Json::array({"summary.md", preview, "Alpha workspace \U0001F680 \u203a summary.md"})}));
    EXPECT_FALSE(fs::exists(folder / "old.txt"));
    EXPECT_EQ(read_file(folder / "summary.md"), "# Summary\n");

    EXPECT_EQ(a["stopped"]["turns"], Json::array({"stopped"}));
    EXPECT_EQ(a["stopped"]["prompt"], "and the other one?");
    EXPECT_EQ(a["stopped"]["steps"], Json::parse(R"([["Deleted a file","false"]])"));
    EXPECT_TRUE(fs::exists(folder / "keep.txt"));

    EXPECT_EQ(a["blank"], "Prompt is empty");
    EXPECT_EQ(a["unreadable"], "no-such-file.txt could not be attached: it is not a file that can be read.");
    // The artifact is shown by the main page; the panel, hidden meanwhile, keeps its turns.
    EXPECT_EQ(a["previewHash"], preview);
    EXPECT_EQ(a["panelHidden"], true);
    EXPECT_EQ(a["keptTurns"], Json::array({"stopped"}));
    EXPECT_EQ(a["afterForged"]["prompt"], "   ");
    EXPECT_EQ(a["afterForged"]["firstHash"], preview);
    EXPECT_EQ(a["handed"]["prompt"], "about this:\n\npicked words");
    EXPECT_EQ(a["handed"]["notice"], false);
    // Control+K went to the main page's search, not into the question.
    EXPECT_EQ(a["searchFromPanel"], "about this:\n\npicked words");
    EXPECT_EQ(a["pwned"], Json::array({nullptr, nullptr}));
    // The closed, idle panel's frame went; the next one has what was typed.
    EXPECT_EQ(a["rebuilt"]["prompt"], "about this:\n\npicked words");
    EXPECT_EQ(a["rebuilt"]["fresh"], true);
    EXPECT_EQ(a["rebuilt"]["panelHash"], std::string("#/agent-panel/") + ctx_alpha);

    // Only the answered turn is kept: the stopped one's late answer and the
    // refused question are not.
    EXPECT_EQ(sql(app, "SELECT role, content FROM ai_chat_message ORDER BY created_at, role DESC"),
              bc::json::dump(
                  Json::array({Json{{"content", agent_question}, {"role", "user"}},
                               Json{{"content", "Removed old.txt and wrote `summary.md`."}, {"role", "assistant"}}})));
    EXPECT_EQ(sql(app, "SELECT model FROM ai_agent"), R"([{"model":"claude-opus-5"}])");
}

TEST_F(AgentScenarios, PickedAndDroppedFilesReachTheProviderAndAFileGoneBeforeTheQuestionGetsTheCoresWords) {
    namespace portal_testing = bc::platform::os::file_dialog::testing;
    const fs::path files = m_home / "attach";
    fs::create_directories(files);
    const auto write = [&](const char* name, const char* text) {
        std::ofstream(files / name) << text;
        return (files / name).string();
    };
    const std::string picked = write("picked.txt", "picked in the chooser");
    const std::string dropped = write("dropped.md", "# dragged from Files");
    const std::string desktop = write("from desktop.txt", "dragged from the desktop");
    const std::string removed = write("removed.txt", "taken off again");
    const std::string gone = write("gone.txt", "soon gone");
    auto portal = portal_testing::TestPortal::start_on(m_keyring->bus_address(), {picked});
    ASSERT_TRUE(portal) << portal.error().to_string();

    AppProcess app(m_home / "app");
    app.env = {{"DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address()}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    ASSERT_NO_FATAL_FAILURE(connect_agent(app));
    const Json answer{{"text", "All three read."}};
    ASSERT_TRUE(m_peer->control({{"reset", true},
                                 {"key", agent_secret},
                                 {"models", Json::array({Json{{"id", "gpt-5.6"}}})},
                                 {"script", Json::array({answer})},
                                 {"documentStep", answer}}));

    Json seed = seed_ids();
    seed["agentContext"] = ctx_alpha;
    seed["agentDropped"] = dropped;
    seed["agentDesktop"] = desktop;
    seed["agentRemoved"] = removed;
    seed["agentGone"] = gone;
    seed["peer"] = m_peer->origin();
    Json result = drive("agentAttach", app, seed, m_home);
    expect_clean_pages(result);
    const Json& a = result["agentAttach"];
    ASSERT_TRUE(a.is_object()) << result.dump(2);

    EXPECT_EQ(a["chips"], Json::array({"picked.txt", "dropped.md", "from desktop.txt", "removed.txt"}));
    // Outside the application window a file manager's drop cannot be placed:
    // said so, nothing attached, the files let go.
    EXPECT_EQ(a["fileManagerDrop"]["error"], "the places of dropped files are known only in the application window");
    EXPECT_EQ(a["fileManagerDrop"]["chips"], a["chips"]);
    EXPECT_EQ(a["fileManagerDrop"]["held"], 0);
    EXPECT_EQ(a["afterRemove"], Json::array({"picked.txt", "dropped.md", "from desktop.txt"}));
    EXPECT_EQ(a["removeLabel"], "Remove picked.txt");
    EXPECT_EQ(a["answered"]["messages"], Json::array({Json::array({"user", "what do these say?"}),
                                                      Json::array({"assistant", "All three read."})}));
    EXPECT_EQ(a["chipsAfter"], 0);

    // The provider got the three files, not the removed one, beside the question.
    auto requests = m_peer->requests();
    ASSERT_TRUE(requests) << requests.error().to_string();
    std::set<std::string> documents;
    bool removed_sent = false;
    for (const Json& r : *requests) {
        const std::string body = r.value("body", std::string());
        if (body.find("what do these say?") == std::string::npos) continue;
        for (const char* name : {"picked.txt\n\npicked in the chooser", "dropped.md\n\n# dragged from Files",
                                 "from desktop.txt\n\ndragged from the desktop"}) {
            if (body.find(bc::json::dump(Json("Attached file: " + std::string(name))).substr(1)) != std::string::npos) {
                documents.insert(name);
            }
        }
        removed_sent = removed_sent || body.find("taken off again") != std::string::npos;
    }
    EXPECT_EQ(documents.size(), 3u) << requests->dump(2);
    EXPECT_FALSE(removed_sent);
    const auto calls = (*portal)->calls();
    ASSERT_EQ(calls.size(), 1u) << app.log();
    EXPECT_EQ(calls[0]["multiple"], true);

    // The core's words, with the file named as the person knows it.
    EXPECT_EQ(a["gone"], "Failed to inspect \u201cgone.txt\u201d: No such file or directory (os error 2).");
    EXPECT_EQ(a["afterGone"]["prompt"], "and this one?");
    EXPECT_EQ(a["afterGone"]["chips"], Json::array({"gone.txt"}));
}

TEST_F(AgentScenarios, AProviderIsConnectedWithItsKeyInTheKeyringChangedAndRemovedFromTheSettings) {
    AppProcess app(m_home / "app");
    app.env = {{"DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address()}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    ASSERT_TRUE(m_peer->control({{"reset", true},
                                 {"key", agent_secret},
                                 {"models", Json::array({Json{{"id", "gpt-5.6"}}, Json{{"id", "claude-opus-5"}}})}}));

    Json seed = seed_ids();
    seed["agentContext"] = ctx_alpha;
    seed["agentSecret"] = agent_secret;
    seed["peerBase"] = m_peer->base();
    Json result = drive("agentProviders", app, seed, m_home);
    expect_clean_pages(result);
    const Json& a = result["agentProviders"];
    ASSERT_TRUE(a.is_object()) << result.dump(2);

    EXPECT_EQ(a["none"], "No agent is set up yet: connect an LLM provider to ask one.");
    EXPECT_EQ(a["hash"], "#/settings/providers");
    EXPECT_EQ(a["blank"], "name must be a non-empty string");
    EXPECT_EQ(a["refused"],
              "endpoint must be an absolute https URL without user info (http only for a loopback or "
              "private-network host)");
    EXPECT_EQ(a["kept"], Json::array({"Work", "ftp://127.0.0.1/v1", agent_secret, ""}));
    EXPECT_EQ(a["keyHidden"], "password");
    EXPECT_EQ(a["connected"], Json::array({Json::array(
                                  {"Work", m_peer->base(), "No model chosen yet", "Key in the desktop’s keyring"})}));
    EXPECT_EQ(a["cleared"], Json::array({"", "", "", ""}));
    EXPECT_EQ(a["renamed"][0][0], "Work model");
    // Listed by the peer, which answers only to the key the keyring holds.
    EXPECT_EQ(a["models"], Json::array({"gpt-5.6", "claude-opus-5"}));
    EXPECT_EQ(a["agentName"], "Work model");
    EXPECT_EQ(a["wrongKey"], "Failed to list provider models: provider answered 401: Incorrect API key provided");
    EXPECT_EQ(a["rightKeyAgain"], Json::array({"gpt-5.6", "claude-opus-5"}));
    EXPECT_EQ(a["question"],
              "Remove “Work model”? Its agent goes with it, and so do the agent’s chats in every context.");
    EXPECT_EQ(a["removed"], a["none"]);

    // The database never held the key: only its reference, now gone with the provider.
    EXPECT_EQ(sql(app, "SELECT count(*)::int AS n FROM llm_provider"), R"([{"n":0}])");
    EXPECT_EQ(sql(app, "SELECT count(*)::int AS n FROM ai_agent"), R"([{"n":0}])");
    EXPECT_EQ(app.log().find(agent_secret), std::string::npos);
}

}  // namespace
}  // namespace frontend_scenarios
