#pragma once

// The update scenario's world: this build's application as a release, signed
// with the test build's own key and served by the update peer, and the test
// build (an older version) installed as a bundle under a test's folder,
// trusting the peer's authority through the system's certificate bundle
// replaced in a private mount namespace. A scenario that takes an update
// (scenarios/update.mjs, takeUpdate) starts the installed bundle from here.

#include <sys/prctl.h>

#include "scenario_fixture.hpp"

#include "net/http/testing/node_peer.hpp"
#include "net/http/testing/peer.hpp"
#include "util/base64.hpp"

namespace frontend_scenarios {

inline std::string update_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// An installed bundle as the updater knows one: the executable, the
// database's module and bundle.json.
inline void lay_out_bundle(const fs::path& bundle, const fs::path& executable, const std::string& version) {
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "lib/brindlecourt");
    fs::copy_file(executable, bundle / "bin/brindlecourt");
    fs::copy_file(fs::path(BC_VECTOR_MODULE_DIR) / "vector.so", bundle / "lib/brindlecourt/vector.so");
    std::ofstream(bundle / "bundle.json") << R"({"identifier":"com.brindlecourt.desktop.core","version":")" << version
                                          << R"(","executable":"brindlecourt"})";
}

class UpdateWorld {
public:
    UpdateWorld() = default;
    UpdateWorld(const UpdateWorld&) = delete;
    UpdateWorld& operator=(const UpdateWorld&) = delete;
    ~UpdateWorld() {
        if (m_peer.pid > 0) bc::net::http::testing::stop_node_peer(m_peer.pid, "");
    }

    // Whether this build made the test build (it needs minisign).
    static bool available() { return !std::string_view(BC_UPDATE_TEST_APP).empty(); }

    // Lays out, signs and serves the release, and installs the test build,
    // all under `home`.
    void prepare(const fs::path& home) {
        m_home = home;
        // The relaunched application outlives its parent: it becomes ours.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const fs::path r = m_home / "release";
        fs::create_directories(r / "served");
        const auto authority = bc::net::http::testing::make_test_authority();
        std::ofstream(r / "cert.pem") << authority.server_cert_pem;
        std::ofstream(r / "key.pem") << authority.server_key_pem;
        auto peer = bc::net::http::testing::start_node_peer(
            BC_NODE_PROGRAM, std::string(BC_TEST_PEERS_DIR) + "/update_peer.mjs",
            {(r / "cert.pem").string(), (r / "key.pem").string(), (r / "served").string()}, (r / "peer.log").string());
        ASSERT_TRUE(peer) << peer.error().to_string();
        m_peer = *peer;
        ASSERT_NO_FATAL_FAILURE(serve_release(BC_APP_EXECUTABLE));
        m_endpoint = "https://127.0.0.1:" + std::to_string(m_peer.port) + "/latest.json";
        std::ofstream(r / "ca.pem") << authority.ca_pem;
        std::ofstream(m_home / "bundle.pem") << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n"
                                             << authority.ca_pem;
        m_installed = m_home / "install/brindlecourt";
        lay_out_bundle(m_installed, BC_UPDATE_TEST_APP, BC_UPDATE_TEST_VERSION);
    }

    // Serves, signed, a release of this build's version whose program is
    // `executable` (this build's application unless a test breaks it).
    void serve_release(const fs::path& executable) {
        const fs::path r = m_home / "release";
        fs::remove_all(r / "bundle");
        lay_out_bundle(r / "bundle/brindlecourt", executable, BC_SHIPPED_VERSION);
        ASSERT_EQ(std::system(("tar -cf - -C " + update_quoted(r / "bundle") + " brindlecourt | gzip -1 > " +
                               update_quoted(r / "served/release.tar.gz"))
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system((std::string(BC_MINISIGN_PROGRAM) + " -S -s " + update_quoted(BC_UPDATE_TEST_KEY) +
                               " -m " + update_quoted(r / "served/release.tar.gz") + " -x " +
                               update_quoted(r / "release.minisig") + " >/dev/null 2>&1 </dev/null")
                                  .c_str()),
                  0);
        const std::string origin = "https://127.0.0.1:" + std::to_string(m_peer.port);
        std::ofstream(r / "served/latest.json")
            << bc::json::dump(Json{{"version", BC_SHIPPED_VERSION},
                                   {"notes", "Notes of the release"},
                                   {"url", origin + "/release.tar.gz"},
                                   {"signature", bc::util::base64::encode(read_file(r / "release.minisig"))}});
    }

    // Starts the installed bundle in a mount namespace of its own thread where
    // the system's bundle also trusts the peer; its relaunch inherits it.
    void start_installed(AppProcess& app, std::string& skipped) {
        app.env = {{"BRINDLECOURT_NO_WINDOW", "1"}};
        run_installed(app);
        const std::string failed = start_with_system_bundle(app, m_home / "bundle.pem", skipped);
        if (!skipped.empty()) return;
        ASSERT_EQ(failed, "") << app.log();
    }

    // Makes `app` a run of the installed bundle, asking the peer for updates.
    void run_installed(AppProcess& app) const {
        app.program = (m_installed / "bin/brindlecourt").string();
        app.env.emplace_back("BRINDLECOURT_UPDATER_ENDPOINT", m_endpoint);
    }

    // Points `app`'s calls at the last run it printed the address of: after
    // an update, the relaunched build. False when the log names none.
    static bool follow_last_run(AppProcess& app) {
        const std::string log = app.log();
        const auto at = log.rfind("open the main window at ");
        if (at == std::string::npos) return false;
        std::smatch m;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (!std::regex_search(line, m, std::regex(R"((http://127\.0\.0\.1:([0-9]+)/w/([A-Za-z0-9_-]+)/))")))
            return false;
        app.base = m[1];
        app.port = static_cast<std::uint16_t>(std::stoi(m[2]));
        app.token = m[3];
        return true;
    }

    // The relaunched application, once the test is done with it: ended
    // through its own exit, answered in its page's place.
    void stop_relaunched(AppProcess& app) {
        if (relaunched <= 0) return;
        follow_last_run(app);
        // The first run's log has its own shutdown line: only a later one counts.
        const std::size_t from = app.log().size();
        ::kill(relaunched, SIGTERM);
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(relaunched, &status, WNOHANG) == relaunched) {
                relaunched = 0;
                return;
            }
            if (i % 50 == 0 && app.log().find("[app_exit] shutdown started", from) != std::string::npos) {
                app.invoke("confirm_app_exit_prepared", R"({"requestId":1,"succeeded":true})", 5);
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(relaunched, SIGKILL);
        ::waitpid(relaunched, &status, 0);
        relaunched = 0;
    }

    // The running processes of the installed executable but the first run:
    // the build it relaunched.
    std::vector<pid_t> relaunched_processes(const AppProcess& first) const {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
            const pid_t pid = std::stoi(name);
            if (!ec && exe == m_installed / "bin/brindlecourt" && pid != first.pid()) found.push_back(pid);
        }
        return found;
    }

    // The paths of the requests the peer has served, in order.
    std::vector<std::string> served_paths() const {
        const fs::path listed = m_home / "release/requests.json";
        const std::string command = "curl -s -o " + update_quoted(listed) + " --cacert " +
                                    update_quoted(peer_authority()) + " " + peer_control() + "/requests";
        std::vector<std::string> paths;
        if (std::system(command.c_str()) != 0) return {"the peer's request list could not be read"};
        auto parsed = bc::json::parse(read_file(listed));
        if (!parsed || !parsed->is_array()) return {"the peer's request list is not a list"};
        for (const auto& r : *parsed) paths.push_back(r.value("path", ""));
        return paths;
    }
    // The peer's control (scenarios/update.mjs posts its faults there) and
    // its authority.
    std::string peer_control() const { return "https://127.0.0.1:" + std::to_string(m_peer.port) + "/control"; }
    fs::path peer_authority() const { return m_home / "release/ca.pem"; }

    // The served artefact, and where the test build is installed.
    fs::path served_artefact() const { return m_home / "release/served/release.tar.gz"; }
    const fs::path& installed() const { return m_installed; }
    // The relaunched build, once a test found it (stop_relaunched ends it).
    pid_t relaunched = 0;

private:
    fs::path m_home;
    bc::net::http::testing::NodePeerProcess m_peer{};
    std::string m_endpoint;
    fs::path m_installed;
};

}  // namespace frontend_scenarios
