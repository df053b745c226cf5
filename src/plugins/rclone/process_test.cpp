/*
 * Runs RcloneProcess against a real rclone binary and against shell scripts put in its place, then
 * checks what each run leaves in /proc, in the runtime root and in the captured log. The fixture
 * gives a test its own root folder, so counting session folders there shows whether a start, stop
 * or drop cleaned up after itself. The tests near the end kill processes from outside: one runs a
 * disabled test as a separate application process, kills it and watches its daemon die with it.
 * Real daemons are started, so some tests wait for seconds.
 */
#include "plugins/rclone/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/rclone/testing_files.hpp"

#include "util/log_capture.hpp"

namespace bc::plugins::rclone::process {
namespace {

namespace fs = std::filesystem;

class RcloneProcessTest : public ::testing::Test {
protected:
    // The pid and the test's name keep the roots of test programs running side by side apart. A
    // pid can come round again, so a folder of the same name is deleted first.
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("bc-rclone-process-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Debug);
    }
    void TearDown() override {
        log::testing::replace_logger(nullptr, log::Level::Off);
        fs::remove_all(m_root);
    }

    // `sweeps` stays null here, so repeated starts in one test delete no folders; the sweep test
    // sets it itself.
    ProcessOptions real_options() const { return {BC_RCLONE_TEST_BINARY, m_root / "rclone", BC_RCLONE_TEST_VERSION}; }

    // A scripted daemon: a shell script standing where the binary would.
    ProcessOptions scripted(const std::string& body) const {
        // The script lies beside the runtime root "rclone", not in it, so it does not disturb the
        // checks made there.
        const auto path = m_root / "brindlecourt-rclone";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before anything runs it.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // A file made by ofstream has no execute permission; without this the start could not run
        // the script.
        fs::permissions(path, fs::perms::owner_all);
        return {path, m_root / "rclone", BC_RCLONE_TEST_VERSION};
    }

    std::size_t session_folders() const { return rclone::testing::session_folders(m_root / "rclone"); }

    fs::path m_root;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
};

// Looks for a part of a message and ignores the record's level, so callers can leave out the
// variable end of a line.
bool logged(const log::testing::CaptureLogger& log, std::string_view text) {
    for (const auto& r : log.records()) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST_F(RcloneProcessTest, StartsTheRealDaemonOnLoopbackAndStopsItGracefully) {
    ::setenv("HOME_SENTINEL_FOR_TEST", "leak", 1);
    // The sentinel is in this process's environment only while the daemon is forked. Were the
    // environment inherited, its name would turn up in the list checked below.
    auto started = RcloneProcess::start(real_options(), "user-1");
    ::unsetenv("HOME_SENTINEL_FOR_TEST");
    ASSERT_TRUE(started) << started.error().to_string();
    // Refers into the record that stop() ends further down, so `p` must not be used after that
    // call.
    auto& p = **started;
    EXPECT_EQ(p.owner_user_id(), "user-1");
    EXPECT_EQ(p.rc_addr().host, "127.0.0.1");
    EXPECT_NE(p.rc_addr().port, 0);
    EXPECT_EQ(p.password().view().size(), 64u);
    EXPECT_EQ(p.password().view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_TRUE(fs::is_directory(p.runtime_dir() / "cache"));
    EXPECT_TRUE(fs::is_directory(p.runtime_dir() / "tmp"));
    EXPECT_EQ(BC_MUST(p.is_running()), true);
    const auto& caps = p.capabilities();
    // The numbers are compared with the version text up to its first '-': "v1.60.1-DEV" is cut to
    // "v1.60.1". Without a '-', find gives npos and substr keeps the whole text.
    EXPECT_EQ(fmt::format("v{}.{}.{}", caps.major, caps.minor, caps.patch),
              std::string_view(BC_RCLONE_TEST_VERSION).substr(0, std::string_view(BC_RCLONE_TEST_VERSION).find('-')));

    // The password reaches rclone through its environment only.
    const auto proc = fs::path("/proc") / std::to_string(p.pid());
    const auto cmdline = rclone::testing::read_file(proc / "cmdline");
    EXPECT_EQ(cmdline.find(p.password().view()), std::string::npos);
    // Also shows that the command line was really read: an empty text would pass the password
    // check above.
    EXPECT_NE(cmdline.find("rcd"), std::string::npos);
    const auto environ = rclone::testing::read_file(proc / "environ");
    std::vector<std::string> names;
    std::stringstream env(environ);
    // Entries in environ end with a NUL byte. "LANG=C" is cut to "LANG"; an entry without '=' is
    // kept whole.
    for (std::string item; std::getline(env, item, '\0');) names.push_back(item.substr(0, item.find('=')));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // A list of permitted names: anything else fails, but none of these has to be present.
        EXPECT_TRUE(name == "RCLONE_RC_USER" || name == "RCLONE_RC_PASS" || name == "TMPDIR" || name == "LANG" ||
                    name == "LC_ALL");
    }

    // Another client's credentials are refused.
    auto wrong = BC_MUST(client::RcloneClient::make(p.rc_addr(), Secret(std::string(64, 'a'))));
    auto refused = wrong->post_raw(client::RcEndpoint::RcNoopauth);
    // A refusal is still a reply, so the call succeeds and the 401 is found in its status. The
    // wrong password has the right length and alphabet; only its value differs.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // Copied, because the record and its path are gone after stop().
    const auto folder = p.runtime_dir();
    ASSERT_TRUE(RcloneProcess::stop(std::move(*started)));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(logged(*m_log, "[rclone] process stopped"));
    // stop() also succeeds after a forced kill, so only the log tells the two endings apart.
    EXPECT_FALSE(logged(*m_log, "force-stop"));
}

TEST_F(RcloneProcessTest, TwoStartsHaveTheirOwnFolderPasswordAndPortAndADropKillsTheChild) {
    auto a = RcloneProcess::start(real_options(), "u");
    auto b = RcloneProcess::start(real_options(), "u");
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_NE((*a)->runtime_dir(), (*b)->runtime_dir());
    EXPECT_FALSE((*a)->password() == (*b)->password());
    EXPECT_NE((*a)->rc_addr().port, (*b)->rc_addr().port);
    const auto pid = (*a)->pid();
    const auto folder = (*a)->runtime_dir();
    // Destroys the record without stop(), leaving a null pointer in the Result; the destructor
    // alone has to clean up.
    a->reset();
    EXPECT_FALSE(fs::exists(folder));
    // Signal 0 only asks whether the pid exists. A zombie still does, so -1 shows that the child
    // was reaped as well as killed.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(session_folders(), 1u);
    b->reset();
    EXPECT_EQ(session_folders(), 0u);
}

TEST_F(RcloneProcessTest, AStoppedDaemonIsForceStoppedAfterTheGrace) {
    auto started = RcloneProcess::start(real_options(), "u");
    ASSERT_TRUE(started) << started.error().to_string();
    // A process halted by SIGSTOP cannot act on the quit request, so the whole grace passes.
    // SIGKILL works on a halted process too.
    ASSERT_EQ(::kill(static_cast<pid_t>((*started)->pid()), SIGSTOP), 0);
    ASSERT_TRUE(RcloneProcess::stop(std::move(*started)));
    EXPECT_TRUE(logged(*m_log, "[rclone] process required force-stop"));
    EXPECT_EQ(session_folders(), 0u);
}

TEST_F(RcloneProcessTest, SessionFoldersOfAnEarlierRunAreSweptBeforeTheFirstStart) {
    fs::create_directories(m_root / "rclone" / "session-OLDONE" / "cache");
    fs::create_directories(m_root / "rclone" / "sync-state");
    auto options = real_options();
    // Both starts share this object through `options`. A new one for the second start would not
    // know the root as swept and would delete the first daemon's folder.
    options.sweeps = std::make_shared<SessionSweeps>();
    auto started = RcloneProcess::start(options, "u");
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_FALSE(fs::exists(m_root / "rclone" / "session-OLDONE"));
    // Lacks the "session-" prefix, so the sweep must leave it alone.
    EXPECT_TRUE(fs::exists(m_root / "rclone" / "sync-state"));
    EXPECT_EQ(session_folders(), 1u);
    // Once per root: a second start leaves the first one's live folder.
    auto second = RcloneProcess::start(options, "u");
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(fs::exists((*started)->runtime_dir()));
    EXPECT_EQ(session_folders(), 2u);
}

TEST_F(RcloneProcessTest, AMissingBinaryFailsBeforeAnyFolderIsMade) {
    auto options = real_options();
    options.executable = m_root / "nothing-here";
    auto started = RcloneProcess::start(options, "u");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), "packaged binary is missing: " + options.executable.string());
    // Stricter than counting session folders: not even the runtime root may have been created.
    EXPECT_FALSE(fs::exists(m_root / "rclone"));
}

TEST_F(RcloneProcessTest, AnotherReleaseIsRefusedAndLeavesNothing) {
    auto options = real_options();
    options.required_version = "v1.75.0";
    auto started = RcloneProcess::start(options, "u");
    ASSERT_FALSE(started);
    // The error names the release found, not the one required. It is known only once the daemon
    // runs and answers, so this failure also has a live child to clear away.
    EXPECT_EQ(started.error().to_string(), std::string("unexpected rclone runtime version: ") + BC_RCLONE_TEST_VERSION);
    EXPECT_EQ(session_folders(), 0u);
}

// The start's error table through scripted programs.
TEST_F(RcloneProcessTest, ScriptedDaemonsGiveTheirStartErrors) {
    // Each case adds its own host, port and closing slash to this prefix.
    const std::string addr = R"(Serving remote control on http://)";
    struct Case {
        const char* name;
        std::string script;
        std::string error;
    };
    // Scripts ending in "sleep 30" stay alive, so their error must come from the line they wrote
    // and not from an exit. "exit after the address" first writes plain text, JSON without a
    // textual `msg`, an address without its closing slash and a line of 1048576 characters; none
    // of these may end the start with another error. It then closes its standard error and exits
    // with 1, the status in the message. Octal 377 is the byte 0xFF, which never occurs in UTF-8.
    const std::vector<Case> cases = {
        {"closed early", "exit 0", "rclone stderr closed before publishing the RC address"},
        {"ipv6", "echo '{\"msg\":\"" + addr + "[::1]:5572/\"}' >&2; sleep 30",
         "rclone published a non-loopback RC address: [::1]:5572"},
        {"any address", "echo '{\"msg\":\"" + addr + "0.0.0.0:5572/\"}' >&2; sleep 30",
         "rclone published a non-loopback RC address: 0.0.0.0:5572"},
        {"port 0", "echo '{\"msg\":\"" + addr + "127.0.0.1:0/\"}' >&2; sleep 30",
         "rclone published a non-loopback RC address: 127.0.0.1:0"},
        {"not an address", "echo '{\"msg\":\"" + addr + "here/\"}' >&2; sleep 30",
         "rclone published an invalid RC address: invalid socket address syntax"},
        {"exit after the address",
         "echo 'plain text' >&2; echo '{\"level\":\"warning\"}' >&2; echo '{\"msg\":5}' >&2; "
         "echo '{\"msg\":\"" +
             addr +
             "127.0.0.1:1\"}' >&2; "
             "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; "
             "echo '{\"msg\":\"" +
             addr + "127.0.0.1:1/\"}' >&2; exec 2>&-; exit 1",
         "rclone exited before readiness: exit status: 1"},
        {"not utf-8", "printf '\\377\\n' >&2; sleep 30",
         "failed to read rclone stderr: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same script file, which works because the cases run one after
        // another.
        auto started = RcloneProcess::start(scripted(c.script), "u");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), c.error);
        EXPECT_EQ(session_folders(), 0u);
    }
}

TEST_F(RcloneProcessTest, CapabilitiesComeFromTheDecomposedRelease) {
    // The three numbers leave the flags at their default false, so equality also checks that no
    // bisync option is offered.
    EXPECT_EQ(capabilities_from_version_reply(R"({"version":"v1.60.1-DEV","decomposed":[1,60,1]})"),
              (RcloneCapabilities{1, 60, 1}));
    EXPECT_EQ(capabilities_from_version_reply(R"({"version":"v1"})"), RcloneCapabilities{});
    EXPECT_EQ(capabilities_from_version_reply(R"({"decomposed":["a"]})"), RcloneCapabilities{});
    // The bisync options arrive with 1.66; 1.60 has none of them.
    EXPECT_EQ(capabilities_from_version_reply(R"({"decomposed":[1,75,0]})"),
              (RcloneCapabilities{1, 75, 0, true, true, true}));
    EXPECT_EQ(capabilities_of_release(1, 65, 9), (RcloneCapabilities{1, 65, 9}));
    // Minor 0 is below 66, yet all options are offered: the major number has to be compared first.
    EXPECT_EQ(capabilities_of_release(2, 0, 0), (RcloneCapabilities{2, 0, 0, true, true, true}));
}

TEST_F(RcloneProcessTest, ExitStatusTexts) {
    EXPECT_EQ((ExitStatus{false, 1}.to_string()), "exit status: 1");
    EXPECT_EQ((ExitStatus{true, 9}.to_string()), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace bc::plugins::rclone::process

namespace bc::plugins::rclone::process {
namespace {
// The parent test sets this variable and the disabled test reads it, to agree on one folder.
constexpr const char* child_root_variable = "BC_RCLONE_TEST_APPLICATION_ROOT";

// Gone, or dead and waiting for whoever inherited it to reap it.
bool is_gone(pid_t pid) {
    // The text has the form "pid (name) state ...", and the name may itself contain ')', so the
    // last one counts. In "12 (a) b) Z 1" it is at index 8, and index 10 holds the state 'Z', a
    // zombie.
    const auto stat = rclone::testing::read_file(fmt::format("/proc/{}/stat", pid));
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Run only as the child of the test below: the application, holding a real
// daemon until it is killed.
TEST_F(RcloneProcessTest, DISABLED_HoldsADaemonAsTheApplication) {
    const char* root = std::getenv(child_root_variable);
    ASSERT_NE(root, nullptr);
    // Uses the parent's root, not this process's own m_root, because the parent looks for the pid
    // file and the session folder there.
    auto started =
        RcloneProcess::start({BC_RCLONE_TEST_BINARY, fs::path(root) / "rclone", BC_RCLONE_TEST_VERSION}, "u");
    ASSERT_TRUE(started) << started.error().to_string();
    // The parent reads daemon.pid as soon as it exists. Writing under another name and renaming,
    // which is atomic within a folder, keeps it from reading a partial number.
    std::ofstream(fs::path(root) / "daemon.pid.tmp") << (*started)->pid();
    fs::rename(fs::path(root) / "daemon.pid.tmp", fs::path(root) / "daemon.pid");
    // pause() returns after a handled signal, hence the loop. The test must never return: the
    // record's destructor would kill the daemon and hide whether the death signal works.
    for (;;) ::pause();
}

// The application killed with SIGKILL takes its daemon with it (the parent
// death signal), whatever thread of it forked the daemon.
TEST_F(RcloneProcessTest, AnApplicationKilledWithSigkillTakesItsDaemonWithIt) {
    const std::string variable = fmt::format("{}={}", child_root_variable, m_root.string());
    const pid_t child =
        rclone::testing::spawn_test_child("RcloneProcessTest.DISABLED_HoldsADaemonAsTheApplication", variable);
    ASSERT_GT(child, 0);

    const auto pid_file = m_root / "daemon.pid";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Results are only noted here and asserted after the application is killed and reaped, so a
    // failed assertion does not leave it running.
    const bool held = fs::exists(pid_file);
    const pid_t daemon = held ? static_cast<pid_t>(std::stol(rclone::testing::read_file(pid_file))) : 0;
    const bool alive = daemon > 0 && !is_gone(daemon);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held) << "the child never started its daemon";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(alive);
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The daemon is not this process's child, so waitpid cannot wait for it; its state is polled
    // instead.
    while (!is_gone(daemon) && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(is_gone(daemon));
    // Reached with a live daemon only when the test has failed; it keeps that daemon from
    // outliving the run.
    if (!is_gone(daemon)) ::kill(daemon, SIGKILL);
    // The folder stays for the next run's sweep.
    EXPECT_EQ(session_folders(), 1u);
}

TEST_F(RcloneProcessTest, AKilledDaemonIsSeenAsExitedWithItsSignal) {
    auto started = RcloneProcess::start(real_options(), "u");
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_EQ(::kill(static_cast<pid_t>((*started)->pid()), SIGKILL), 0);
    std::optional<ExitStatus> status;
    // At most 3000 rounds of 10 ms, about 30 seconds, because try_wait does not block.
    for (int i = 0; i < 3000 && !status; ++i) {
        status = BC_MUST((*started)->try_wait());
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
    // The child has been reaped by now, so the answer cannot come from waiting on it a second
    // time.
    EXPECT_EQ(BC_MUST((*started)->is_running()), false);
}
}  // namespace
}  // namespace bc::plugins::rclone::process
