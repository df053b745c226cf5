// One person's day in the real browser over the real application and every
// local peer it talks to: signed in at the OpenID provider, synced with the
// backend peer, the agent on the LLM peer, a messenger's web app (our
// fixture of it) on the keyring's private bus, downloads and pages from
// loopback servers. The day runs on the installed test build and ends with
// its update taken: the new build, started by the old one, shows the day's
// work. Both runs end clean: no error in the page, no ERROR line in the log,
// and each run's resident memory within its bound.

#include <fstream>
#include <map>

#include "account_fixture.hpp"
#include "update_fixture.hpp"

#include "platform/os/notifications/testing/bus/notification_server.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "plugins/sync/testing/backend_peer.hpp"

namespace frontend_scenarios {
namespace {

using bc::plugins::agent::llm::testing::LlmPeer;
using bc::plugins::db::sync::testing::BackendPeer;

constexpr const char* day_agent_key = "a9000000-0000-4000-8000-0000000000dd";
constexpr const char* day_agent_secret = "sk-day-secret";
constexpr const char* day_answer = "plan.md lists the harbour tasks; the news says the moorings open at four.";
constexpr const char* day_chat = "90000000-0000-4000-8000-0000000000d1";
constexpr const char* day_added_chat = "90000000-0000-4000-8000-0000000000d2";
constexpr const char* day_from_peer = "moved to the afternoon";

// The application's own resident memory at the end of the day (its engine's
// processes aside). Measured here at about 65 MiB; the bound leaves a loaded
// CI machine's allocator eight times that.
constexpr long day_rss_bound_kib = 512 * 1024;

long resident_kib(pid_t pid) {
    std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The log's lines of level ERROR.
std::vector<std::string> error_lines(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("][ERROR] ") != std::string::npos) found.push_back(line);
    }
    return found;
}

class DayScenarios : public AccountScenarios {
protected:
    void SetUp() override {
        AccountScenarios::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!LlmPeer::available()) GTEST_SKIP() << "no Node for the LLM peer (scripts/setup)";
        m_backend = BackendPeer::shared();
        if (m_backend == nullptr) GTEST_SKIP() << "node is not installed";
        if (!UpdateWorld::available()) GTEST_SKIP() << "no test build (minisign is not installed)";
        ASSERT_NO_FATAL_FAILURE(m_world.prepare(m_home));
        // One system bundle for the sign-in's, the backend's and the update's peers.
        m_bundle += "\n" + read_file(m_world.peer_authority());
        ASSERT_TRUE(m_backend->use_introspection(
            m_peer->introspection_url(), std::string(bc::plugins::auth::testing::ProviderPeer::backend_client_id),
            m_peer->backend_client_secret(), m_peer->ca_pem()));
        m_bundle += "\n" + m_backend->ca_pem();
        auto llm = LlmPeer::start();
        ASSERT_TRUE(llm) << llm.error().to_string();
        m_llm = std::move(*llm);
        // The desktop's notification server, on the keyring's bus.
        auto server =
            bc::platform::os::notifications::testing::NotificationServer::start(m_keyring->bus_address(), {"body"});
        ASSERT_TRUE(server) << server.error().to_string();
        m_notifications = std::move(*server);
        fs::create_directories(m_home / "answers");
    }
    // The application ends before the peers of this class it talks to.
    void TearDown() override {
        if (m_app) m_world.stop_relaunched(*m_app);
        m_app.reset();
        AccountScenarios::TearDown();
    }

    // What the page asked the harness for, answered in <home>/answers/<what>.json.
    void answer(const Json& asked) {
        const std::string what = asked.value("ask", "");
        Json reply;
        if (what == "files")
            reply = lay_out_files(asked["context"].get<std::string>());
        else if (what == "agent")
            reply = connect_agent();
        else if (what == "messenger")
            reply = add_messenger_chat(asked["context"].get<std::string>());
        else if (what == "sync")
            reply = change_a_note_at_the_peer(asked["notes"]);
        else if (what == "memory")
            reply = Json{{"kib", m_first_rss = resident_kib(m_app->pid())}};
        else
            reply = Json{{"error", "nothing known of " + what}};
        const fs::path file = m_home / "answers" / (what + ".json");
        std::ofstream(fs::path(file).concat(".part")) << reply.dump();
        fs::rename(fs::path(file).concat(".part"), file);
    }

    Json lay_out_files(const std::string& context) {
        auto reply = bc::json::parse(m_app->invoke("get_context_folder", Json{{"contextId", context}}.dump()));
        if (!reply || !(*reply)["ok"]["path"].is_string()) return Json{{"error", "no folder: " + m_app->log()}};
        m_folder = (*reply)["ok"]["path"].get<std::string>();
        fs::create_directories(m_folder / "Plans" / "2027");
        std::ofstream(m_folder / "plan.md") << "# Plan\n\nHarbour tasks: ropes, paint, the master at four.\n";
        std::ofstream(m_folder / "Plans" / "budget.csv") << "item,cost\nropes,40\npaint,25\n";
        std::ofstream(m_folder / "Plans" / "2027" / "harbour.md") << "Moorings for next year.\n";
        return Json{{"folder", m_folder.string()}};
    }

    // The key in the keychain, the provider with its agent, and its script:
    // the plan read and the canvas's pages read in one step, then the answer.
    Json connect_agent() {
        const std::string connected = connect_llm_provider(*m_app, m_llm->base(), day_agent_key, day_agent_secret,
                                                           "a9000000-0000-4000-8000-0000000000de",
                                                           "a9000000-0000-4000-8000-0000000000df", "gpt-5.6");
        if (!connected.empty()) return Json{{"error", connected}};
        const Json reads{{"calls", Json::array({Json{{"name", "fs_read_file"}, {"arguments", R"({"path":"plan.md"})"}},
                                                Json{{"name", "read_canvas_page_content"}, {"arguments", "{}"}}})}};
        const Json text{{"text", day_answer}};
        if (!m_llm->control({{"reset", true},
                             {"key", day_agent_secret},
                             {"models", Json::array({Json{{"id", "gpt-5.6"}}})},
                             {"script", Json::array({reads})},
                             {"afterToolStep", text},
                             {"documentStep", text}})) {
            return Json{{"error", "the LLM peer took no script"}};
        }
        return Json::object();
    }

    // The fixture's chat with Ann (its peer 11, signed in as 777), saved
    // and added to `context` through the core's mutations.
    Json add_messenger_chat(const std::string& context) {
        const Json steps[] = {
            Json{{"name", "messenger.saveChat"},
                 {"args",
                  {{"id", day_chat},
                   {"messenger", "Telegram"},
                   {"authId", "777"},
                   {"chatId", "11"},
                   {"data", {{"title", "Ann"}, {"chatType", "private"}}}}}},
            Json{{"name", "messenger.addChatToContext"},
                 {"args", {{"id", day_added_chat}, {"contextId", context}, {"chatRef", day_chat}}}},
        };
        for (const auto& input : steps) {
            const std::string done = m_app->invoke("db_execute_mutation", Json{{"input", input}}.dump());
            if (done != R"({"ok":null})") return Json{{"error", input["name"].get<std::string>() + ": " + done}};
        }
        const Json profile =
            Json::parse(sql(*m_app, fmt::format("SELECT cef_profile_id FROM context WHERE id = '{}'", context)));
        if (!profile.is_array() || profile.size() != 1) return Json{{"error", profile.dump()}};
        return Json{{"profile", profile[0]["cef_profile_id"]}};
    }

    // Once the notes are at the peer, another device's edit of the first.
    Json change_a_note_at_the_peer(const Json& notes) {
        for (int i = 0; i < 600; ++i) {
            auto rows = m_backend->rows("canvas_note");
            if (rows && rows->is_array()) {
                Json seen = Json::object();
                for (const auto& row : *rows) seen[row.value("id", "")] = row.value("content", Json());
                bool all = true;
                for (const auto& id : notes)
                    all = all && seen.contains(id.get<std::string>()) && seen[id.get<std::string>()].is_string();
                if (all) {
                    m_at_peer = seen;
                    break;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        if (m_at_peer.is_null()) return Json{{"error", "the notes never reached the backend peer"}};
        const std::string id = notes[0].get<std::string>();
        auto applied = m_backend->apply(
            Json::array({{{"op", "update"},
                          {"table", "canvas_note"},
                          {"id", id},
                          {"set", {{"content", day_from_peer}, {"last_client_mutation_id", "other-device-1"}}}}}));
        if (!applied) return Json{{"error", applied.error().to_string()}};
        return Json{{"id", id}, {"content", day_from_peer}};
    }

    BackendPeer* m_backend = nullptr;
    std::unique_ptr<LlmPeer> m_llm;
    std::unique_ptr<bc::platform::os::notifications::testing::NotificationServer> m_notifications;
    fs::path m_folder;
    Json m_at_peer;
    long m_first_rss = -1;
    UpdateWorld m_world;
};

TEST_F(DayScenarios, OneUsersDayFromSignInToServerSyncEndsWithoutErrorsAndWithinItsMemory) {
    ASSERT_NO_FATAL_FAILURE(start_for_sign_in(m_backend->origin(), [&](AppProcess& a) { m_world.run_installed(a); }));
    if (IsSkipped()) return;
    AppProcess& app = *m_app;
    std::string flow = "not run";
    // The day is longer than one scenario: its whole run is bounded instead.
    ::setenv("BC_DRIVE_TIMEOUT_MS", "300000", 1);
    const Json seed{{"answers", (m_home / "answers").string()}, {"outLog", (m_home / "app/out.log").string()}};
    const Json result = drive("day", app, seed, m_home, [&](const std::string& line) {
        if (line == R"({"opened":true})") flow = finish_provider_flow();
        auto asked = bc::json::parse(line);
        if (asked && asked->is_object() && asked->contains("ask")) answer(*asked);
    });
    // Found early: the relaunched build is stopped however the rest goes.
    const auto relaunched = m_world.relaunched_processes(app);
    if (relaunched.size() == 1) m_world.relaunched = relaunched.front();
    expect_clean_pages(result);
    EXPECT_EQ(flow, "");
    const Json d = result.value("day", Json());
    ASSERT_TRUE(d.is_object()) << result.dump(2) << app.log();
    std::cout << "the day's steps (ms since its start): " << d["took"].dump() << std::endl;

    EXPECT_EQ(d["account"], "reader@example.org");
    EXPECT_EQ(d["sync"], "Synced");
    EXPECT_EQ(d["contexts"], (Json{"Home", "Day work"}));
    EXPECT_EQ(d["active"], true);
    EXPECT_EQ(d["boxes"], (Json{"app", "app", "app", "file", "note", "note"}));
    EXPECT_EQ(d["found"], d["notes"]);

    // Each tool step seen running and then done, one after the other, and the answer.
    EXPECT_EQ(d["agent"]["steps"],
              Json::parse(R"([["Reading a file…","true"],["Read a file","false"],)"
                          R"(["Reading the pages on the canvas…","true"],["Read the pages on the canvas","false"]])"))
        << d["agent"].dump();
    EXPECT_EQ(d["agent"]["answer"], day_answer);
    EXPECT_EQ(d["agent"]["error"], nullptr);
    // What the model was given: the plan attached, and the article of the
    // third page (the other two have none, and say so).
    auto requests = m_llm->requests();
    ASSERT_TRUE(requests) << requests.error().to_string();
    std::string page_output;
    bool plan_attached = false;
    bool article_attached = false;
    for (const auto& request : *requests) {
        const std::string body = request.value("body", "");
        plan_attached =
            plan_attached || body.find("Harbour tasks: ropes, paint, the master at four.") != std::string::npos;
        article_attached = article_attached || body.find("opens its new moorings at four") != std::string::npos;
        auto parsed = bc::json::parse(body);
        if (!parsed || !(*parsed)["input"].is_array()) continue;
        for (const auto& item : (*parsed)["input"]) {
            const std::string output = item.value("output", "");
            if (item.value("type", "") == "function_call_output" && output.find("\"tabs\"") != std::string::npos)
                page_output = output;
        }
    }
    EXPECT_TRUE(plan_attached);
    EXPECT_TRUE(article_attached);
    auto pages = bc::json::parse(page_output);
    ASSERT_TRUE(pages && (*pages)["tabs"].is_array()) << page_output;
    std::map<std::string, std::string> read;
    for (const auto& tab : (*pages)["tabs"]) read[tab.value("app_id", "")] = tab.value("status", "");
    EXPECT_EQ(read, (std::map<std::string, std::string>{{d["apps"][0].get<std::string>(), "unavailable"},
                                                        {d["apps"][1].get<std::string>(), "unavailable"},
                                                        {d["apps"][2].get<std::string>(), "ok"}}))
        << page_output;

    EXPECT_EQ(d["messengerTab"], true);
    EXPECT_EQ(d["toast"], (Json{"Ann", "Lunch at noon?"}));
    EXPECT_EQ(d["opened"], true);
    EXPECT_EQ(d["centre"], (Json{"agentReply What does plan.md say, and what do my pages show?",
                                 "appUpdate An update is available", "messenger Ann"}));

    EXPECT_EQ(d["download"], (Json{{"name", "page-report.bin"}, {"progress", "100 KB · done"}, {"whole", true}}));
    EXPECT_EQ(d["granted"], true);
    EXPECT_EQ(d["password"], (Json{"day", "Tide-2027!"}));

    EXPECT_EQ(d["copy"], (Json{"copy", "completed"}));
    EXPECT_EQ(d["copyShown"], nullptr);
    EXPECT_EQ(d["copyName"], "Copy Plans → Context folder › Plans copy");

    // Toasts go by themselves after a while: the newest is there for sure.
    const Json& shown = d["beforeSwitch"]["toasts"];
    EXPECT_NE(std::find(shown.begin(), shown.end(), "msg:777:11:102"), shown.end()) << shown.dump();
    EXPECT_EQ(d["beforeSwitch"]["badge"], "4");
    EXPECT_EQ(d["switched"], (Json{{"toasts", Json::array()}, {"badge", "1"}}));
    EXPECT_EQ(d["back"], (Json{{"badge", "4"}}));

    // The notes as typed reached the peer; its edit came back to the canvas.
    Json typed = Json::array();
    for (const auto& id : d["notes"]) typed.push_back(m_at_peer.value(id.get<std::string>(), Json()));
    std::sort(typed.begin(), typed.end());
    EXPECT_EQ(typed, (Json{"call the harbour master", "harbour plan for the day"})) << m_at_peer.dump();
    EXPECT_EQ(d["fromPeer"], day_from_peer);
    EXPECT_EQ(d["syncAfter"], "Synced");
    EXPECT_EQ(d["pwned"], nullptr);

    // The update taken: the first run ended by itself, the new build runs.
    const std::string shipped = BC_SHIPPED_VERSION;
    EXPECT_EQ(d["update"], (Json{{"ready", "Version " + shipped + " is ready to install."},
                                 {"last", "Installing version " + shipped + ": the application restarts."}}));
    EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
    ASSERT_EQ(relaunched.size(), 1u) << app.log();
    ASSERT_TRUE(UpdateWorld::follow_last_run(app)) << app.log();
    // The day in the new build: still signed in and synced, both contexts,
    // the notes with the peer's edit, the chat in its context, and on disk
    // the download and the copied folder; the password kept.
    const Json& after = d["after"];
    EXPECT_EQ(after["version"], "Version " + shipped);
    EXPECT_EQ(after["account"], "reader@example.org");
    EXPECT_EQ(after["sync"], "Synced");
    EXPECT_EQ(after["contexts"], (Json{"Home", "Day work"}));
    EXPECT_EQ(after["notes"], (Json{day_from_peer, "call the harbour master"})) << after.dump();
    EXPECT_EQ(after["boxes"], d["boxes"].size());
    EXPECT_EQ(after["notice"], nullptr);
    EXPECT_EQ(after["chats"], (Json{"Ann"}));
    EXPECT_EQ(after["downloaded"], true);
    EXPECT_EQ(read_file(m_folder / "Plans copy" / "budget.csv"), read_file(m_folder / "Plans" / "budget.csv"));
    EXPECT_EQ(read_file(m_folder / "Plans copy" / "2027" / "harbour.md"), "Moorings for next year.\n");
    auto session = bc::json::parse(app.invoke("auth_get_session", "{}"));
    ASSERT_TRUE(session) << app.log();
    EXPECT_EQ((*session)["ok"]["session"]["status"], "authenticated") << session->dump();
    auto stored = bc::json::parse(app.invoke("get_all_passwords", "{}"));
    ASSERT_TRUE(stored) << app.log();
    EXPECT_EQ((*stored)["ok"], (Json::array({Json{{"url", "https://harbour.example/login"},
                                                  {"username", "day"},
                                                  {"password", "Tide-2027!"},
                                                  {"note", ""}}})));

    // Each run's memory at its end of the day, and no ERROR line in either run's log.
    const long rss = resident_kib(m_world.relaunched);
    std::cout << "resident memory at the end of the day: " << m_first_rss << " KiB, after the update: " << rss << " KiB"
              << std::endl;
    for (const long kib : {m_first_rss, rss}) {
        EXPECT_GT(kib, 0);
        EXPECT_LT(kib, day_rss_bound_kib);
    }
    EXPECT_EQ(error_lines(app.log()), std::vector<std::string>{});
}

}  // namespace
}  // namespace frontend_scenarios
