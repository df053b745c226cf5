// An update taken in the real application: a test build (an older version
// with a release key of the build's own) installed as a bundle updates itself
// to this build's application, served signed by the update peer, whose
// authority it trusts through the system's bundle replaced in a private mount
// namespace. The user sees the notice in Chromium, downloads, installs and
// restarts, and finds the new version and what was made before, through a
// release that cannot start (rolled back), bytes that fail their signature
// and an installation asked for while a browser download runs.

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

TEST_F(UpdateScenarios, TheUserTakesAnUpdateThroughWhatGoesWrongAndFindsTheNewVersionAndTheirWorkAfterTheRestart) {
    // The releases the peer serves in turn: one whose program cannot start,
    // then the good one, first with bytes that fail its signature.
    const fs::path r = m_home / "release";
    fs::copy_file(m_world.served_artefact(), r / "good.tar.gz");
    fs::copy_file(r / "served/latest.json", r / "good.json");
    std::string bytes = read_file(r / "good.tar.gz");
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    std::ofstream(r / "tampered.tar.gz", std::ios::binary) << bytes;
    std::ofstream(m_home / "not-a-program") << "not a program\n";
    fs::permissions(m_home / "not-a-program", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(m_world.serve_release(m_home / "not-a-program"));

    m_app = std::make_unique<AppProcess>(m_home / "app");
    AppProcess& app = *m_app;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(m_world.start_installed(app, skipped));
    if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here: " << skipped;
    const Json seed{
        {"outLog", (m_home / "app/out.log").string()},          {"oldVersion", BC_UPDATE_TEST_VERSION},
        {"servedArtefact", m_world.served_artefact().string()}, {"servedManifest", (r / "served/latest.json").string()},
        {"goodArtefact", (r / "good.tar.gz").string()},         {"goodManifest", (r / "good.json").string()},
        {"tamperedArtefact", (r / "tampered.tar.gz").string()}, {"peerControl", m_world.peer_control()},
        {"peerAuthority", m_world.peer_authority().string()}};
    Json result = drive("takeUpdate", app, seed, m_home);
    // Found early: the last relaunched build is stopped however the rest goes.
    const auto relaunched = m_world.relaunched_processes(app);
    if (relaunched.size() == 1) m_world.relaunched = relaunched.front();
    expect_clean_pages(result);
    const Json& shown = result["takeUpdate"];
    ASSERT_TRUE(shown.is_object() && shown.contains("after")) << result.dump(2) << app.log();
    std::cout << "update steps: " << shown.value("took", Json()).dump() << std::endl;

    const std::string shipped = BC_SHIPPED_VERSION;
    const std::string old_version = "Version " + std::string(BC_UPDATE_TEST_VERSION);
    EXPECT_EQ(shown["before"]["version"], old_version);
    // The release that cannot start: installed, rolled back, the old build
    // again, which offers the version once more and says what happened.
    EXPECT_EQ(shown["failed"]["available"], "Version " + shipped + " is available.");
    EXPECT_EQ(shown["failed"]["notes"], "Notes of the release");
    EXPECT_EQ(shown["failed"]["words"].back(), "Installing version " + shipped + ": the application restarts.");
    EXPECT_EQ(shown["rolledBack"], (Json{{"notice", "Version " + shipped + " is available."},
                                         {"error", "The update could not be installed."},
                                         {"version", old_version}}));
    // Bytes that fail the signature: refused, the version offered again.
    EXPECT_EQ(shown["refused"]["error"], "The update did not pass its signature check.");
    EXPECT_EQ(shown["refused"]["notice"], "Version " + shipped + " is available.");

    // The good release: part of it in, its share in words and on the bar,
    // with Cancel; then ready.
    const Json& progress = shown["progress"];
    std::smatch percent;
    const std::string progress_words = progress.value("words", "");
    const std::string version_pattern = std::regex_replace(shipped, std::regex(R"(\.)"), R"(\.)");
    ASSERT_TRUE(
        std::regex_match(progress_words, percent, std::regex("Downloading version " + version_pattern + R"(: (\d+)%)")))
        << progress.dump();
    const double bar = progress.value("bar", -1.0);
    EXPECT_GT(bar, 0.0) << progress.dump();
    EXPECT_LT(bar, 1.0) << progress.dump();
    EXPECT_EQ(std::stoi(percent[1]), static_cast<int>(bar * 100)) << progress.dump();
    EXPECT_EQ(progress["cancel"], true);
    EXPECT_EQ(shown["ready"], "Version " + shipped + " is ready to install.");
    // Install and restart while a browser download runs: refused, still offered.
    EXPECT_EQ(shown["readyThen"],
              (Json{{"busy", "Not now: a copy, an agent request, a download or a quit is still running."},
                    {"notice", "Version " + shipped + " is ready to install."},
                    {"installOffered", true}}));
    // What the notice said on the way, in order, each one of its own forms.
    const std::regex step(
        "Version " + version_pattern +
        R"( is available\.|Downloading version .+(: \d+%|…)|Preparing version .+…|Version .+ is ready to install\.|Installing version .+: the application restarts\.)");
    ASSERT_TRUE(shown["words"].is_array()) << shown.dump(2);
    for (const auto& w : shown["words"]) EXPECT_TRUE(std::regex_match(w.get<std::string>(), step)) << w;
    EXPECT_EQ(shown["words"].back(), "Installing version " + shipped + ": the application restarts.");

    // After the restart: the new version, the context and its note, no notice.
    EXPECT_EQ(shown["after"]["version"], "Version " + shipped);
    EXPECT_EQ(shown["after"]["context"], "Before the update");
    EXPECT_EQ(shown["after"]["note"], "Written on " + std::string(BC_UPDATE_TEST_VERSION));
    EXPECT_EQ(shown["after"]["notice"], nullptr);

    // The first run ended by itself to install; the bundle in place is the new one.
    EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
    ASSERT_EQ(relaunched.size(), 1u) << app.log();
    EXPECT_NE(read_file(m_world.installed() / "bundle.json").find("\"version\":\"" + shipped + "\""),
              std::string::npos);
    // The updater's own answer in the new run: this build has no release key.
    ASSERT_TRUE(UpdateWorld::follow_last_run(app)) << app.log();
    EXPECT_EQ(shown["after"]["base"], app.base);
    EXPECT_EQ(app.invoke("get_update_state", "{}"),
              R"({"ok":{"enabled":false,"status":"idle","version":null,"notes":null,"downloaded":0,"total":null,)"
              R"("error":null,"reboot_confirmation_required":false}})");
    // Each build asked for the manifest once and fetched its artefacts; the
    // new run, without a release key, asked nothing.
    EXPECT_EQ(m_world.served_paths(), (std::vector<std::string>{"/latest.json", "/release.tar.gz", "/latest.json",
                                                                "/release.tar.gz", "/release.tar.gz"}));
    // Confirmed once the new page was up: the record and the old bundle are gone.
    for (int i = 0; i < 300 && fs::exists(m_home / "app/data/update-result.json"); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(m_home / "app/data/update-result.json"));
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_world.installed().parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    };
    for (int i = 0; i < 300 && beside().size() > 1; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(beside(), std::vector<std::string>{"brindlecourt"});
}

}  // namespace
}  // namespace frontend_scenarios
