/*
 * Runs the window-state plugin inside a live application and checks the file it writes, the
 * windows it restores and the lines it logs. The fixture points the configuration folder at a
 * temporary folder of its own and captures the log. Most tests put "main" on the skip list, so
 * creation leaves the window alone and the test sees only the effect of its own restore() call.
 * Each start() ends the previous application first, so window state passes from one run to the
 * next through the file alone.
 */
#include "platform/shell/window_state.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/shell/testing_running_app.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::shell {
namespace {

namespace fs = std::filesystem;

// Decorations is left out as well as Visible, so with this mask a save does not take `visible` or
// `decorated` from the window.
constexpr std::uint32_t all_but_visibility =
    WindowStateFlag::Size | WindowStateFlag::Position | WindowStateFlag::Maximized | WindowStateFlag::Fullscreen;

// Reads in binary so that texts compare byte for byte. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string window_state_slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds one temporary folder, one captured log and at most one running application per test. A
// test that needs a file in place at start calls write_file() before start(); plugin() is valid
// only after it.
class WindowStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart and the counter keeps the tests of
        // one process apart, giving names that end in 4711-0, 4711-1 and so on.
        static std::atomic<int> counter{0};
        m_root = fs::temp_directory_path() /
                 ("bc-window-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A process id can come round again, so a folder left by an earlier process is cleared
        // first.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_config = (m_root / "config").string();
        m_home = m_root.string();
        // Must match the identifier passed in start(). Only m_root is created here, so a save
        // without an earlier write_file() has to make the folders itself.
        m_file = m_root / "config" / "com.example.app" / ".window-state.json";
        // The lowest level is captured, so a test that expects an empty log notices trace lines
        // too.
        log::testing::replace_logger(m_logger, log::Level::Trace);
    }
    void TearDown() override {
        // The application ends first, while its logger and its folder are still there.
        m_loop.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The lambda holds copies of the two folder names, so it does not depend on the fixture. The
    // returned pointer refers to one buffer per thread: asking for HOME overwrites the answer for
    // XDG_CONFIG_HOME, and a caller must copy a value before the next lookup.
    paths::Environment environment() const {
        return paths::Environment{
            [config = m_config, home = m_home](const char* name) -> const char* {
                static thread_local std::string value;
                const std::string_view n(name);
                if (n == "XDG_CONFIG_HOME") return (value = config).c_str();
                if (n == "HOME") return (value = home).c_str();
                return nullptr;
            },
            [] { return std::optional<std::string>(); },
        };
    }

    // An application with the plugin and a windowed "main" of 800x600 at
    // (0, 0), plus an untracked "files".
    const AppHandle& start() {
        // Ends the previous application before its successor is built. A reference returned by an
        // earlier start() must not be used after this.
        m_loop.reset();
        testing::RunningAppOptions options;
        options.clock = m_clock;
        options.configure = [this](Builder& builder) {
            builder.plugin(
                window_state_plugin(WindowStateSettings{all_but_visibility,
                                                        [](std::string_view label) { return label == "main"; },
                                                        {"main"},
                                                        "com.example.app",
                                                        environment()}));
        };
        // No size is set, so the 800x600 that the tests expect is the default of WindowConfig.
        WindowConfig main;
        main.label = "main";
        main.position = Position{0, 0};
        WindowConfig files;
        files.label = "files";
        files.position = Position{10, 10};
        options.windows = {main, files};
        m_loop.emplace(std::move(options));
        // ASSERT macros need a void function, and this one returns a reference.
        EXPECT_TRUE(m_loop->started());
        return m_loop->app();
    }
    WindowStatePlugin& plugin() const {
        return *dynamic_cast<WindowStatePlugin*>(m_loop->app().plugin("window-state"));
    }
    // The stream is a temporary that closes at the end of its statement, so the text is complete
    // on disk before the next start().
    void write_file(std::string_view text) const {
        fs::create_directories(m_file.parent_path());
        std::ofstream(m_file, std::ios::binary) << text;
    }
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_file.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        // The order of a directory iteration is unspecified; sorting makes the lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_root;
    std::string m_config;
    std::string m_home;
    fs::path m_file;
    std::shared_ptr<runtime::ManualClock> m_clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<log::testing::CaptureLogger> m_logger = std::make_shared<log::testing::CaptureLogger>();
    // Declared last, so it is destroyed before the clock and the logger it uses.
    std::optional<testing::RunningApp> m_loop;
};

// The exact bytes, without a final newline. prev_x and prev_y are 0 because the window stood at
// (0, 0) before its one move to (120, 80).
constexpr std::string_view window_state_saved_text = R"({
  "main": {
    "width": 1000,
    "height": 700,
    "x": 120,
    "y": 80,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

TEST_F(WindowStateTest, SavesTheTrackedWindowExactlyAndRestoresItInTheNextRun) {
    {
        const AppHandle& app = start();
        const Window main = *app.window("main");
        ASSERT_TRUE(main.set_size(Size{1000, 700}));
        ASSERT_TRUE(main.set_position(Position{120, 80}));
        // A changed but untracked window must leave no entry in the file.
        ASSERT_TRUE(app.window("files")->set_size(Size{300, 200}));
        ASSERT_TRUE(plugin().save(app, all_but_visibility));
    }
    EXPECT_EQ(window_state_slurp(m_file), window_state_saved_text);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{".window-state.json"});

    // The new run begins again at 800x600 and (0, 0), so the restore has something to change.
    const AppHandle& app = start();
    const Window main = *app.window("main");
    ASSERT_TRUE(plugin().restore(main, all_but_visibility));
    EXPECT_EQ(*main.size(), (Size{1000, 700}));
    EXPECT_EQ(*main.outer_position(), (Position{120, 80}));
    EXPECT_FALSE(*main.is_maximized());
    EXPECT_TRUE(m_logger->take().empty());

    // A maximised window keeps its normal frame in the file; the restore
    // maximises it again.
    ASSERT_TRUE(main.maximize());
    // Here the width 1000 and the x 120 must come from the earlier entry, not from the maximised
    // frame.
    ASSERT_TRUE(plugin().save(app, all_but_visibility));
    const Json saved = Json::parse(window_state_slurp(m_file));
    EXPECT_EQ(saved["main"]["width"], 1000);
    EXPECT_EQ(saved["main"]["x"], 120);
    EXPECT_EQ(saved["main"]["maximized"], true);
    ASSERT_TRUE(main.unmaximize());
    ASSERT_TRUE(plugin().restore(main, all_but_visibility));
    EXPECT_TRUE(*main.is_maximized());
}

TEST_F(WindowStateTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    // Only two of the ten keys are present, so even a successful rewrite with the same size would
    // change the text.
    const std::string old_text = R"({"main": {"width": 640, "height": 480}})";
    write_file(old_text);
    const AppHandle& app = start();

    // The new file is cut short by the file-size limit, as by a full disk.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // By default SIGXFSZ ends the process. When it is ignored, the write beyond the limit fails
    // with "File too large" instead.
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit drops, to 64 bytes, which is less than one full entry. Keeping the hard
    // limit lets the process raise the soft one again.
    const rlimit small{64, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = plugin().save(app, all_but_visibility);
    // The limit holds for the whole process, test output included, so it is lifted before anything
    // about the result is checked.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "failed to write " + m_file.string() + ": write failed: File too large");
    EXPECT_EQ(window_state_slurp(m_file), old_text);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{".window-state.json"});
}

TEST_F(WindowStateTest, ValuesThatCannotBeAppliedAreLoggedAndSkipped) {
    constexpr std::string_view target = "brindlecourt_lib::platform::shell::window_state";
    struct Case {
        const char* name;
        const char* entry;
        Size size;
        Position position;
        std::vector<std::string> logs;
    };
    // A bad part drops its whole pair: a width of 0 also discards the height, yet the position
    // (30, 40) still applies. 4294967296 is 2^32, one more than an unsigned 32-bit field holds.
    // 2147483648 is 2^31, which fits that field but not the signed range, so it is reported with
    // the size. At x -700 an 800 wide window still shows 100 pixels, so it is accepted.
    const std::vector<Case> cases = {
        {"a width of 0",
         R"({"width": 0, "height": 500, "x": 30, "y": 40})",
         {800, 600},
         {30, 40},
         {"WARN " + std::string(target) + " [window-state] `main`: ignoring size 0x500: a side of 0"}},
        {"a height beyond 32 bits",
         R"({"width": 900, "height": 4294967296})",
         {800, 600},
         {0, 0},
         {"WARN " + std::string(target) +
          " [window-state] `main`: ignoring height 4294967296: outside the 32-bit range"}},
        {"a width beyond the signed range",
         R"({"width": 2147483648, "height": 500})",
         {800, 600},
         {0, 0},
         {"WARN " + std::string(target) +
          " [window-state] `main`: ignoring size 2147483648x500: outside the 32-bit range"}},
        {"an x below the signed range",
         R"({"width": 900, "height": 500, "x": -2147483649, "y": 5})",
         {900, 500},
         {0, 0},
         {"WARN " + std::string(target) + " [window-state] `main`: ignoring x -2147483649: outside the 32-bit range"}},
        {"a position as text",
         R"({"x": "12", "y": 5})",
         {800, 600},
         {0, 0},
         {"WARN " + std::string(target) + " [window-state] `main`: ignoring x \"12\": not an integer"}},
        {"a position off every screen",
         R"({"width": 900, "height": 500, "x": 5000, "y": -3000})",
         {900, 500},
         {0, 0},
         {"WARN " + std::string(target) +
          " [window-state] `main`: ignoring position (5000, -3000): entirely off every screen"}},
        {"a window overlapping the screen's edge", R"({"x": -700, "y": 1000})", {800, 600}, {-700, 1000}, {}},
        {"a maximised flag as a number",
         R"({"maximized": 1})",
         {800, 600},
         {0, 0},
         {"WARN " + std::string(target) + " [window-state] `main`: ignoring maximized 1: not a boolean"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(std::string(R"({"main": )") + c.entry + "}");
        const AppHandle& app = start();
        const Window main = *app.window("main");
        // Discards what the start logged, so the comparison below sees the restore alone.
        m_logger->take();
        // Skipped values do not make the restore fail.
        EXPECT_TRUE(plugin().restore(main, all_but_visibility));
        EXPECT_EQ(*main.size(), c.size);
        EXPECT_EQ(*main.outer_position(), c.position);
        EXPECT_FALSE(*main.is_maximized());
        EXPECT_EQ(m_logger->take(), c.logs);
    }
}

TEST_F(WindowStateTest, AFileThatCannotBeReadFailsTheRestoreAndChangesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string error;
    };
    const std::string path = m_file.string();
    // An empty error stands for success. The broken text is nine characters long, so the parser
    // reports the end of input at column 10.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, ""},
        {"no entry", R"({"files": {"width": 10, "height": 10}})", ""},
        {"bad JSON", R"({"main": )",
         "failed to parse " + path +
             ": [json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
        {"not an object", "[1, 2]", "failed to parse " + path + ": not a JSON object"},
        {"an entry that is no object", R"({"main": true})",
         "failed to parse " + path + ": entry `main` is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Removes the file of the row before; the "no file" case needs it gone.
        fs::remove(m_file, ignored);
        if (c.text) write_file(*c.text);
        const AppHandle& app = start();
        const Window main = *app.window("main");
        auto restored = plugin().restore(main, all_but_visibility);
        EXPECT_EQ(restored ? std::string() : restored.error().to_string(), c.error);
        EXPECT_EQ(*main.size(), (Size{800, 600}));
        // Nothing rewrites the file but a save.
        if (c.text) {
            EXPECT_EQ(window_state_slurp(m_file), *c.text);
        }
    }
}

}  // namespace
}  // namespace bc::platform::shell

namespace bc::platform::shell {
namespace {

// Tracked windows that are not on the skip list take their saved state when
// they are made, at start and later; the skipped one waits to be asked.
TEST_F(WindowStateTest, TrackedWindowsAreRestoredWhenTheyAreCreatedUnlessSkipped) {
    // One entry for each path: "main" is skipped, "toast" is restored at start, and "later" is
    // restored when create_window() makes it.
    write_file(R"({
      "main": {"width": 900, "height": 650},
      "toast": {"width": 320, "height": 90, "x": 40, "y": 60, "decorated": false},
      "later": {"width": 500, "height": 400, "decorated": false}
    })");
    testing::RunningAppOptions options;
    options.clock = m_clock;
    options.configure = [this](Builder& builder) {
        builder.plugin(window_state_plugin(WindowStateSettings{all_but_visibility | WindowStateFlag::Decorations,
                                                               [](std::string_view label) { return label != "files"; },
                                                               {"main"},
                                                               "com.example.app",
                                                               environment()}));
    };
    WindowConfig main;
    main.label = "main";
    WindowConfig toast;
    toast.label = "toast";
    options.windows = {main, toast};
    m_loop.emplace(std::move(options));
    ASSERT_TRUE(m_loop->started());
    const AppHandle& app = m_loop->app();

    // Still the default size, although the file says 900x650.
    EXPECT_EQ(*app.window("main")->size(), (Size{800, 600}));
    const Window made = *app.window("toast");
    EXPECT_EQ(*made.size(), (Size{320, 90}));
    EXPECT_EQ(*made.outer_position(), (Position{40, 60}));
    EXPECT_FALSE(*made.is_decorated());

    WindowConfig later;
    later.label = "later";
    const Window created = *app.create_window(later);
    EXPECT_EQ(*created.size(), (Size{500, 400}));
    EXPECT_FALSE(*created.is_decorated());
    ASSERT_TRUE(created.set_decorations(true));
    EXPECT_TRUE(*created.is_decorated());
    EXPECT_EQ(*created.size(), (Size{500, 400}));  // the content keeps its size
    EXPECT_TRUE(m_logger->take().empty());
}

}  // namespace
}  // namespace bc::platform::shell
