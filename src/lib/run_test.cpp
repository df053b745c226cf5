/*
 * Runs the whole application in child processes and checks what each run leaves behind: its
 * journal, exit code, log files and saved window state. A RunTest case names a step; in the child
 * the disabled test near the end takes that name from the environment and run_test_step starts the
 * application with the matching action at Ready. Runs of one case share its root folder, which is
 * how a second start finds what the first one saved. One case starts the real executable instead,
 * to see its error output, and the last two call plain functions without starting anything.
 */
#include "lib/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lib/app_exit/exit.hpp"
#include "context/identity.hpp"
#include "lib/bootstrap.hpp"
#include "platform/cef/chromium/launch.hpp"
#include "platform/cef/chromium/process.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "util/json.hpp"
#include "lib/testing_run.hpp"
#include "util/startup_journal.hpp"
#include "platform/windowing/server.hpp"

namespace {

using namespace bc::lib::testing;

// Compares the complete journal, so a start-up step that is added, dropped or moved fails here
// until the list is changed at the same place. The order is part of the check: the logger, for
// example, has to be installed before crash reporting begins, and the database is shut down before
// the updater finishes.
TEST_F(RunTest, StartUpRunsEveryStepInOrderAndEndsWithTheStoredCode) {
    const ChildRun run = run_test_in_fresh_process(m_root, "journal");
    // The code 3 is neither the 0 of a plain success nor the -1 that run_test_step begins with, so
    // neither of these can pass for it.
    EXPECT_EQ(run.exit_code, 3);
    const std::vector<std::string> expected{
        "updater::macos::wait_for_previous_process",
        "config::load_dotenv",
        "monitoring::sentry_client::init",
        "monitoring::panic_hook::install",
        "config::init_performance_overlay",
        "bindings::build_typed_bindings",
        "logging::configured_levels",
        "context::run_inner",
        "plugins::window::persisted_state::apply_saved_main_window_mode",
        "browser::initialization::engine_settings",
        "shell::plugins",
        "shell::managed_states",
        "dispatch::install",
        // the bootstrap plugin, while the application is built
        "bootstrap::install_logger",
        "crash_reporting::init",
        "monitoring::sentry_client::sync_minidump_scope",
        "bootstrap::mount_events",
        "bootstrap::APP_HANDLE",
        "bootstrap::RcloneState",
        "plugins::auth::AuthState::new",
        "analytics::init_analytics_state",
        "plugins::db::state::init_db_state",
        // the set-up hook, once the windows exist
        "updater::common::init",
        "monitoring::sentry_client::log_state",
        "logging::purge_old_logs",
        "app_exit::signals::install_termination_handler",
        "plugins::agent::artifacts::sweep",
        "plugins::files::copy_job::journal::start_recovery",
        "plugins::native_apps::commands::init_icon_for_app",
        "plugins::keyboard_layout::macos::start_track_keyboard_layout",
        "plugins::time_zone::macos::start_track_time_zone",
        "plugins::wi_fi::macos::start_network_monitor_internal",
        "plugins::energy_source::macos::start_battery_monitor",
        "plugins::audio::macos::start_volume_observer",
        "plugins::folding::macos::start_unfolding_listener_inner(app)",
        "plugins::disk::disk_watcher::start_disk_watcher",
        "plugins::notifications::kinds::os::start_os_capture",
        "plugins::set_do_not_disturb::controller::recover_do_not_disturb_state",
        "plugins::set_do_not_disturb::controller::on_display_changed(Mode(Fullscreen))",
        "platform_specific::set_presentation_options(true)",
        "platform_specific::start_presentation_options_listener",
        "plugins::window::persisted_state::restore_main_window_state",
        "main_window::show_and_focus",
        "relaunch::dispatch::open_launch_link",
        "plugins::shortcuts::init",
        "plugins::window::activity::init",
        // Ready, on the engine's UI thread
        "plugins::browser::password_manager::observer::init_password_observer",
        "plugins::browser::notifications::init_notification_observer",
        "plugins::browser::prefs::apply_global_prefs",
        "plugins::browser::extensions::manager::register_observer",
        "plugins::browser::extensions::manager::register_shell_handler",
        "plugins: os app http fs opener notification drag dialog window-state log updater single-instance "
        "app-bootstrap global-shortcut resources",
        // after the loop
        "plugins::db::state::DbState::shutdown",
        "updater::common::finish_after_shutdown",
        "monitoring::sentry_client::flush",
    };
    EXPECT_EQ(run.journal, expected);
}

// The processes whose command line names `folder`, as ps would list them.
int processes_naming(const fs::path& folder) {
    int count = 0;
    std::error_code ec;
    // The error_code forms keep the walk from throwing when processes come and go meanwhile. An
    // error ends the walk and the count so far is returned, which is 0 when /proc cannot be
    // opened.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        // Only entries made of digits are processes; others, such as "self" or "meminfo", are
        // passed over.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // A process that has ended since it was listed gives an empty line here and is not
        // counted.
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The kernel separates the arguments with zero bytes; spaces make them one readable line.
        std::replace(line.begin(), line.end(), '\0', ' ');
        // A match anywhere in the line counts, so a process given a folder below the root, such as
        // a profile's, is found as well.
        if (line.find(folder.string()) != std::string::npos) ++count;
    }
    return count;
}

// Ends the run once the profile's context is there (or could not start).
class ExitOnContext final : public bc::platform::cef::RequestContextHandler {
public:
    // The handle is kept as a member because the callback comes later, when the Ready step that
    // made this object may have returned.
    explicit ExitOnContext(const bc::platform::shell::AppHandle& app) : m_app(app) {}
    // A null context means that the start failed. Both outcomes are recorded and both ask for the
    // exit, since otherwise a failed start would leave the loop running. The test compares the
    // recorded line word for word, so only "ready" with a count of 1 passes.
    void on_request_context_initialized(
        const bc::platform::cef::RefPtr<bc::platform::cef::RequestContext>& context) override {
        bc::startup_journal::record(fmt::format("test: context {}, chromium processes {}", context ? "ready" : "none",
                                                bc::platform::cef::chromium::live_chromium_processes()));
        bc::app_exit::exit::request_exit(m_app, true, 3, "frontend-command");
    }

private:
    bc::platform::shell::AppHandle m_app;
};

// Counts the browser's processes at three moments: at Ready, when the profile's context is there,
// and after the loop. The first and last lines hold two numbers, the engine's own count and the
// number of processes whose command line names the root. A process that the engine no longer
// counts would still show in the second.
TEST_F(RunTest, ChromiumRunsOnlyOnceAProfileIsUsedAndNoneIsLeftAtExit) {
    if (::access(std::string(bc::platform::cef::chromium::k_chromium_binary).c_str(), X_OK) != 0) {
        GTEST_SKIP() << "Chromium is not installed (scripts/setup installs chromium-headless-shell)";
    }
    const ChildRun run = run_test_in_fresh_process(m_root, "chromium");
    EXPECT_EQ(run.exit_code, 3);
    std::vector<std::string> seen;
    // Keeps only the lines the child's own steps wrote; the start-up steps in the same journal do
    // not matter here.
    std::copy_if(run.journal.begin(), run.journal.end(), std::back_inserter(seen),
                 [](const std::string& line) { return line.starts_with("test:"); });
    const std::vector<std::string> expected{
        "test: at ready, chromium processes 0 0",
        "test: context ready, chromium processes 1",
        "test: after exit, chromium processes 0 0",
    };
    EXPECT_EQ(seen, expected);
}

// The lines of every log file the run wrote below `root`.
std::vector<std::string> run_test_log_lines(const fs::path& root) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Compares the last extension only, so "a.log" is read and "a.log.1", whose extension is
        // ".1", is not.
        if (it->path().extension() != ".log") continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// On a desktop without do-not-disturb or notification capture, a start in
// full screen and its exit log no error and no warning that names another
// platform, and say once that do-not-disturb stays as it is.
TEST_F(RunTest, ANormalStartAndExitLogNoErrorAndNameNoOtherPlatform) {
    EXPECT_EQ(run_test_in_fresh_process(m_root, "quiet").exit_code, 3);
    const auto lines = run_test_log_lines(m_root);
    // With no lines the loop below would check nothing, so an empty result has to fail first.
    ASSERT_FALSE(lines.empty());
    // The full-screen mode is reported twice in this run, by the set-up hook and again by the step
    // at Ready, yet the message may appear only once.
    std::size_t told = 0;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("[ERROR]"), std::string::npos);
        EXPECT_EQ(line.find("macOS"), std::string::npos);
        EXPECT_EQ(line.find("macos]"), std::string::npos);
        EXPECT_EQ(line.find("noop on macos"), std::string::npos);
        EXPECT_EQ(line.find("Windows"), std::string::npos);
        // Compared from the end of the line, so whatever the logger puts in front plays no part.
        if (line.ends_with("[INFO] [on_display_changed] do not disturb cannot be changed on this desktop; "
                           "notifications stay as the user set them")) {
            ++told;
        }
    }
    EXPECT_EQ(told, 1u) << fmt::format("{}", fmt::join(lines, "\n"));
}

// The shell plugins (and commands) that are not here answer a page of the
// main window with these texts.
TEST_F(RunTest, PluginsWithoutCommandsAnswerWithTheirTexts) {
    const ChildRun run = run_test_in_fresh_process(m_root, "plugins");
    EXPECT_EQ(run.exit_code, 3);
    std::vector<std::string> answers;
    std::copy_if(run.journal.begin(), run.journal.end(), std::back_inserter(answers),
                 [](const std::string& line) { return line.starts_with("test:"); });
    // The order is that of the calls in run_test_step, so a command added there needs its line
    // here at the same place. Three kinds of reply occur: the whole area is unknown ("plugin menu
    // not found"), the area exists but lacks the command ("Command plugin:drag|start_drag not
    // found"), or the page may not call it ("not allowed by ACL"). The quotes around the text
    // belong to the reply.
    const std::vector<std::string> expected{
        // The app area answers its version, name and identifier only.
        R"(test: plugin:app|bundle_type "Command plugin:app|bundle_type not found")",
        R"(test: plugin:event|emit "plugin event not found")",
        R"(test: plugin:path|basename "plugin path not found")",
        R"(test: plugin:menu|append "plugin menu not found")",
        R"(test: plugin:image|from_bytes "plugin image not found")",
        R"(test: plugin:window|activity_name "plugin window not found")",
        R"(test: plugin:webview|create_webview "plugin webview not found")",
        R"(test: plugin:drag|start_drag "Command plugin:drag|start_drag not found")",
        R"(test: plugin:global-shortcut|register "Command plugin:global-shortcut|register not found")",
        R"(test: plugin:notification|notify "Command plugin:notification|notify not allowed by ACL")",
        R"(test: plugin:dialog|open "Command plugin:dialog|open not allowed by ACL")",
        R"(test: plugin:updater|check "Command plugin:updater|check not allowed by ACL")",
    };
    EXPECT_EQ(answers, expected);
}

TEST_F(RunTest, AMissingRuntimeFolderIsMadeAndTheRunGoesOn) {
    const ChildRun run = run_test_in_fresh_process(m_root, "missing-runtime-folder");
    EXPECT_EQ(run.exit_code, 3);
    struct stat info {};
    // lstat does not follow links, so a link put in place of the folder would not pass for it.
    ASSERT_EQ(::lstat((m_root / "run").c_str(), &info), 0);
    // The mask removes the file type and keeps the permission bits together with the set-id and
    // sticky bits, so 0700 means that none of those is set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The main window's line in a child's journal.
void run_test_record_main(const bc::platform::shell::AppHandle& app) {
    auto main = app.window("main");
    // A missing window also leaves a line, so the journal tells it apart from a step that never
    // ran.
    if (!main) return bc::startup_journal::record("main missing");
    const auto size = main->size();
    const auto position = main->outer_position();
    const auto fullscreen = main->is_fullscreen();
    // A size or position that could not be read is written as -1, and an unknown full-screen state
    // as false. A window that fills a 1920 by 1080 screen gives "main fullscreen=true
    // size=1920x1080 position=0,0".
    bc::startup_journal::record(fmt::format("main fullscreen={} size={}x{} position={},{}", fullscreen && *fullscreen,
                                            size ? size->width : -1, size ? size->height : -1,
                                            position ? position->x : -1, position ? position->y : -1));
}

void run_test_record_and_exit(const bc::platform::shell::AppHandle& app) {
    // Recorded before the exit is asked for, while the window is still there to be read.
    run_test_record_main(app);
    bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
}

// The line must match as a whole; a part of a longer line does not count.
bool run_test_has(const ChildRun& run, std::string_view line) {
    return std::find(run.journal.begin(), run.journal.end(), line) != run.journal.end();
}

bc::Json run_test_saved_state(const fs::path& root) {
    std::ifstream in(root / "config" / std::string(bc::context::app_identifier) / ".window-state.json");
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions: a missing, empty or damaged file gives a value that is not an
    // object. Callers therefore check is_object() before they look up a key.
    return bc::Json::parse(text.str(), nullptr, false);
}

// The runs of the application that the tests check, each in a fresh process:
// "journal" ends from Ready once the plugins are named in the journal, as
// does "missing-runtime-folder" without the runtime folder made first;
// "quiet" ends once the display mode has been applied, "plugins" once calls
// to the shell plugins without commands have been answered (each answer in
// the journal as "test: <command> <reply>"); "chromium" runs the
// application's own engine until a profile's context is there; "record"
// records the main window, and "leave-full-screen" leaves full screen,
// moves and resizes it first.
void run_test_step(const fs::path& root, std::string_view step) {
    const auto quiet = [](const bc::platform::shell::AppHandle& app) {
        // As the front end reports it; a change only if the start did not.
        namespace dnd = bc::plugins::set_do_not_disturb::controller;
        dnd::on_display_changed(dnd::DisplayChange::of(dnd::AppDisplayMode::Fullscreen));
        dnd::testing::reset_wait_only();
        bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
    };
    const auto plugins = [](const bc::platform::shell::AppHandle& app) {
        for (const char* command :
             {"plugin:app|bundle_type", "plugin:event|emit", "plugin:path|basename", "plugin:menu|append",
              "plugin:image|from_bytes", "plugin:window|activity_name", "plugin:webview|create_webview",
              "plugin:drag|start_drag", "plugin:global-shortcut|register", "plugin:notification|notify",
              "plugin:dialog|open", "plugin:updater|check"}) {
            // The callback may come after the loop has moved on. It copies the pointer, which
            // stays valid because it points to a string literal.
            app.invoke({"main", command, bc::Json::object()}, [command](bc::platform::shell::InvokeOutcome outcome) {
                bc::startup_journal::record(fmt::format("test: {} {}", command, outcome.wire_text()));
            });
        }
        // Asked for only after every call has been made, as the expected list needs an answer to
        // each of them.
        bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
    };
    // The observer is added before full screen is left. The other way round the notification could
    // pass unseen, and as only the observer asks for the exit, the run would not end.
    const auto leave_full_screen = [](const bc::platform::shell::AppHandle& app) {
        // Relies on the main window being there. The window is held by value, so the observer can
        // take a copy that outlives this function.
        const auto main = *app.window("main");
        // The server's notifications go by its own window id, which limits the observer to this
        // window.
        const auto id = main.native_handle()->window;
        (void)app.window_server().add_observer(std::string(
                                                   bc::platform::windowing::notification::kWindowDidExitFullScreen),
                                               id, [app, main](const bc::platform::windowing::Notification&) {
                                                   (void)main.set_size(bc::platform::shell::Size{1000, 700});
                                                   (void)main.set_position(bc::platform::shell::Position{120, 80});
                                                   // The window is moved and resized only once it is
                                                   // out of full screen, and recorded after that. The
                                                   // journal line and the state saved at exit should
                                                   // then agree on 1000x700 at 120,80.
                                                   run_test_record_and_exit(app);
                                               });
        (void)main.set_fullscreen(false);
    };
    // Declared outside the two steps that share it: the one at Ready fills it, which keeps the
    // context alive during the run, and the one after the loop lets it go.
    bc::platform::cef::RefPtr<bc::platform::cef::RequestContext> context;
    const auto chromium_context = [&](const bc::platform::shell::AppHandle& app) {
        // Taken before a profile is used; the expected "0 0" shows that starting the application
        // alone does not start the browser.
        bc::startup_journal::record(fmt::format("test: at ready, chromium processes {} {}",
                                                bc::platform::cef::chromium::live_chromium_processes(),
                                                processes_naming(root)));
        // The profile gets a folder of its own below the engine's cache root, made beforehand and
        // open to its owner only.
        const fs::path folder = bc::plugins::browser::initialization::cef_root_cache_path() / "p";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        bc::platform::cef::RequestContextSettings settings;
        settings.cache_path = folder.string();
        context =
            bc::platform::cef::cef_request_context_create_context(settings,
                                                                  bc::platform::cef::make_ref<ExitOnContext>(app));
        // Creation failed at once, so the handler's callback cannot be counted on to end the run;
        // the exit is asked for here. The extra journal line makes the comparison in the test
        // fail.
        if (!context) {
            bc::startup_journal::record("test: no context");
            bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
        }
    };
    const auto chromium_after = [&] {
        // Let go before counting, so the numbers do not include anything that only this reference
        // keeps alive.
        context = nullptr;
        bc::startup_journal::record(fmt::format("test: after exit, chromium processes {} {}",
                                                bc::platform::cef::chromium::live_chromium_processes(),
                                                processes_naming(root)));
    };
    int code = -1;
    if (step == "journal") {
        code = run_here(root, {"brindlecourt"});
    } else if (step == "missing-runtime-folder") {
        code = run_here(root, {"brindlecourt"}, RuntimeFolder::Missing);
    } else if (step == "chromium") {
        code = run_here(root, {"brindlecourt"}, RuntimeFolder::Made, chromium_context, BrowserEngine::Application,
                        chromium_after);
    } else if (step == "record") {
        code = run_here(root, {"brindlecourt"}, RuntimeFolder::Made, run_test_record_and_exit);
    } else if (step == "leave-full-screen") {
        code = run_here(root, {"brindlecourt"}, RuntimeFolder::Made, leave_full_screen);
    } else if (const auto extra = run_test_extra_steps().find(step); extra != run_test_extra_steps().end()) {
        // The names above come first; any other is looked up in the table of extra steps, whose
        // function does the whole run and returns its exit code.
        code = extra->second(root);
    } else {
        // Takes "plugins" and, for every name not matched so far, the quiet step. Both lambdas are
        // converted to ReadyStep because they have different types, which the conditional operator
        // could not bring together by itself.
        code = run_here(root, {"brindlecourt"}, RuntimeFolder::Made,
                        step == "plugins" ? ReadyStep(plugins) : ReadyStep(quiet));
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the caller leaves with _exit, which would not write out a buffer still open.
    std::ofstream(root / "exit-code.txt") << code;
}

// The child's side of the fresh-process runs. The DISABLED_ prefix keeps it out of an ordinary
// test run; it works only when disabled tests are asked for and both variables are set.
TEST(DISABLED_RunTestFresh, Step) {
    const char* root = std::getenv("BC_RUN_TEST_FRESH_ROOT");
    const char* step = std::getenv("BC_RUN_TEST_FRESH_STEP");
    ASSERT_TRUE(root != nullptr && step != nullptr);
    run_test_step(root, step);
    // The application ran in this process: nothing of it is torn down again.
    std::fflush(nullptr);
    ::_exit(0);
}

TEST_F(RunTest, TheMainWindowReopensWhereTheLastRunLeftIt) {
    // The first run leaves full screen, moves and resizes "main", and exits.
    const ChildRun first = run_test_in_fresh_process(m_root, "leave-full-screen");
    EXPECT_EQ(first.exit_code, 3);
    EXPECT_TRUE(run_test_has(first, "main fullscreen=false size=1000x700 position=120,80"));
    // The journal shows where the window was; the file shows that the exit stored the same numbers
    // for the next start.
    const bc::Json saved = run_test_saved_state(m_root);
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(saved["main"]["width"], 1000);
    EXPECT_EQ(saved["main"]["height"], 700);
    EXPECT_EQ(saved["main"]["x"], 120);
    EXPECT_EQ(saved["main"]["y"], 80);
    EXPECT_EQ(saved["main"]["fullscreen"], false);

    // Starts with the same root and only reads the window, so the size and position it reports can
    // come only from the saved state.
    const ChildRun second = run_test_in_fresh_process(m_root, "record");
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_TRUE(run_test_has(second, "main fullscreen=false size=1000x700 position=120,80"));
    // Out of full screen the presentation options are switched off as well, in contrast to the
    // "(true)" of a first start.
    EXPECT_TRUE(run_test_has(second, "platform_specific::set_presentation_options(false)"));
}

TEST_F(RunTest, AMainWindowLeftInFullScreenIsCreatedInFullScreen) {
    // Nothing is changed in this run: a first start without saved state already opens in full
    // screen, and the exit is expected to save that.
    const ChildRun first = run_test_in_fresh_process(m_root, "record");
    EXPECT_EQ(first.exit_code, 3);
    const bc::Json saved = run_test_saved_state(m_root);
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(saved["main"]["fullscreen"], true);

    const ChildRun second = run_test_in_fresh_process(m_root, "record");
    EXPECT_EQ(second.exit_code, 3);
    // Created in full screen, covering the screen.
    EXPECT_TRUE(run_test_has(second, "main fullscreen=true size=1920x1080 position=0,0"));
    EXPECT_TRUE(run_test_has(second, "platform_specific::set_presentation_options(true)"));
}

// The outcome of one process. After a normal end exit_code is set and signal stays 0; after a kill
// signal is set and exit_code stays -1. When both keep their defaults, the process could not be
// run.
struct ProcessRun {
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string.
std::string run_test_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real executable with its folders in `root`.
ProcessRun run_executable(const fs::path& root) {
    const fs::path out = root / "stdout.txt";
    const fs::path err = root / "stderr.txt";
    ProcessRun run;
    const int status =
        run_test_spawn(BC_APP_EXECUTABLE, {"brindlecourt"}, run_test_folder_variables(root), out, err, root);
    // Checked before the status is taken apart, because -1 is not a wait status and the macros
    // below would read an ending into it. For a real one, an exit with code 1 is the status 256 on
    // Linux, from which WEXITSTATUS gives 1.
    if (status == -1) return run;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = run_test_read(out);
    run.err = run_test_read(err);
    return run;
}

TEST_F(RunTest, AStartUpFailureOfTheEnvironmentEndsWithOneLineAndCodeOne) {
    // A runtime folder that is not private: the single instance refuses it.
    const fs::path folder = m_root / "run" / std::string(bc::context::app_identifier);
    fs::create_directories(folder);
    // The modes are set explicitly because those of create_directories depend on the umask. The
    // outer folder is made private, so that the inner one with 755 is the only cause for refusal.
    ASSERT_EQ(::chmod((m_root / "run").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const ProcessRun run = run_executable(m_root);
    // Checked apart from the code, so that a crash is reported as its signal and not merely as a
    // wrong exit code.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    // Compared in full: a second line, or log output on the same stream, would fail. The owner is
    // the current user in both places, so the mode is the only thing that differs from what is
    // expected.
    EXPECT_EQ(run.err, fmt::format("brindlecourt: error while running application: failed to set up plugin "
                                   "`single-instance`: the folder {} is not private (owner {}, mode 755); expected "
                                   "owner {} and mode 700\n",
                                   folder.native(), ::getuid(), ::getuid()));
}

// An argument that begins with "--type=" marks an engine child, wherever it stands. The equals
// sign is required, so "--type" alone does not count, while "--type=" with nothing after it does.
// A single dash is not enough.
TEST(RunRole, EngineChildArguments) {
    struct Case {
        std::vector<std::string> args;
        bool child;
    };
    const Case cases[] = {
        {{"/app", "--type=renderer", "--lang=en"}, true},
        {{"/app", "--lang=en", "--type=gpu-process"}, true},
        {{"/app", "--type"}, false},
        {{"/app", "-type=renderer"}, false},
        {{"/app", "--type="}, true},
        {{"/app"}, false},
    };
    for (const auto& c : cases) {
        // Each case has at least the program's name, so back() is valid. The trace names the last
        // argument, which for the second case is "--type=gpu-process".
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(bc::lib::is_engine_child(c.args), c.child);
    }
}

// The page reads the level from a global as a lower-case word. The script is compared exactly,
// with quotes and semicolon, and Off is written as "off" rather than left out.
TEST(Bootstrap, PageLevelScript) {
    EXPECT_EQ(bc::lib::log_level_script(bc::log::Level::Debug), R"(window.__BRINDLECOURT_LOG_LEVEL__ = "debug";)");
    EXPECT_EQ(bc::lib::log_level_script(bc::log::Level::Off), R"(window.__BRINDLECOURT_LOG_LEVEL__ = "off";)");
}

}  // namespace
