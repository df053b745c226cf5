// An update taken in the real application: a test build (an older version
// with a release key of the build's own) installed as a bundle updates itself
// to this build's application, served signed by the update peer, whose
// authority it trusts through the system's bundle replaced in a private mount
// namespace. The user sees the notice in Chromium, downloads, installs and
// restarts, and finds the new version and what was made before; a release
// that cannot start is rolled back and the old build says so.

#include <iostream>

#include "update_fixture.hpp"

namespace frontend_scenarios {
namespace {

class UpdateScenarios : public FrontendScenarios {
protected:
    void SetUp() override {
        FrontendScenarios::SetUp();
        if (!UpdateWorld::available()) GTEST_SKIP() << "no test build (minisign is not installed)";
        ASSERT_NO_FATAL_FAILURE(m_world.prepare(m_home));
    }

    void TearDown() override {
        if (m_app) m_world.stop_relaunched(*m_app);
        FrontendScenarios::TearDown();
    }

    UpdateWorld m_world;
    std::unique_ptr<AppProcess> m_app;
};

TEST_F(UpdateScenarios, TheUserTakesAnUpdateAndFindsTheNewVersionAndTheirWorkAfterTheRestart) {
    m_app = std::make_unique<AppProcess>(m_home / "app");
    AppProcess& app = *m_app;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(m_world.start_installed(app, skipped));
    if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here: " << skipped;

    // The artefact comes in part, so the page shows its progress, and then
    // the rest once the page has shown it.
    ASSERT_NO_FATAL_FAILURE(m_world.hold_download(1 << 20));
    const Json seed{{"outLog", (m_home / "app/out.log").string()},
                    {"oldVersion", BC_UPDATE_TEST_VERSION},
                    {"peerControl", m_world.peer_control()},
                    {"peerAuthority", m_world.peer_authority().string()}};
    Json result = drive("takeUpdate", app, seed, m_home);
    // Found early: the relaunched build is stopped however the rest goes.
    const auto relaunched = m_world.relaunched_processes(app);
    if (relaunched.size() == 1) m_world.relaunched = relaunched.front();
    expect_clean_pages(result);
    const Json& shown = result["takeUpdate"];
    ASSERT_TRUE(shown.is_object() && shown.contains("after")) << result.dump(2) << app.log();
    std::cout << "update steps: " << shown.value("took", Json()).dump() << std::endl;

    const std::string shipped = BC_SHIPPED_VERSION;
    EXPECT_EQ(shown["before"]["version"], "Version " + std::string(BC_UPDATE_TEST_VERSION));
    EXPECT_EQ(shown["available"], "Version " + shipped + " is available.");
    EXPECT_EQ(shown["notes"], "Notes of the release");
    EXPECT_EQ(shown["ready"], "Version " + shipped + " is ready to install.");
    // Part of the artefact in: its share in words and on the bar, with Cancel.
    const Json& progress = shown["progress"];
    std::smatch percent;
    const std::string progress_words = progress.value("words", "");
    ASSERT_TRUE(std::regex_match(progress_words, percent, std::regex("Downloading version " + std::regex_replace(shipped, std::regex(R"(\.)"), R"(\.)") + R"(: (\d+)%)")))
        << progress.dump();
    const double bar = progress.value("bar", -1.0);
    EXPECT_GT(bar, 0.0) << progress.dump();
    EXPECT_LT(bar, 1.0) << progress.dump();
    EXPECT_EQ(std::stoi(percent[1]), static_cast<int>(bar * 100)) << progress.dump();
    EXPECT_EQ(progress["cancel"], true);
    // What the notice said on the way, in order, each one of its own forms.
    const std::regex step("Version " + std::regex_replace(shipped, std::regex(R"(\.)"), R"(\.)") +
                          R"( is available\.|Downloading version .+(: \d+%|…)|Preparing version .+…|Version .+ is ready to install\.|Installing version .+: the application restarts\.)");
    ASSERT_TRUE(shown["words"].is_array()) << shown.dump(2);
    for (const auto& w : shown["words"]) EXPECT_TRUE(std::regex_match(w.get<std::string>(), step)) << w;
    EXPECT_EQ(shown["words"].back(), "Installing version " + shipped + ": the application restarts.");

    // After the restart: the new version, the context and its note, no notice.
    EXPECT_NE(shown["after"]["base"], app.base);
    EXPECT_EQ(shown["after"]["version"], "Version " + shipped);
    EXPECT_EQ(shown["after"]["context"], "Before the update");
    EXPECT_EQ(shown["after"]["note"], "Written on " + std::string(BC_UPDATE_TEST_VERSION));
    EXPECT_EQ(shown["after"]["notice"], nullptr);

    // The first run ended by itself to install; the bundle in place is the new one.
    EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
    ASSERT_EQ(relaunched.size(), 1u) << app.log();
    EXPECT_NE(read_file(m_world.installed() / "bundle.json").find("\"version\":\"" + shipped + "\""), std::string::npos);
    // The updater's own answer in the new run: this build has no release key.
    ASSERT_TRUE(UpdateWorld::follow_last_run(app)) << app.log();
    EXPECT_EQ(shown["after"]["base"], app.base);
    EXPECT_EQ(app.invoke("get_update_state", "{}"),
              R"({"ok":{"enabled":false,"status":"idle","version":null,"notes":null,"downloaded":0,"total":null,)"
              R"("error":null,"reboot_confirmation_required":false}})");
    // The first run asked for the manifest once and fetched the artefact once;
    // the new run, without a release key, asked nothing.
    EXPECT_EQ(m_world.served_paths(), (std::vector<std::string>{"/latest.json", "/release.tar.gz"}));
    // Confirmed once the new page was up: the record and the old bundle are gone.
    for (int i = 0; i < 300 && fs::exists(m_home / "app/data/update-result.json"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(m_home / "app/data/update-result.json"));
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_world.installed().parent_path())) names.push_back(e.path().filename().string());
        return names;
    };
    for (int i = 0; i < 300 && beside().size() > 1; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(beside(), std::vector<std::string>{"brindlecourt"});
}

TEST_F(UpdateScenarios, ABadSignatureAndAnInstallDuringADownloadAreRefusedInTheUpdatersWordsAndNothingIsInstalled) {
    // The served bytes differ from the signed ones in their last byte.
    const fs::path served = m_world.served_artefact();
    const fs::path signed_copy = m_home / "release/signed.tar.gz";
    fs::copy_file(served, signed_copy);
    std::string bytes = read_file(served);
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    std::ofstream(served, std::ios::binary | std::ios::trunc) << bytes;

    m_app = std::make_unique<AppProcess>(m_home / "app");
    AppProcess& app = *m_app;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(m_world.start_installed(app, skipped));
    if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here: " << skipped;
    Json result = drive("refusedUpdate", app, Json{{"servedArtefact", served.string()}, {"signedArtefact", signed_copy.string()}},
                        m_home);
    expect_clean_pages(result);
    const Json& shown = result["refusedUpdate"];
    ASSERT_TRUE(shown.is_object() && shown.contains("ready")) << result.dump(2) << app.log();
    const std::string shipped = BC_SHIPPED_VERSION;
    EXPECT_EQ(shown["refused"], "The update did not pass its signature check.");
    EXPECT_EQ(shown["offered"], "Version " + shipped + " is available.");
    // The second download, of the signed bytes, clears the error.
    EXPECT_EQ(shown["ready"], "Version " + shipped + " is ready to install.");
    EXPECT_EQ(shown["errorAfter"], nullptr);
    // Install and restart while a browser download runs: refused, still offered.
    EXPECT_EQ(shown["busy"], "Not now: a copy, an agent request, a download or a quit is still running.");
    EXPECT_EQ(shown["stillReady"], "Version " + shipped + " is ready to install.");
    EXPECT_EQ(shown["installOffered"], true);
    EXPECT_EQ(app.exit_code(0ms), std::nullopt) << "the refused installation ended the application";
    // Nothing was installed, and the refused download left no staging folder.
    EXPECT_NE(read_file(m_world.installed() / "bundle.json").find(R"("version":")" + std::string(BC_UPDATE_TEST_VERSION) + '"'),
              std::string::npos);
    std::size_t staged = 0;
    for (const auto& e : fs::directory_iterator(m_world.installed().parent_path())) {
        staged += e.path().filename().string().starts_with(".brindlecourt-update-") ? 1 : 0;
    }
    EXPECT_EQ(staged, 1u) << "only the ready update's";
}

TEST_F(UpdateScenarios, AReleaseWhoseProgramCannotStartIsRolledBackAndThePageOfTheOldBuildSaysSo) {
    const fs::path broken = m_home / "not-a-program";
    std::ofstream(broken) << "not a program\n";
    fs::permissions(broken, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(m_world.serve_release(broken));

    m_app = std::make_unique<AppProcess>(m_home / "app");
    AppProcess& app = *m_app;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(m_world.start_installed(app, skipped));
    if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here: " << skipped;
    Json result = drive("failedUpdate", app, Json{{"outLog", (m_home / "app/out.log").string()}}, m_home);
    const auto relaunched = m_world.relaunched_processes(app);
    if (relaunched.size() == 1) m_world.relaunched = relaunched.front();
    expect_clean_pages(result);
    const Json& shown = result["failedUpdate"];
    ASSERT_TRUE(shown.is_object() && shown.contains("version")) << result.dump(2) << app.log();
    const std::string shipped = BC_SHIPPED_VERSION;
    EXPECT_EQ(shown["words"].back(), "Installing version " + shipped + ": the application restarts.");
    // The old build again, telling what became of the installation.
    EXPECT_EQ(shown["version"], "Version " + std::string(BC_UPDATE_TEST_VERSION));
    EXPECT_EQ(shown["notice"], "Version " + shipped + " is available.");
    EXPECT_EQ(shown["error"], "The update could not be installed.");
    EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
    ASSERT_EQ(relaunched.size(), 1u) << app.log();
    EXPECT_NE(read_file(m_world.installed() / "bundle.json").find(R"("version":")" + std::string(BC_UPDATE_TEST_VERSION) + '"'),
              std::string::npos);
}

}  // namespace
}  // namespace frontend_scenarios
