#include "plugins/window/app_window/app_window.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cef/chromium/profile_lock.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/os/pasteboard/testing_xvfb.hpp"
#include "plugins/window/app_window/testing_x11_windows.hpp"

namespace bc::plugins::window::app_window {
namespace {

namespace fs = std::filesystem;
using platform::cef::contract::PageServer;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The command lines of every process on the machine that hold `text`.
std::vector<std::string> command_lines_holding(const std::string& text) {
    std::vector<std::string> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string line = platform::cef::chromium::read_proc_text(fs::path("/proc") / entry->d_name / "cmdline");
        if (line.find(text) != std::string::npos) {
            for (char& c : line) c = c == '\0' ? ' ' : c;
            out.push_back(std::string(entry->d_name) + ": " + line);
        }
    }
    ::closedir(dir);
    return out;
}

TEST(AppWindowChoice, FollowsTheDisplayAndTheSwitch) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        WindowChoice expected;
    };
    const Case cases[] = {
        {"X11", {{"DISPLAY", ":0"}}, WindowChoice::Open},
        {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, WindowChoice::Open},
        {"no display", {}, WindowChoice::NoDisplay},
        {"empty display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, WindowChoice::NoDisplay},
        {"turned off", {{"DISPLAY", ":0"}, {"BRINDLECOURT_NO_WINDOW", "1"}}, WindowChoice::TurnedOff},
        {"turned off without display", {{"BRINDLECOURT_NO_WINDOW", "1"}}, WindowChoice::TurnedOff},
        {"only 1 turns it off", {{"DISPLAY", ":0"}, {"BRINDLECOURT_NO_WINDOW", "0"}}, WindowChoice::Open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_window([&c](const char* name) -> const char* {
                      auto it = c.env.find(name);
                      return it == c.env.end() ? nullptr : it->second.c_str();
                  }),
                  c.expected);
    }
}

TEST(AppWindowOrigin, IsSchemeHostAndPortOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:4321/w/token/index.html#/canvas", "http://127.0.0.1:4321"},
        {"http://127.0.0.1:4321", "http://127.0.0.1:4321"},
        {"HTTP://Example.ORG/path", "http://example.org"},
        {"http://example.org:80/", "http://example.org"},
        {"https://example.org:443/x", "https://example.org"},
        {"https://example.org:8443/x", "https://example.org:8443"},
        // The user information does not make a page ours.
        {"http://127.0.0.1:4321@evil.example/", "http://evil.example"},
        {"http://127.0.0.1:4321?x=@evil.example/", "http://127.0.0.1:4321"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://[::1]/", "http://[::1]"},
        {"about:blank", ""},
        {"data:text/html,<title>Brindlecourt</title>", ""},
        {"http:///path", ""},
        {"", ""},
    };
    for (const auto& [url, origin] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(url_origin(url), origin);
    }
}

TEST(AppWindowSwitches, AppModeOnTheBlankStartPageWithTheClass) {
    const auto x11 = [](const char* name) -> const char* { return std::string_view(name) == "DISPLAY" ? ":3" : nullptr; };
    const auto wayland = [](const char* name) -> const char* {
        return std::string_view(name) == "WAYLAND_DISPLAY" ? "wayland-0" : nullptr;
    };
    auto flags = [](const std::vector<platform::cef::chromium::ChromiumSwitch>& switches) {
        std::string out;
        for (const auto& s : switches) out += " --" + s.name + (s.value ? "=" + *s.value : "");
        return out;
    };
    EXPECT_EQ(flags(window_switches(x11, 1000)),
              " --app=data:text/html,<title>Brindlecourt</title> --class=Brindlecourt --ozone-platform=x11"
              " --disable-extensions --disable-sync --disable-background-networking --disable-component-update"
              " --disable-default-apps --hide-crash-restore-bubble --disable-features=Translate,MediaRouter");
    EXPECT_NE(flags(window_switches(wayland, 1000)).find(" --ozone-platform=wayland "), std::string::npos);
    EXPECT_TRUE(flags(window_switches(x11, 0)).ends_with(" --test-type"));
}

// What the window told its owner.
struct Told {
    std::mutex mutex;
    int close_requests = 0;
    std::vector<std::pair<WindowGone, std::string>> gone;

    int closes() {
        std::lock_guard lock(mutex);
        return close_requests;
    }
    std::vector<std::pair<WindowGone, std::string>> gones() {
        std::lock_guard lock(mutex);
        return gone;
    }
};

class AppWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(std::string(platform::cef::chromium::k_chromium_window_binary).c_str(), X_OK) != 0) {
            GTEST_SKIP() << "Chromium is not installed (scripts/setup installs chromium)";
        }
        m_xvfb = std::make_unique<platform::os::pasteboard::testing::Xvfb>("1280x800x24");
        ASSERT_FALSE(m_xvfb->display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", m_xvfb->display().c_str(), 1);
        m_root = fs::temp_directory_path() / ("bc-app-window-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        auto ours = PageServer::start();
        auto foreign = PageServer::start();
        ASSERT_TRUE(ours && foreign);
        m_ours = std::move(*ours);
        m_foreign = std::move(*foreign);
        m_token = "tok" + std::to_string(::getpid()) + "x" + std::to_string(std::random_device{}());
        m_address = m_ours->url("/page", {{"title", "Home"}, {"hit", "home"}, {"token", m_token}});
    }
    void TearDown() override {
        if (m_window) m_window->close();
        m_window.reset();
        m_xvfb.reset();
        ::unsetenv("DISPLAY");
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    AppWindowSettings settings() {
        AppWindowSettings s;
        s.profile_folder = m_root / "Window";
        s.engine_log = m_root / "chromium.log";
        s.address = m_address;
        s.close_requested = [this] {
            std::lock_guard lock(m_told.mutex);
            ++m_told.close_requests;
        };
        s.gone = [this](WindowGone gone, const std::string& why) {
            std::lock_guard lock(m_told.mutex);
            m_told.gone.emplace_back(gone, why);
        };
        return s;
    }

    // Opens the window and waits until it shows the main page.
    void open_window() {
        auto window = AppWindow::open(settings());
        ASSERT_TRUE(window) << window.error().to_string();
        m_window = std::move(*window);
        auto home = m_ours->wait_for_hit("home", 30s);
        std::string why;
        for (const auto& [gone, text] : m_told.gones()) why += " " + text;
        ASSERT_TRUE(home) << "the main page did not load:" << why;
        ASSERT_TRUE(wait_until([this] { return !app_windows().empty(); }, 10s));
        // The page may run its scripts before the guard's gesture is given.
        ASSERT_TRUE(wait_until([this] { return evaluate("navigator.userActivation.hasBeenActive") == Json(true); },
                               10s));
    }

    std::vector<testing::XWindow> app_windows() {
        testing::XDisplay x(m_xvfb->display());
        std::vector<testing::XWindow> shown;
        for (auto& w : x.windows_of_class(std::string(window_class))) {
            if (w.name == "Home") shown.push_back(w);
        }
        return shown;
    }

    Json evaluate(std::string_view expression, AppWindow::Gesture gesture = AppWindow::Gesture::None) {
        auto value = m_window->evaluate_for_testing(expression, gesture);
        return value ? *value : Json("failed: " + value.error().to_string());
    }

    std::unique_ptr<platform::os::pasteboard::testing::Xvfb> m_xvfb;
    fs::path m_root;
    std::unique_ptr<PageServer> m_ours;
    std::unique_ptr<PageServer> m_foreign;
    std::string m_token;
    std::string m_address;
    Told m_told;
    std::unique_ptr<AppWindow> m_window;
};

TEST_F(AppWindowTest, ShowsTheMainPageInAnAppWindowOfItsClassAndTheTokenOnNoCommandLine) {
    open_window();
    auto home = m_ours->wait_for_hit("home", 1s);
    ASSERT_TRUE(home);
    EXPECT_EQ(json::parse(home->value).value_or(Json())["href"], m_address);

    const auto windows = app_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].klass, "Brindlecourt");
    EXPECT_EQ(command_lines_holding(m_token), std::vector<std::string>{});

    const pid_t pid = m_window->pid();
    ASSERT_GT(pid, 0);
    std::string cmdline = platform::cef::chromium::read_proc_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    EXPECT_TRUE(cmdline.starts_with("/usr/lib/chromium/chromium --remote-debugging-pipe ")) << cmdline;
    EXPECT_NE(cmdline.find(" --app=data:text/html,<title>Brindlecourt</title> "), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("--headless"), std::string::npos) << cmdline;

    struct stat folder {};
    ASSERT_EQ(::stat((m_root / "Window").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(m_window->opens(), 1);
}

TEST_F(AppWindowTest, ClosingTheWindowAsksAndTheWindowStaysUntilItsOwnerEndsIt) {
    open_window();
    const pid_t pid = m_window->pid();
    testing::XDisplay x(m_xvfb->display());
    for (const auto& w : app_windows()) x.send_delete_window(w.id);

    ASSERT_TRUE(wait_until([this] { return m_told.closes() == 1; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_window->pid(), pid);
    EXPECT_EQ(app_windows().size(), 1u);
    EXPECT_EQ(evaluate("location.href"), Json(m_address));

    // A second close asks again.
    for (const auto& w : app_windows()) x.send_delete_window(w.id);
    ASSERT_TRUE(wait_until([this] { return m_told.closes() == 2; }, 10s));

    m_window->close();
    EXPECT_FALSE(platform::cef::chromium::process_running(pid));
    EXPECT_TRUE(wait_until([this] { return app_windows().empty(); }, 5s));
    EXPECT_EQ(m_told.gones().size(), 0u) << "its owner's own close is no news to it";
}

TEST_F(AppWindowTest, OtherOriginsAreRefusedAndTheMainPageStays) {
    open_window();
    const std::string foreign = m_foreign->url("/page", {{"title", "Foreign"}, {"hit", "foreign"}});
    struct Case {
        const char* name;
        std::string script;
        AppWindow::Gesture gesture;
    };
    const Case cases[] = {
        {"a script's navigation", "location.href = '" + foreign + "'; 1", AppWindow::Gesture::None},
        {"a clicked link",
         "const a = document.createElement('a'); a.href = '" + foreign + "'; document.body.append(a); a.click(); 1",
         AppWindow::Gesture::User},
        {"a new window", "window.open('" + foreign + "') === null ? 1 : 0", AppWindow::Gesture::User},
        {"a frame", "const f = document.createElement('iframe'); f.src = '" + foreign +
                        "'; document.body.append(f); 1",
         AppWindow::Gesture::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(evaluate(c.script, c.gesture), Json(1));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(m_foreign->requests().size(), 0u);
        EXPECT_EQ(evaluate("location.href"), Json(m_address));
        EXPECT_EQ(app_windows().size(), 1u);
    }
    EXPECT_EQ(m_told.closes(), 0);

    // Our own pages still open.
    const std::string second = m_ours->url("/page", {{"title", "Home"}, {"hit", "second"}});
    EXPECT_EQ(evaluate("location.href = '" + second + "'; 1"), Json(1));
    ASSERT_TRUE(m_ours->wait_for_hit("second", 10s));
    EXPECT_TRUE(wait_until([&] { return evaluate("location.href") == Json(second); }, 5s));
    EXPECT_EQ(m_told.closes(), 0);
    EXPECT_EQ(m_told.gones().size(), 0u);
}

TEST_F(AppWindowTest, ACrashOpensTheWindowAgainAndAQuitChromiumIsAClose) {
    open_window();
    const pid_t first = m_window->pid();
    m_ours->clear_hits();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(m_ours->wait_for_hit("home", 30s)) << "the window did not come back";
    EXPECT_TRUE(wait_until([&] { return m_window->pid() != 0 && m_window->pid() != first; }, 5s));
    EXPECT_EQ(m_window->opens(), 2);
    EXPECT_TRUE(wait_until([this] { return app_windows().size() == 1; }, 10s));
    EXPECT_EQ(m_told.gones().size(), 0u);

    // Chromium's own quit (its keyboard shortcut, a session's end) bypasses
    // the page: the window is gone, and says so.
    const pid_t second = m_window->pid();
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    ASSERT_TRUE(wait_until([this] { return !m_told.gones().empty(); }, 10s));
    const auto gone = m_told.gones();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].first, WindowGone::Closed);
    EXPECT_EQ(gone[0].second, "Chromium exited with code 0");
    EXPECT_EQ(m_window->opens(), 2);
}

TEST_F(AppWindowTest, AChromiumThatCannotStartIsReportedOnce) {
    struct Case {
        const char* name;
        fs::path binary;
        std::string display;
        std::string why;
    };
    const std::string folder = (m_root / "Window").string();
    const Case cases[] = {
        {"no such program", "/nonexistent/chromium", m_xvfb->display(),
         "failed to start Chromium on " + folder + ": failed to start /nonexistent/chromium: No such file or directory"},
        {"no X server", std::string(platform::cef::chromium::k_chromium_window_binary), ":9999",
         "failed to start Chromium on " + folder + ": Chromium exited with code 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_told.gone.clear();
        ::setenv("DISPLAY", c.display.c_str(), 1);
        auto s = settings();
        s.binary = c.binary;
        auto window = AppWindow::open(std::move(s));
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_until([this] { return !m_told.gones().empty(); }, 30s));
        std::this_thread::sleep_for(500ms);
        const auto gone = m_told.gones();
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].first, WindowGone::FailedToStart);
        EXPECT_TRUE(gone[0].second.starts_with(c.why)) << gone[0].second;
        EXPECT_EQ((*window)->opens(), 0);
        EXPECT_EQ((*window)->pid(), 0);
        (*window)->close();
    }
    EXPECT_EQ(m_told.closes(), 0);
}

TEST(AppWindowOpen, RefusesAnAddressWithoutAnOrigin) {
    AppWindowSettings s;
    s.address = "index.html";
    auto window = AppWindow::open(std::move(s));
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().to_string(), "the main page's address has no origin");
}

}  // namespace
}  // namespace bc::plugins::window::app_window
