// An update taken in the real application: a test build (an older version
// with a release key of the build's own) installed as a bundle updates itself
// to this build's application, served signed by the update peer, whose
// authority it trusts through the system's bundle replaced in a private mount
// namespace. The user sees the notice in Chromium, downloads, installs and
// restarts, and finds the new version and what was made before.

#include <sys/prctl.h>

#include <iostream>

#include "scenario_fixture.hpp"

#include "net/http/testing/node_peer.hpp"
#include "net/http/testing/peer.hpp"
#include "util/base64.hpp"

namespace frontend_scenarios {
namespace {

std::string update_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// An installed bundle as the updater knows one: the executable, the
// database's module and bundle.json.
void lay_out_bundle(const fs::path& bundle, const fs::path& executable, const std::string& version) {
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "lib/brindlecourt");
    fs::copy_file(executable, bundle / "bin/brindlecourt");
    fs::copy_file(fs::path(BC_VECTOR_MODULE_DIR) / "vector.so", bundle / "lib/brindlecourt/vector.so");
    std::ofstream(bundle / "bundle.json") << R"({"identifier":"com.brindlecourt.desktop.core","version":")" << version
                                          << R"(","executable":"brindlecourt"})";
}

class UpdateScenarios : public FrontendScenarios {
protected:
    void SetUp() override {
        FrontendScenarios::SetUp();
        if (std::string_view(BC_UPDATE_TEST_APP).empty()) GTEST_SKIP() << "no test build (minisign is not installed)";
        // The relaunched application outlives its parent: it becomes ours.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const fs::path r = m_home / "release";
        fs::create_directories(r / "served");
        lay_out_bundle(r / "bundle/brindlecourt", BC_APP_EXECUTABLE, BC_SHIPPED_VERSION);
        ASSERT_EQ(std::system(("tar -cf - -C " + update_quoted(r / "bundle") + " brindlecourt | gzip -1 > " +
                               update_quoted(r / "served/release.tar.gz"))
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system((std::string(BC_MINISIGN_PROGRAM) + " -S -s " + update_quoted(BC_UPDATE_TEST_KEY) +
                               " -m " + update_quoted(r / "served/release.tar.gz") + " -x " +
                               update_quoted(r / "release.minisig") + " >/dev/null 2>&1 </dev/null")
                                  .c_str()),
                  0);
        const auto authority = bc::net::http::testing::make_test_authority();
        std::ofstream(r / "cert.pem") << authority.server_cert_pem;
        std::ofstream(r / "key.pem") << authority.server_key_pem;
        auto peer = bc::net::http::testing::start_node_peer(
            BC_NODE_PROGRAM, std::string(BC_TEST_PEERS_DIR) + "/update_peer.mjs",
            {(r / "cert.pem").string(), (r / "key.pem").string(), (r / "served").string()}, (r / "peer.log").string());
        ASSERT_TRUE(peer) << peer.error().to_string();
        m_peer = *peer;
        const std::string origin = "https://127.0.0.1:" + std::to_string(m_peer.port);
        std::ofstream(r / "served/latest.json")
            << bc::json::dump(Json{{"version", BC_SHIPPED_VERSION},
                                   {"notes", "Notes of the release"},
                                   {"url", origin + "/release.tar.gz"},
                                   {"signature", bc::util::base64::encode(read_file(r / "release.minisig"))}});
        m_endpoint = origin + "/latest.json";
        std::ofstream(m_home / "bundle.pem") << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n" << authority.ca_pem;
        m_installed = m_home / "install/brindlecourt";
        lay_out_bundle(m_installed, BC_UPDATE_TEST_APP, BC_UPDATE_TEST_VERSION);
    }

    void TearDown() override {
        stop_relaunched();
        if (m_peer.pid > 0) bc::net::http::testing::stop_node_peer(m_peer.pid, "");
        FrontendScenarios::TearDown();
    }

    // Starts the installed bundle in a mount namespace of its own thread where
    // the system's bundle also trusts the peer; its relaunch inherits it.
    void start_installed(AppProcess& app, std::string& skipped) {
        app.program = (m_installed / "bin/brindlecourt").string();
        app.env = {{"BRINDLECOURT_NO_WINDOW", "1"}, {"BRINDLECOURT_UPDATER_ENDPOINT", m_endpoint}};
        const std::string failed = start_with_system_bundle(app, m_home / "bundle.pem", skipped);
        if (!skipped.empty()) return;
        ASSERT_EQ(failed, "") << app.log();
    }

    // The relaunched application, once the test is done with it: ended
    // through its own exit, answered in its page's place.
    void stop_relaunched() {
        if (m_relaunched <= 0 || !m_app) return;
        // The first run's log has its own shutdown line: only a later one counts.
        const std::size_t from = m_app->log().size();
        ::kill(m_relaunched, SIGTERM);
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(m_relaunched, &status, WNOHANG) == m_relaunched) {
                m_relaunched = 0;
                return;
            }
            if (i % 50 == 0 && m_app->log().find("[app_exit] shutdown started", from) != std::string::npos) {
                m_app->invoke("confirm_app_exit_prepared", R"({"requestId":1,"succeeded":true})", 5);
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(m_relaunched, SIGKILL);
        ::waitpid(m_relaunched, &status, 0);
        m_relaunched = 0;
    }

    // The running processes of the installed executable but the first run:
    // the build it relaunched.
    std::vector<pid_t> relaunched_processes() const {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
            const pid_t pid = std::stoi(name);
            if (!ec && exe == m_installed / "bin/brindlecourt" && pid != m_app->pid()) found.push_back(pid);
        }
        return found;
    }

    bc::net::http::testing::NodePeerProcess m_peer{};
    std::string m_endpoint;
    fs::path m_installed;
    pid_t m_relaunched = 0;
    std::unique_ptr<AppProcess> m_app;
};

TEST_F(UpdateScenarios, TheUserTakesAnUpdateAndFindsTheNewVersionAndTheirWorkAfterTheRestart) {
    m_app = std::make_unique<AppProcess>(m_home / "app");
    AppProcess& app = *m_app;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(start_installed(app, skipped));
    if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here: " << skipped;

    const Json seed{{"outLog", (m_home / "app/out.log").string()},
                    {"oldVersion", BC_UPDATE_TEST_VERSION},
                    {"newVersion", BC_SHIPPED_VERSION}};
    Json result = drive("takeUpdate", app, seed, m_home);
    // Found early: the relaunched build is stopped however the rest goes.
    const auto relaunched = relaunched_processes();
    if (relaunched.size() == 1) m_relaunched = relaunched.front();
    expect_clean_pages(result);
    const Json& shown = result["takeUpdate"];
    ASSERT_TRUE(shown.is_object() && shown.contains("after")) << result.dump(2) << app.log();
    std::cout << "update steps: " << shown.value("took", Json()).dump() << std::endl;

    const std::string shipped = BC_SHIPPED_VERSION;
    EXPECT_EQ(shown["before"]["version"], "Version " + std::string(BC_UPDATE_TEST_VERSION));
    EXPECT_EQ(shown["available"], "Version " + shipped + " is available.");
    EXPECT_EQ(shown["notes"], "Notes of the release");
    EXPECT_EQ(shown["ready"], "Version " + shipped + " is ready to install.");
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
    EXPECT_NE(read_file(m_installed / "bundle.json").find("\"version\":\"" + shipped + "\""), std::string::npos);
    // The updater's own answer in the new run: this build has no release key.
    const std::string log_text = app.log();
    const std::string last_start = log_text.substr(std::min(log_text.rfind("open the main window at"), log_text.size()));
    std::smatch address;
    std::regex_search(last_start, address, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/w/([A-Za-z0-9_-]+)/)"));
    ASSERT_EQ(address.size(), 3u) << app.log();
    app.port = static_cast<std::uint16_t>(std::stoi(address[1]));
    app.token = address[2];
    EXPECT_EQ(app.invoke("get_update_state", "{}"),
              R"({"ok":{"enabled":false,"status":"idle","version":null,"notes":null,"downloaded":0,"total":null,)"
              R"("error":null,"reboot_confirmation_required":false}})");
    // Confirmed once the new page was up: the record and the old bundle are gone.
    for (int i = 0; i < 300 && fs::exists(m_home / "app/data/update-result.json"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(m_home / "app/data/update-result.json"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(m_installed.parent_path())) left.push_back(e.path().filename().string());
    for (int i = 0; i < 300 && left.size() > 1; ++i) {
        std::this_thread::sleep_for(100ms);
        left.clear();
        for (const auto& e : fs::directory_iterator(m_installed.parent_path())) left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"brindlecourt"});
}

TEST_F(UpdateScenarios, ABadSignatureAndAnInstallDuringADownloadAreRefusedInTheUpdatersWordsAndNothingIsInstalled) {
    // The served bytes differ from the signed ones in their last byte.
    const fs::path served = m_home / "release/served/release.tar.gz";
    const fs::path signed_copy = m_home / "release/signed.tar.gz";
    fs::copy_file(served, signed_copy);
    std::string bytes = read_file(served);
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    std::ofstream(served, std::ios::binary | std::ios::trunc) << bytes;

    m_app = std::make_unique<AppProcess>(m_home / "app");
    AppProcess& app = *m_app;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(start_installed(app, skipped));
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
    EXPECT_NE(read_file(m_installed / "bundle.json").find(R"("version":")" + std::string(BC_UPDATE_TEST_VERSION) + '"'),
              std::string::npos);
    std::size_t staged = 0;
    for (const auto& e : fs::directory_iterator(m_installed.parent_path())) {
        staged += e.path().filename().string().starts_with(".brindlecourt-update-") ? 1 : 0;
    }
    EXPECT_EQ(staged, 1u) << "only the ready update's";
}

}  // namespace
}  // namespace frontend_scenarios
