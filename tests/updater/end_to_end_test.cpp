// The installation over real processes: the harness installed as 1.0.0 under
// $T/install/brindlecourt updates itself to 1.0.1, is killed at each step, has
// its staged bundle changed, its relaunch or its rollback failed. Whatever
// happens, the installed path holds a complete bundle that starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "net/http/testing/node_peer.hpp"
#include "net/http/testing/peer.hpp"
#include "updater/download.hpp"
#include "updater/staging.hpp"
#include "updater/testing_minisign.hpp"
#include "util/json.hpp"

// POSIX leaves this declaration to the program; start() copies it to build the environment of each
// harness it spawns.
extern char** environ;

namespace bc::updater {
namespace {

namespace fs = std::filesystem;
using Fingerprint = std::array<std::uint8_t, 32>;

// lay_out writes it into the bundle.json of the old bundle and the new one alike, so the two
// differ by version and not by identity.
constexpr std::string_view identifier = "com.brindlecourt.harness";

using testing::base64;
using testing::quoted;
using testing::read_file;

// The processes whose parent we are (relaunched builds become ours).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The text reads "pid (name) state parent ...". The name may itself hold spaces and
        // parentheses, so the split is at the last ')': from "812 (a) b) S 77 ..." the rest begins
        // at "S" and the parent read is 77. A text without ')' is skipped.
        std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        // A child that has ended but was not waited for still has its entry here, so it counts
        // until waitpid collects it.
        if (parent == me) found.push_back(std::stoi(name));
    }
    return found;
}

// The bundle folder must be new: copy_file throws when its target exists. The module is plain text
// naming the version, so its bytes differ between 1.0.0 and 1.0.1 whatever the executables hold.
void lay_out(const fs::path& bundle, const char* executable, std::string_view version) {
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "lib/brindlecourt");
    fs::copy_file(executable, bundle / "bin/brindlecourt");
    std::ofstream(bundle / "lib/brindlecourt/vector.so") << "module " << version;
    std::ofstream(bundle / "bundle.json")
        << R"({"identifier":")" << identifier << R"(","version":")" << version << R"(","executable":"brindlecourt"})";
}

// Reduces a bundle to one value, so a test can tell the whole old bundle from the whole new one.
// An error is recorded as a test failure and an empty value returned, so the caller goes on.
Fingerprint fingerprint(const fs::path& bundle) {
    const common::CancelSignal never;
    auto f = installer::bundle_fingerprint(bundle, never);
    EXPECT_TRUE(f) << (f ? "" : f.error().to_string());
    return f ? *f : Fingerprint{};
}

// How often the peer's request log shows the artefact.
std::size_t artefact_requests(const std::string& log) {
    // A log that does not parse, or is not a list, counts as zero. The peer serves the whole
    // suite, so a caller compares two counts rather than trusting one.
    auto parsed = json::parse(log);
    std::size_t n = 0;
    if (parsed && parsed->is_array()) {
        for (const auto& r : *parsed) n += r.value("path", "") == "/a.tar.gz" ? 1 : 0;
    }
    return n;
}

// One update peer for the suite serves the signed release of 1.0.1.
struct Release {
    fs::path folder;
    std::string base{};
    std::string pubkey{};
    net::http::testing::NodePeerProcess peer{};
    Fingerprint fingerprint{};
};
// Stays null when minisign or node is missing, which is how SetUp knows to skip.
Release* release = nullptr;

class UpdaterEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Relaunched builds outlive their parent: they become ours to reap.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // CMake gives a program it did not find a value ending in NOTFOUND, so both that and an
        // empty value mean there is no node.
        const std::string node = BC_NODE_PROGRAM;
        if (!testing::minisign_installed() || node.empty() || node.ends_with("NOTFOUND")) return;
        // mkdtemp replaces the six X in place, so afterwards the same string is the path of the
        // new folder.
        std::string pattern = (fs::temp_directory_path() / "bc-updater-release-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        release = new Release;
        release->folder = pattern;
        const fs::path r = release->folder;
        fs::create_directories(r / "served");
        // The order from here on matters: the archive is made from this bundle, the signature from
        // the archive, and the manifest from the signature and the peer's port.
        lay_out(r / "release/brindlecourt", BC_HARNESS_NEW, "1.0.1");
        ASSERT_EQ(std::system(
                      ("tar -czf " + quoted(r / "served/a.tar.gz") + " -C " + quoted(r / "release") + " brindlecourt")
                          .c_str()),
                  0);
        ASSERT_TRUE(testing::make_minisign_key(r, "release"));
        ASSERT_EQ(testing::run_minisign("-S -s " + quoted(r / "release.key") + " -m " + quoted(r / "served/a.tar.gz") +
                                        " -x " + quoted(r / "a.minisig")),
                  0);
        release->pubkey = base64(read_file(r / "release.pub"));
        const auto authority = net::http::testing::make_test_authority();
        std::ofstream(r / "ca.pem") << authority.ca_pem;
        std::ofstream(r / "cert.pem") << authority.server_cert_pem;
        std::ofstream(r / "key.pem") << authority.server_key_pem;
        // Started before the manifest exists, because the manifest's url needs the port known only
        // now; latest.json is then written into the folder already being served.
        auto started = net::http::testing::start_node_peer(
            node, std::string(BC_TEST_PEERS_DIR) + "/update_peer.mjs",
            {(r / "cert.pem").string(), (r / "key.pem").string(), (r / "served").string()}, (r / "peer.log").string());
        ASSERT_TRUE(started) << started.error().to_string();
        release->peer = *started;
        release->base = "https://127.0.0.1:" + std::to_string(started->port);
        std::ofstream(r / "served/latest.json") << json::dump(Json{{"version", "1.0.1"},
                                                                   {"url", release->base + "/a.tar.gz"},
                                                                   {"signature", base64(read_file(r / "a.minisig"))}});
        // Taken from the folder the archive was made of, so comparing it with an installed bundle
        // covers packing, download and unpacking as well.
        release->fingerprint = fingerprint(r / "release/brindlecourt");
    }
    static void TearDownTestSuite() {
        // Null when the suite was skipped. Otherwise the peer is stopped before the folder it
        // serves from and logs to is removed.
        if (release == nullptr) return;
        if (release->peer.pid > 0) net::http::testing::stop_node_peer(release->peer.pid, "");
        fs::remove_all(release->folder);
        delete release;
        release = nullptr;
    }

    // Also called by hand, after TearDown, by the tests that loop over cases, so all per-test
    // state has to be set anew here.
    void SetUp() override {
        if (release == nullptr) GTEST_SKIP() << "minisign or node is not installed (scripts/setup)";
        std::string pattern = (fs::temp_directory_path() / "bc-updater-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        installed = root / "install/brindlecourt";
        lay_out(installed, BC_HARNESS_OLD, "1.0.0");
        // What the harness needs to find and check the release: the manifest's address, the
        // authority behind the peer's certificate and the public key of the signature.
        std::ofstream(root / "peer.json") << json::dump(Json{{"endpoint", release->base + "/latest.json"},
                                                             {"ca_file", (release->folder / "ca.pem").string()},
                                                             {"pubkey", release->pubkey}});
        old_fingerprint = fingerprint(installed);
        new_fingerprint = release->fingerprint;
    }

    // The children are waited for before the folder goes, since a build still running would be
    // reading and writing in it.
    void TearDown() override {
        EXPECT_TRUE(reap_all());
        if (!root.empty()) fs::remove_all(root);
    }

    // The next requests to the peer are answered by `faults`, in order.
    void fault(const Json& f) {
        // The JSON stands between single quotes in a shell command, so a fault must not hold a
        // single quote itself.
        const std::string command = "curl -s -o /dev/null --cacert " + quoted(release->folder / "ca.pem") +
                                    " -X POST " + release->base + "/control -d '" + json::dump(Json{{"fault", f}}) +
                                    "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Our children but the peer.
    static std::vector<pid_t> others() {
        // The peer runs for the whole suite; left in, it would keep this list from ever being
        // empty and reap_all would run to its bound.
        auto found = children();
        std::erase(found, release->peer.pid);
        return found;
    }

    // Starts what the installed path holds, as the user would.
    pid_t start() {
        const std::string program = (installed / "bin/brindlecourt").string();
        // The test's own folder comes first and an inherited value of the same name is dropped
        // below, so the harness finds exactly one.
        std::vector<std::string> env{"BC_UPDATER_HARNESS_DIR=" + root.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("BC_UPDATER_HARNESS_DIR=")) env.emplace_back(*e);
        }
        // Filled after env is complete: these are pointers into its strings, which a further
        // emplace_back could move.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        return pid;
    }

    // Reaps the process and blocks without a bound. A death by signal is given the way a shell
    // does: SIGKILL is 9, so 128 + 9 = 137.
    int wait_exit(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Children that are left (relaunched builds) are reaped; false when one
    // still runs after the bound.
    bool reap_all() {
        // At most 600 rounds of 100 ms, about a minute. The list is read afresh each time, because
        // a build that ends hands its own child over to this process, the subreaper.
        for (int i = 0; i < 600; ++i) {
            for (const pid_t pid : others()) (void)::waitpid(pid, nullptr, WNOHANG);
            if (others().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Event-based: the first file whose name starts with `prefix`, bounded
    // generously for a loaded machine.
    std::optional<fs::path> wait_for(std::string_view prefix, std::optional<pid_t> except = std::nullopt) {
        // Leaves out the file of one process: "done-1.0.0-" with pid 4242 skips
        // "done-1.0.0-4242.json". Without a pid the name is empty and matches no file.
        const std::string skipped = except ? fmt::format("{}{}.json", prefix, *except) : std::string();
        for (int i = 0; i < 1200; ++i) {
            for (const auto& entry : fs::directory_iterator(root)) {
                const std::string name = entry.path().filename().string();
                // A name ending in .part is passed over, so a caller is not handed a file under
                // its temporary name. The bound is 1200 waits of 50 ms, about a minute.
                if (name.starts_with(prefix) && !name.ends_with(".part") && name != skipped) return entry.path();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // They lie beside the installed bundle, and the backup of the old one is in such a folder too.
    // Names are returned, not paths, as the record names its backup that way.
    std::vector<std::string> staging_folders() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root / "install")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(installer::staging_prefix)) found.push_back(name);
        }
        return found;
    }

    // Creates the file or replaces its text; an empty text still leaves a file, which is enough
    // for markers such as go and quit.
    void set(std::string_view name, std::string_view text) { std::ofstream(root / name) << text; }

    // An unreadable bundle.json gives an empty string, which equals no version and fails the
    // comparison.
    std::string installed_version() {
        auto parsed = json::parse(read_file(installed / "bundle.json"));
        return parsed ? parsed->value("version", "") : "";
    }

    fs::path record() const { return root / "data/update-result.json"; }

    Json done_state(const fs::path& done) {
        auto parsed = json::parse(read_file(done));
        return parsed ? (*parsed)["state"] : Json();
    }

    // Waits for the build of `version` that `old` relaunched to finish and
    // gives its final snapshot.
    Json relaunched(std::string_view version, pid_t old) {
        // `old` is left out because after a rollback both builds are 1.0.0 and the first may have
        // a done file of its own. All children are reaped before returning, so the caller checks
        // folders and record once nothing can change them.
        auto done = wait_for(fmt::format("done-{}-", version), old);
        EXPECT_TRUE(done) << "no build " << version << " finished";
        EXPECT_TRUE(reap_all());
        return done ? done_state(*done) : Json();
    }

    fs::path root;
    fs::path installed;
    Fingerprint old_fingerprint{};
    Fingerprint new_fingerprint{};
};

TEST_F(UpdaterEndToEnd, AnInstallSwapsRelaunchesAndTheNewBuildConfirms) {
    set("mode-1.0.0", "install");
    const pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    const Json state = relaunched("1.0.1", old);
    EXPECT_EQ(state["error"], nullptr);

    // Its ppid is compared with the old pid: once the predecessor has ended, its child belongs to
    // the test process, so a different parent shows that the old build was gone when the report
    // was made.
    auto report = wait_for("report-1.0.1-");
    ASSERT_TRUE(report);
    auto parsed = json::parse(read_file(*report));
    ASSERT_TRUE(parsed);
    // It waited for its predecessor, and inherited nothing of it.
    EXPECT_NE((*parsed)["ppid"].get<int>(), old);
    // Just standard input, output and error are open, and the mask of blocked signals is zero in
    // all its digits.
    EXPECT_EQ((*parsed)["fds"], Json::parse("[0,1,2]"));
    EXPECT_EQ((*parsed)["sigblk"], "0000000000000000");
    EXPECT_EQ((*parsed)["parent_variable"], false);

    EXPECT_EQ(installed_version(), "1.0.1");
    EXPECT_EQ(fingerprint(installed), new_fingerprint);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(UpdaterEndToEnd, AKillAtAnyStepLeavesABundleThatStartsAndCleansUp) {
    // `step` is where the harness is held and killed; `starts` is the version the installed path
    // must hold from then on.
    struct Case {
        std::string step;
        std::string starts;
    };
    // The exchange of the bundles is the dividing line: up to "kept" the old build is still in
    // place, from "swapped" on it is the new one.
    const std::vector<Case> cases = {
        {"downloading", "1.0.0"}, {"unpacking", "1.0.0"}, {"prepared", "1.0.0"}, {"validated", "1.0.0"},
        {"recorded", "1.0.0"},    {"marked", "1.0.0"},    {"synced", "1.0.0"},   {"kept", "1.0.0"},
        {"swapped", "1.0.1"},     {"spawn", "1.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // Each case gets a fresh root. The first round throws away the one the framework set up,
        // and the framework's own TearDown removes the last.
        TearDown();
        SetUp();
        set("mode-1.0.0", "install");
        set("stop-at", c.step);
        const pid_t old = start();
        // The kill waits for the harness to say it has reached the step, so it lands at a known
        // point and not by timing.
        ASSERT_TRUE(wait_for("at-" + c.step));
        ::kill(old, SIGKILL);
        EXPECT_EQ(wait_exit(old), 128 + SIGKILL);
        fs::remove(root / "stop-at");

        // Looked at before the next start could repair anything: the path must hold one whole
        // bundle or the other, not a mixture.
        const Fingerprint now = fingerprint(installed);
        EXPECT_TRUE(now == old_fingerprint || now == new_fingerprint);
        // This start has to clean up what the kill left. Its pid is in the awaited done file's
        // name, so the file is traced to this run.
        const pid_t next = start();
        EXPECT_EQ(wait_exit(next), 0);
        EXPECT_TRUE(wait_for(fmt::format("done-{}-{}", c.starts, next)));
        EXPECT_EQ(installed_version(), c.starts);
        EXPECT_EQ(fingerprint(installed), c.starts == "1.0.0" ? old_fingerprint : new_fingerprint);
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_TRUE(staging_folders().empty());
    }
}

TEST_F(UpdaterEndToEnd, AChangedStagedBundleIsNotInstalledAndTheOldBuildShowsInstallation) {
    set("mode-1.0.0", "install");
    set("stop-at", "prepared");
    // The harness holds once the bundle is staged, which leaves time to change it; the file named
    // go lets it carry on.
    const pid_t old = start();
    ASSERT_TRUE(wait_for("at-prepared"));
    const auto folders = staging_folders();
    ASSERT_EQ(folders.size(), 1u);
    // One byte more is enough: "module 1.0.1" becomes "module 1.0.1!", and the bundle is no longer
    // the one that was prepared.
    std::ofstream(root / "install" / folders[0] / "brindlecourt/lib/brindlecourt/vector.so", std::ios::app) << "!";
    set("go", "");
    EXPECT_EQ(wait_exit(old), 0);
    // The record was shown by the relaunched 1.0.0, then confirmed away.
    EXPECT_EQ(relaunched("1.0.0", old)["error"], "installation");
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_EQ(fingerprint(installed), old_fingerprint);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(UpdaterEndToEnd, AFailingSpawnRollsBackAndRelaunchesTheOldBuild) {
    set("mode-1.0.0", "install");
    set("unexec-at-swapped", "");
    const pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    // Both runs are 1.0.0, so the pid of the first is what tells their done files apart.
    EXPECT_EQ(relaunched("1.0.0", old)["error"], "installation");
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_EQ(fingerprint(installed), old_fingerprint);
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(UpdaterEndToEnd, AFailingRollbackKeepsTheNewBundleAndNamesTheBackup) {
    set("mode-1.0.0", "install");
    set("fail-spawn", "13");
    set("fail-rollback", "5");
    const pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    // restart_if_version declined: nothing was relaunched.
    EXPECT_TRUE(others().empty());
    // With the rollback failing too, the new bundle stays in place and the old one survives in the
    // staging folder, which the record must name so that it can be found.
    EXPECT_EQ(installed_version(), "1.0.1");
    const auto folders = staging_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(read_file(record()), R"({"version":"1.0.1","backup":")" + folders[0] + R"(","error":"installation"})");
    EXPECT_EQ(fingerprint(root / "install" / folders[0] / "brindlecourt"), old_fingerprint);

    // The next start is 1.0.1: it shows the error and removes the backup.
    for (const auto& f : {"fail-spawn", "fail-rollback"}) fs::remove(root / f);
    const pid_t next = start();
    EXPECT_EQ(wait_exit(next), 0);
    auto done = wait_for(fmt::format("done-1.0.1-{}", next));
    ASSERT_TRUE(done);
    // This process did not live through the failure, so the error it reports has to come from what
    // the first run left on disk.
    EXPECT_EQ(done_state(*done)["error"], "installation");
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(UpdaterEndToEnd, AnUnconfirmedShutdownRecordsShutdownAndAQuitInstallsNothing) {
    set("mode-1.0.0", "install-unclean");
    // The two halves share one root: the first must end with 1.0.0 in place and nothing left over,
    // which is what the second starts from.
    pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    EXPECT_EQ(relaunched("1.0.0", old)["error"], "shutdown");
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());

    set("mode-1.0.0", "install-quit");
    old = start();
    EXPECT_EQ(wait_exit(old), 0);
    // The old build is already reaped, so a build it had relaunched would show up here as a child
    // of the test process.
    EXPECT_TRUE(others().empty());
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_EQ(installed_version(), "1.0.0");
}

TEST_F(UpdaterEndToEnd, AQuitDuringTheDownloadOrUnpackingCancelsItAndLeavesNothing) {
    for (const std::string mode : {"quit-downloading", "quit-preparing"}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        std::size_t requests_seen = 0;
        if (mode == "quit-downloading") {
            const std::string asked = "curl -s --cacert " + quoted(release->folder / "ca.pem") + " -o " +
                                      quoted(root / "requests.json") + " " + release->base + "/control/requests";
            ASSERT_EQ(std::system(asked.c_str()), 0);
            // The log already holds the requests of earlier tests. If it shows 3 for the artefact
            // now, the wait below ends at 4.
            requests_seen = artefact_requests(read_file(root / "requests.json"));
            // The manifest, then the artefact's head and nothing more.
            fault(Json{{"kind", "delay"}, {"ms", 0}});
            fault(Json{{"kind", "stall"}});
        } else {
            set("pause-at", "unpacking");
        }
        set("mode-1.0.0", mode);
        const pid_t old = start();
        if (mode == "quit-downloading") {
            const std::string asked = "curl -s --cacert " + quoted(release->folder / "ca.pem") + " -o " +
                                      quoted(root / "requests.json") + " " + release->base + "/control/requests";
            bool held = false;
            for (int i = 0; i < 1200 && !held; ++i) {
                ASSERT_EQ(std::system(asked.c_str()), 0);
                // Quit is asked for only once the peer has logged the new artefact request;
                // sooner, it could fall before the download and test something else.
                held = artefact_requests(read_file(root / "requests.json")) > requests_seen;
                if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(held);
            set("quit", "");
        }
        EXPECT_EQ(wait_exit(old), 0);
        auto done = wait_for("done-1.0.0-");
        ASSERT_TRUE(done);
        auto parsed = json::parse(read_file(*done));
        ASSERT_TRUE(parsed);
        // The harness's own word on where the quit fell, so a run that missed the intended phase
        // fails instead of passing for the wrong reason.
        EXPECT_EQ((*parsed)["extra"]["quit_during"], mode == "quit-downloading" ? "downloading" : "preparing");
        // Without the cancellation the stalled body would hold it for the
        // 60 s read time-out; the bound is generous for a loaded machine.
        EXPECT_LT((*parsed)["extra"]["finish_ms"].get<int>(), 30000);
        // Puts the time into the test report under a name such as quit-downloading_finish_ms.
        RecordProperty(mode + "_finish_ms", (*parsed)["extra"]["finish_ms"].get<int>());
        // A cancelled update is offered again, not shown as failed.
        EXPECT_EQ((*parsed)["state"]["status"], "available");
        EXPECT_TRUE(others().empty());
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_TRUE(staging_folders().empty());
        EXPECT_EQ(fingerprint(installed), old_fingerprint);
    }
}

TEST_F(UpdaterEndToEnd, TwentyUpdateCyclesLeaveNoFolderDescriptorOrRecord) {
    // Kept outside the install folder: each cycle replaces the installed bundle, and this copy is
    // what puts 1.0.0 back.
    const fs::path pristine = root / "pristine";
    fs::copy(installed, pristine, fs::copy_options::recursive);
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        set("mode-1.0.0", "install");
        const pid_t old = start();
        // Fatal here and in the next check, since a cycle that failed would leave the later ones
        // nothing sound to start from.
        ASSERT_EQ(wait_exit(old), 0);
        ASSERT_EQ(relaunched("1.0.1", old)["error"], nullptr);
        auto report = wait_for("report-1.0.1-");
        ASSERT_TRUE(report);
        EXPECT_EQ(json::parse(read_file(*report)).value_or(Json())["fds"], Json::parse("[0,1,2]"));
        EXPECT_EQ(installed_version(), "1.0.1");
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_TRUE(staging_folders().empty());
        // Reinstall 1.0.0 and forget this cycle's reports.
        fs::remove_all(installed);
        fs::copy(pristine, installed, fs::copy_options::recursive);
        // Left in place, an earlier cycle's files would satisfy wait_for at once and the next
        // cycle would be judged by old results.
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("report-") || name.starts_with("done-")) fs::remove(entry.path());
        }
    }
    std::vector<std::string> data;
    for (const auto& entry : fs::directory_iterator(root / "data")) data.push_back(entry.path().filename().string());
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(data.empty()) << data.front();
}

}  // namespace
}  // namespace bc::updater
