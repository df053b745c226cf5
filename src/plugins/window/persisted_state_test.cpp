/*
 * Checks the saved main window mode and its restore against a real window-state file and running
 * applications. The fixture points XDG_CONFIG_HOME at a directory of its own and captures the log;
 * tests write or read the file there, start the application where they need windows, and compare
 * sizes, file text and log lines. A SavedMainWindowMode stands for one run, so the file must be
 * written before its first fullscreen() call. Restores go through on_main, because they belong on
 * the main thread.
 */
#include "plugins/window/persisted_state.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "context/identity.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/window/save_state.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = bc::platform::shell;
namespace ps = bc::plugins::window::persisted_state;
using namespace std::chrono_literals;

constexpr std::string_view persisted_log = "brindlecourt_lib::plugins::window::persisted_state";

shell::WindowConfig persisted_window(std::string label, bool fullscreen = false) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.position = shell::Position{0, 0};
    config.fullscreen = fullscreen;
    return config;
}

class PersistedStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart; a directory left by
        // an earlier process with the same id is removed first.
        m_root = fs::temp_directory_path() / ("bc-persisted-state-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        // getenv's pointer may become invalid once setenv changes the variable, so the value is
        // copied into a string before that.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) m_old_config = old;
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        m_file = m_root / "config" / std::string(bc::context::app_identifier) / ".window-state.json";
        bc::log::testing::replace_logger(m_logger, bc::log::Level::Trace);
    }
    void TearDown() override {
        // The application ends before the logger, the environment and the directory it may use are
        // taken away.
        m_loop.reset();
        bc::log::testing::replace_logger(nullptr, bc::log::Level::Off);
        ::setenv("XDG_CONFIG_HOME", m_old_config.c_str(), 1);
        // The error_code overload reports a failed removal here instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    void write_file(std::string_view text) const {
        fs::create_directories(m_file.parent_path());
        std::ofstream(m_file, std::ios::binary) << text;
    }
    std::string read_file() const {
        std::ifstream in(m_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The application as start-up builds it: the plugin and a windowed
    // "main" of 800x600 at the origin.
    const shell::AppHandle& start(bool with_plugin = true) {
        shell::testing::RunningAppOptions options;
        options.windows = {persisted_window("main"), persisted_window("files")};
        if (with_plugin) {
            options.configure = [](shell::Builder& builder) {
                builder.plugin(shell::window_state_plugin(shell::WindowStateSettings{
                    ps::state_flags, ps::is_state_tracked_window, {"main"}, std::string(bc::context::app_identifier)}));
            };
        }
        // start() returns a reference obtained from m_loop, so one from an earlier call must not
        // be used past this point.
        m_loop.reset();
        m_loop.emplace(std::move(options));
        EXPECT_TRUE(m_loop->started());
        return m_loop->app();
    }

    fs::path m_root;
    fs::path m_file;
    std::string m_old_config;
    std::shared_ptr<bc::log::testing::CaptureLogger> m_logger = std::make_shared<bc::log::testing::CaptureLogger>();
    std::optional<shell::testing::RunningApp> m_loop;
};

TEST_F(PersistedStateTest, TheSavedFullScreenFlagDecidesTheMainWindowsDefinition) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<bool> saved;
    };
    // Only a boolean under main's fullscreen counts: the text "true" and the number 1 give no
    // flag. The bad JSON row lacks its last closing brace.
    const std::vector<Case> cases = {
        {"true", R"({"main": {"width": 800, "fullscreen": true}})", true},
        {"false", R"({"main": {"fullscreen": false}})", false},
        {"a string", R"({"main": {"fullscreen": "true"}})", std::nullopt},
        {"a number", R"({"main": {"fullscreen": 1}})", std::nullopt},
        {"a missing key", R"({"main": {"width": 800}})", std::nullopt},
        {"no main entry", R"({"files": {"fullscreen": true}})", std::nullopt},
        {"main not an object", R"({"main": true})", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
        {"bad JSON", R"({"main": {"fullscreen": true})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Both defaults are needed to tell a saved false from no flag: with a default of true, the
        // false row must end windowed and the missing-key row must stay full screen.
        for (const bool by_default : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (by_default ? ", full screen by default" : ", windowed by default"));
            std::error_code ignored;
            fs::remove(m_file, ignored);
            if (c.file) write_file(*c.file);
            ps::SavedMainWindowMode saved;
            EXPECT_EQ(saved.fullscreen(), c.saved);
            shell::AppContext context;
            context.windows = {persisted_window("main", by_default), persisted_window("files", by_default)};
            ps::apply_saved_main_window_mode(context, saved);
            EXPECT_EQ(context.windows[0].fullscreen, c.saved.value_or(by_default));
            // files keeps its default even in the row where the file has a full-screen entry for
            // it.
            EXPECT_EQ(context.windows[1].fullscreen, by_default);
        }
    }
}

TEST_F(PersistedStateTest, OnlyTheExactLabelMainIsTracked) {
    using namespace std::string_view_literals;
    // The sv literal keeps the NUL, so that label has five bytes and differs from main; a plain
    // literal would be cut to four and match.
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"main", true}, {"Main", false},     {"MAIN", false},  {"main2", false}, {"mai", false},
        {"", false},    {"main\0"sv, false}, {" main", false}, {"files", false},
    };
    for (const auto& [label, tracked] : cases) {
        SCOPED_TRACE(std::string(label));
        EXPECT_EQ(ps::is_state_tracked_window(label), tracked);
    }
}

TEST_F(PersistedStateTest, TheFileIsReadOncePerRun) {
    write_file(R"({"main": {"fullscreen": true}})");
    ps::SavedMainWindowMode saved;
    EXPECT_EQ(saved.fullscreen(), true);
    // The file now says false and is then removed, yet the first answer still stands.
    write_file(R"({"main": {"fullscreen": false}})");
    EXPECT_EQ(saved.fullscreen(), true);
    std::error_code ignored;
    fs::remove(m_file, ignored);
    EXPECT_EQ(saved.fullscreen(), true);
    EXPECT_EQ(ps::SavedMainWindowMode().fullscreen(), std::nullopt) << "another run reads the file again";
}

TEST_F(PersistedStateTest, TheRestoreRunsOnlyForAMainWindowNotSavedInFullScreen) {
    struct Case {
        const char* name;
        bool fullscreen;
        const char* label;
        shell::Size size;
    };
    // The file gives main and files both 1000x700 and the windows start at 800x600, so the size
    // shows whether a restore ran. The second row returns early on the saved flag, the third on
    // the label.
    const std::vector<Case> cases = {
        {"windowed main", false, "main", {1000, 700}},
        {"main saved in full screen", true, "main", {800, 600}},
        {"another window", false, "files", {800, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(std::string(R"({"main": {"width": 1000, "height": 700, "x": 50, "y": 60, "fullscreen": )") +
                   (c.fullscreen ? "true" : "false") + "}, \"files\": {\"width\": 1000, \"height\": 700}}");
        ps::SavedMainWindowMode saved;
        const shell::AppHandle& app = start();
        const shell::Window window = *app.window(c.label);
        m_loop->on_main([&] { ps::restore_main_window_state(window, saved); });
        EXPECT_EQ(*window.size(), c.size);
        // Skipping a restore is no failure, so the skipped rows stay silent as well.
        EXPECT_TRUE(m_logger->take().empty());
    }
}

TEST_F(PersistedStateTest, ARestoreFailureIsLoggedAndStartUpGoesOn) {
    write_file("not json");
    ps::SavedMainWindowMode saved;
    const shell::AppHandle& app = start();
    const shell::Window main = *app.window("main");
    // The unreadable file gives no saved flag, so the restore is not skipped and the plugin meets
    // the parse error itself.
    m_loop->on_main([&] { ps::restore_main_window_state(main, saved); });
    EXPECT_EQ(m_logger->take(),
              std::vector<std::string>{"ERROR " + std::string(persisted_log) +
                                       " [window-state] restore failed: failed to parse " + m_file.string() +
                                       ": [json.exception.parse_error.101] parse error at line 1, "
                                       "column 2: syntax error while parsing value - invalid "
                                       "literal; last read: 'no'"});
    EXPECT_EQ(read_file(), "not json");

    m_loop.reset();
    // The same saved object serves here: its stored empty answer lets the restore go on to the
    // plugin lookup.
    const shell::AppHandle& bare = start(false);
    const shell::Window bare_main = *bare.window("main");
    m_loop->on_main([&] { ps::restore_main_window_state(bare_main, saved); });
    EXPECT_EQ(m_logger->take(), std::vector<std::string>{"ERROR " + std::string(persisted_log) +
                                                         " [window-state] restore failed: the window-state plugin "
                                                         "is not available"});
}

TEST_F(PersistedStateTest, TheSaveRunsOnTheMainThreadAndReportsWhenItFinished) {
    const shell::AppHandle& app = start();
    ASSERT_TRUE(app.window("main")->set_size(shell::Size{1024, 640}));
    auto finished = bc::plugins::window::save_main_window_state(app);
    // The save runs on another thread, so the file is read only after this wait has succeeded.
    ASSERT_TRUE(finished.wait_for(10s));
    const bc::Json saved = bc::Json::parse(read_file());
    // The files window is open too, yet only the tracked label has an entry.
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved["main"]["width"], 1024);
    EXPECT_EQ(saved["main"]["height"], 640);
    EXPECT_EQ(m_logger->take(),
              std::vector<std::string>{"INFO " + std::string(persisted_log) + " [window-state] saved"});

    // Once the loop has ended nothing can be posted.
    const shell::AppHandle kept = app;
    // The handle is copied first because `app` refers to something obtained from m_loop, which
    // ends here.
    m_loop.reset();
    auto refused = bc::plugins::window::save_main_window_state(kept);
    auto outcome = refused.wait_for(1s);
    ASSERT_FALSE(outcome);
    // Disconnected, not a timeout: the wait ends because no save will ever report.
    EXPECT_EQ(outcome.error(), bc::runtime::RecvError::Disconnected);
    EXPECT_EQ(m_logger->take(), std::vector<std::string>{"ERROR " + std::string(persisted_log) +
                                                         " [window-state] save dispatch failed: the event loop has "
                                                         "ended"});
}

}  // namespace
