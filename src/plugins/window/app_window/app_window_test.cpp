#include "plugins/window/app_window/app_window.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cef/chromium/profile_lock.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/os/pasteboard/testing_xvfb.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "plugins/window/app_window/testing_x11_windows.hpp"
#include "plugins/window/app_window/testing_xdnd.hpp"
#include "util/json.hpp"
#include "util/testing_spawn.hpp"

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

// The same, once the processes that hold it have gone: a killed process
// group's members leave in their own time (a few seconds at most).
std::vector<std::string> command_lines_left_holding(const std::string& text) {
    std::vector<std::string> left;
    wait_until(
        [&] {
            left = command_lines_holding(text);
            return left.empty();
        },
        std::chrono::milliseconds(5000));
    return left;
}

TEST(AppWindowPreferences, ThePasswordManagerAndAutofillAreOffAndEverythingElseStays) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file yet
        std::string kept;                   // a member that must survive, as JSON; empty: none
    };
    const Case cases[] = {
        {"a first start", std::nullopt, ""},
        {"the person's zoom and a manager switched on",
         R"({"partition":{"default_zoom_level":{"x":1.5}},"profile":{"password_manager_enabled":true,"name":"Window"}})",
         R"({"default_zoom_level":{"x":1.5}})"},
        {"sections of another type", R"({"profile":7,"autofill":[1],"credentials_enable_service":"yes"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/bc-window-prefs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const fs::path profile = pattern;
        const fs::path file = profile / "Default" / "Preferences";
        if (c.before) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << *c.before;
        }
        ASSERT_TRUE(settle_window_preferences(profile));
        std::ifstream in(file);
        const auto prefs = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        ASSERT_TRUE(prefs && prefs->is_object());
        EXPECT_EQ((*prefs)["credentials_enable_service"], false);
        EXPECT_EQ((*prefs)["profile"]["password_manager_enabled"], false);
        EXPECT_EQ((*prefs)["autofill"]["profile_enabled"], false);
        EXPECT_EQ((*prefs)["autofill"]["credit_card_enabled"], false);
        if (!c.kept.empty()) {
            EXPECT_EQ((*prefs)["partition"], *json::parse(c.kept));
            EXPECT_EQ((*prefs)["profile"]["name"], "Window");
        }
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // Settled already: the file is not written again.
        const auto written = fs::last_write_time(file);
        const auto inode = [&] {
            struct stat st {};
            ::stat(file.c_str(), &st);
            return st.st_ino;
        };
        const auto first = inode();
        ASSERT_TRUE(settle_window_preferences(profile));
        EXPECT_EQ(inode(), first);
        EXPECT_EQ(fs::last_write_time(file), written);
        fs::remove_all(profile);
    }
}

TEST(AppWindowPreferences, AFileThatIsNotAnObjectIsLeftAsItIs) {
    for (const std::string& text : {std::string("{\"profile\":"), std::string("[1,2]"), std::string("\0\xff", 2)}) {
        char pattern[] = "/tmp/bc-window-prefs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const fs::path profile = pattern;
        fs::create_directories(profile / "Default");
        std::ofstream(profile / "Default" / "Preferences", std::ios::binary) << text;
        const auto settled = settle_window_preferences(profile);
        ASSERT_FALSE(settled);
        EXPECT_NE(settled.error().to_string().find("is not a JSON object; left as it is"), std::string::npos);
        std::ifstream in(profile / "Default" / "Preferences", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
        fs::remove_all(profile);
    }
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
    const auto x11 = [](const char* name) -> const char* {
        return std::string_view(name) == "DISPLAY" ? ":3" : nullptr;
    };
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
              " --disable-default-apps --hide-crash-restore-bubble"
              " --disable-features=Translate,MediaRouter,SpareRendererForSitePerProcess");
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
        ASSERT_TRUE(
            wait_until([this] { return evaluate("navigator.userActivation.hasBeenActive") == Json(true); }, 10s));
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

// The loopback bridge's own page for the window: the main web view's, with a
// link and a relative script; its one command names the caller.
class AppWindowBridgeHost final : public platform::shell::bridge::BridgeHost {
public:
    explicit AppWindowBridgeHost(std::string token) : m_token(std::move(token)) {}
    std::optional<platform::shell::bridge::WebviewIdentity> identity_for_token(std::string_view token) override {
        if (token != m_token) return std::nullopt;
        return platform::shell::bridge::WebviewIdentity{"main", "main"};
    }
    void invoke(const platform::shell::bridge::WebviewIdentity& caller, std::string command, Json,
                std::function<void(platform::shell::bridge::InvokeReply)> reply) override {
        if (command == "whoami") {
            reply({true, Json(caller.webview_label)});
        } else {
            reply({false, Json("Command " + command + " not found")});
        }
    }
    std::optional<platform::shell::bridge::Asset> asset(const platform::shell::bridge::WebviewIdentity&,
                                                        std::string_view path) override {
        if (path == "index.html") {
            return platform::shell::bridge::Asset{
                "text/html",
                "<!doctype html><html><head><title>Home</title><script src=\"app.js\"></script></head>"
                "<body><a id=\"l\" href=\"about.html#x\">about</a></body></html>",
                {}};
        }
        if (path == "app.js") return platform::shell::bridge::Asset{"text/javascript", "window.__app__ = 1;", {}};
        return std::nullopt;
    }
    std::string init_script(const platform::shell::bridge::WebviewIdentity&) override { return {}; }

private:
    std::string m_token;
};

// The files under `folder` that hold `text`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        if (content.str().find(text) != std::string::npos)
            found.push_back(it->path().lexically_relative(folder).string());
    }
    return found;
}

// The window on the loopback bridge, opened as the application opens it (at
// the page's address without the token, the session cookie set over the
// pipe) and by the printed address (exchanged for the cookie): either way the
// page ends at the address without the token, which is all its history and
// links hold, and its script, socket and reload work by the cookie. Opened as
// the application does, no file of the window's profile ever holds the token.
TEST_F(AppWindowTest, OnTheBridgeThePageIsShownAtAnAddressWithoutTheToken) {
    struct Case {
        const char* name;
        std::string token;
        bool by_session;
    };
    const Case cases[] = {{"as the application opens it", std::string(64, 'd'), true},
                          {"by the printed address", std::string(64, 'c'), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppWindowBridgeHost host(c.token);
        platform::shell::bridge::Bridge bridge;
        auto port = bridge.start(host);
        ASSERT_TRUE(port) << port.error().to_string();
        AppWindowSettings s = settings();
        if (c.by_session) {
            auto session = bridge.page_session("main", c.token);
            ASSERT_TRUE(session);
            s.address = session->address;
            s.cookie = WindowCookie{session->cookie_name, session->cookie_value, session->cookie_path};
        } else {
            s.address = bridge.page_url(c.token);
        }
        auto window = AppWindow::open(std::move(s));
        ASSERT_TRUE(window) << window.error().to_string();
        m_window = std::move(*window);
        const std::string page = bridge.base_url() + "/v/main/index.html";
        ASSERT_TRUE(wait_until([&] { return evaluate("location.href") == Json(page); }, 30s))
            << evaluate("location.href");
        ASSERT_TRUE(wait_until([&] { return evaluate("window.__BRINDLECOURT__.connected()") == Json(true); }, 10s));
        // The bridge's script connects before the page's own have run.
        ASSERT_TRUE(wait_until([&] { return evaluate("document.readyState") == Json("complete"); }, 10s))
            << evaluate("document.readyState");
        EXPECT_EQ(evaluate("window.__BRINDLECOURT__.invoke('whoami')"), Json("main"));
        EXPECT_EQ(evaluate("window.__app__"), Json(1));
        EXPECT_EQ(evaluate("document.getElementById('l').href"), Json(bridge.base_url() + "/v/main/about.html#x"));
        EXPECT_EQ(evaluate("document.cookie"), Json(""));
        auto history = m_window->call_page_for_testing("Page.getNavigationHistory");
        ASSERT_TRUE(history) << history.error().to_string();
        std::vector<std::string> urls;
        for (const auto& entry : (*history)["entries"]) urls.push_back(entry.value("url", ""));
        // The start page stays first unless the page's navigation began
        // before it had committed (a loaded machine): then it was replaced.
        if (!urls.empty() && urls.front() == start_page) urls.erase(urls.begin());
        EXPECT_EQ(urls, std::vector<std::string>{page});
        // The reloaded document, not the one it replaces, is read after it.
        ASSERT_EQ(evaluate("window.__beforeReload = true"), Json(true));
        ASSERT_TRUE(m_window->call_page_for_testing("Page.reload"));
        ASSERT_TRUE(wait_until(
            [&] { return evaluate("!window.__beforeReload && window.__BRINDLECOURT__.connected()") == Json(true); },
            10s));
        EXPECT_EQ(evaluate("location.href"), Json(page));
        // Once Chromium has written everything down and ended.
        m_window->close();
        m_window.reset();
        bridge.stop();
        if (c.by_session) {
            EXPECT_EQ(files_holding(m_root / "Window", c.token), std::vector<std::string>{});
        }
        EXPECT_EQ(command_lines_holding(c.token), std::vector<std::string>{});
    }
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

TEST_F(AppWindowTest, OtherOriginsAreRefusedAndOurOwnPagesStillLoadAndReload) {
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
        {"a link to a new window",
         "const b = document.createElement('a'); b.href = '" + foreign +
             "'; b.target = '_blank'; document.body.append(b); b.click(); 1",
         AppWindow::Gesture::User},
        {"a frame", "const f = document.createElement('iframe'); f.src = '" + foreign + "'; document.body.append(f); 1",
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

    // Our own pages still open, and the page may load itself again.
    m_ours->clear_hits();
    EXPECT_EQ(evaluate("location.reload(); 1"), Json(1));
    ASSERT_TRUE(m_ours->wait_for_hit("home", 10s));
    // As the browser's own reload (F5) does it.
    ASSERT_TRUE(wait_until([this] { return evaluate("navigator.userActivation.hasBeenActive") == Json(true); }, 10s));
    m_ours->clear_hits();
    ASSERT_TRUE(m_window->call_page_for_testing("Page.reload"));
    ASSERT_TRUE(m_ours->wait_for_hit("home", 10s));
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

TEST_F(AppWindowTest, ACrashedPageIsLoadedAgainAndAWindowThatKeepsCrashingIsGivenUp) {
    open_window();
    m_ours->clear_hits();
    // The renderer goes; Chromium and its window stay.
    (void)m_window->call_page_for_testing("Page.crash", nullptr, 2s);
    ASSERT_TRUE(m_ours->wait_for_hit("home", 30s)) << "the page was not loaded again";
    EXPECT_EQ(m_window->opens(), 1);

    // Two more crashes are within the bound (three a minute, the reload
    // counted), the next one is not.
    for (int crash = 1; crash <= 2; ++crash) {
        SCOPED_TRACE(crash);
        m_ours->clear_hits();
        const pid_t pid = m_window->pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(m_ours->wait_for_hit("home", 30s));
        ASSERT_TRUE(wait_until([&] { return m_window->pid() != 0 && m_window->pid() != pid; }, 5s));
    }
    EXPECT_EQ(m_window->opens(), 3);
    EXPECT_EQ(m_told.gones().size(), 0u);
    ASSERT_EQ(::kill(m_window->pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_until([this] { return !m_told.gones().empty(); }, 10s));
    const auto gone = m_told.gones();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].first, WindowGone::CrashedTooOften);
    EXPECT_EQ(gone[0].second, "it crashed 4 times within 60 s, the last time: Chromium was killed by signal 9");
    EXPECT_EQ(m_window->opens(), 3);
    EXPECT_EQ(m_window->pid(), 0);
}

TEST_F(AppWindowTest, AWindowClosedWhileItOpensLeavesNothingAndReportsNothing) {
    // Before Chromium answers, while the page is prepared, as it loads.
    for (const auto delay : {0ms, 300ms, 600ms, 900ms}) {
        SCOPED_TRACE(delay.count());
        auto window = AppWindow::open(settings());
        ASSERT_TRUE(window);
        std::this_thread::sleep_for(delay);
        (*window)->close();
        EXPECT_EQ((*window)->pid(), 0);
        EXPECT_EQ(command_lines_left_holding((m_root / "Window").string()), std::vector<std::string>{});
    }
    EXPECT_EQ(m_told.gones().size(), 0u);
    EXPECT_EQ(m_told.closes(), 0);
}

TEST_F(AppWindowTest, FilesDroppedOnThePageAreFoundOnDiskByTheirDropsKey) {
    // As an application started without a UTF-8 locale; a name that is not
    // ASCII must still reach the page.
    const char* lang = std::getenv("LANG");
    const std::string kept = lang != nullptr ? lang : "";
    ::setenv("LANG", "C", 1);
    open_window();
    if (kept.empty())
        ::unsetenv("LANG");
    else
        ::setenv("LANG", kept.c_str(), 1);
    const fs::path notes = m_root / "dropped" / "Résumé notes.txt";
    const fs::path report = m_root / "dropped" / "report.pdf";
    fs::create_directories(notes.parent_path());
    std::ofstream(notes) << "notes";
    std::ofstream(report) << "%PDF-1.4";
    // The page keeps each drop's files, and one a script made, under a key.
    ASSERT_EQ(evaluate(R"((() => {
        globalThis.__brindlecourtDrops = new Map();
        let n = 0;
        document.addEventListener('dragover', (e) => e.preventDefault());
        document.addEventListener('drop', (e) => {
          e.preventDefault();
          __brindlecourtDrops.set('drop-' + (++n), [...e.dataTransfer.files, new File(['x'], 'made.txt')]);
        });
        __brindlecourtDrops.set('not-files', 'text');
        return true;
      })())"),
              Json(true));
    // A file manager's drop on the window, over the display's own protocol.
    testing::XdndSource source(m_xvfb->display());
    ASSERT_TRUE(source.ok());
    xcb_window_t target = 0;
    for (const auto& w : app_windows()) {
        if (source.aware(w.id)) target = w.id;
    }
    ASSERT_NE(target, 0u) << "no window of the application takes drops";
    const std::string notes_uri = "file://" + (m_root / "dropped").string() + "/R%C3%A9sum%C3%A9%20notes.txt";
    EXPECT_EQ(source.drop(target, 200, 200, {notes_uri, "file://" + report.string()}, 20s), "dropped");
    ASSERT_TRUE(wait_until([this] { return evaluate("__brindlecourtDrops.has('drop-1')") == Json(true); }, 10s));
    // The page itself gets the files, but not where they are.
    EXPECT_EQ(evaluate("__brindlecourtDrops.get('drop-1').map((f) => f.name).join('|')"),
              Json("Résumé notes.txt|report.pdf|made.txt"));

    auto paths = m_window->dropped_file_paths("drop-1");
    ASSERT_TRUE(paths) << paths.error().to_string();
    EXPECT_EQ(*paths, (std::vector<std::string>{notes.string(), report.string()}));
    // The look-up changes nothing the page holds.
    EXPECT_EQ(evaluate("__brindlecourtDrops.get('drop-1').length"), Json(3));

    struct Case {
        std::string key;
        std::string error;
    };
    const std::string bad_key = "a drop's key is 1-64 letters, digits or '-'";
    const Case cases[] = {
        {"drop-2", "no dropped files are held under `drop-2`"},
        {"not-files", "no dropped files are held under `not-files`"},
        {"", bad_key},
        {"drop-1') || alert(1) || ('", bad_key},
        {"drop_1", bad_key},
        {std::string(65, 'a'), bad_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto refused = m_window->dropped_file_paths(c.key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), c.error);
    }
    // Without its table the page holds nothing.
    ASSERT_EQ(evaluate("delete globalThis.__brindlecourtDrops"), Json(true));
    auto none = m_window->dropped_file_paths("drop-1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "no dropped files are held under `drop-1`");

    // As the application reaches it: only while it is the current window.
    CurrentWindow current;
    auto found = current.with([](AppWindow& window) { return window.pid(); });
    EXPECT_FALSE(found);
    current.set(m_window.get());
    found = current.with([](AppWindow& window) { return window.pid(); });
    current.set(nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, m_window->pid());
    m_window->close();
    auto closed = m_window->dropped_file_paths("drop-1");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "the application window is not open");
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
         "failed to start Chromium on " + folder +
             ": failed to start /nonexistent/chromium: No such file or directory"},
        {"no X server", std::string(platform::cef::chromium::k_chromium_window_binary), ":9999",
         "failed to start Chromium on " + folder +
             ": Chromium exited with code 1 (Chromium: Missing X server or $DISPLAY; The platform failed to "
             "initialize.  Exiting.)"},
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
        EXPECT_EQ(gone[0].second, c.why);
        EXPECT_EQ((*window)->opens(), 0);
        EXPECT_EQ((*window)->pid(), 0);
        (*window)->close();
    }
    EXPECT_EQ(m_told.closes(), 0);
}

TEST_F(AppWindowTest, AKeyPressTheDisplayTookGivesThePageItsActivation) {
    open_window();
    // Once the window's own start is long past, the page may not go full
    // screen by itself.
    ASSERT_TRUE(wait_until([this] { return evaluate("navigator.userActivation.isActive") == Json(false); }, 20s));
    const std::string full_screen =
        "document.documentElement.requestFullscreen().then(() => document.fullscreenElement !== null, (e) => e.name)";
    EXPECT_EQ(evaluate(full_screen), Json("TypeError"));
    ASSERT_TRUE(m_window->give_user_activation());
    EXPECT_EQ(evaluate("navigator.userActivation.isActive"), Json(true));
    EXPECT_EQ(evaluate(full_screen), Json(true));
    EXPECT_EQ(evaluate("document.exitFullscreen().then(() => document.fullscreenElement === null)"), Json(true));
}

TEST(AppWindowOpen, RefusesAnAddressWithoutAnOrigin) {
    AppWindowSettings s;
    s.address = "index.html";
    auto window = AppWindow::open(std::move(s));
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().to_string(), "the main page's address has no origin");
}

// The application itself, started as a person starts it, on the private
// display (or with its window turned off).
class AppWindowRunTest : public AppWindowTest {
protected:
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        AppWindowTest::TearDown();
    }

    // The environment of a run: its folders under the test's and the display.
    std::vector<std::string> environment(bool window_off, bool trace) {
        std::vector<std::string> env{
            "PATH=/usr/bin:/bin",
            "HOME=" + m_root.string(),
            "XDG_STATE_HOME=" + (m_root / "state").string(),
            "XDG_CONFIG_HOME=" + (m_root / "config").string(),
            "XDG_DATA_HOME=" + (m_root / "share").string(),
            "XDG_RUNTIME_DIR=" + (m_root / "run").string(),
            "APP_DATA_DIR=" + (m_root / "data").string(),
            "DISPLAY=" + m_xvfb->display(),
            "BRINDLECOURT_DB_RELAXED_DURABILITY=1",
        };
        if (window_off) env.push_back("BRINDLECOURT_NO_WINDOW=1");
        if (trace) env.push_back("BRINDLECOURT_LOG_LEVEL=trace");
        return env;
    }

    // Runs the executable with `env`, its output into `out` (and nothing in).
    static pid_t spawn_application(std::vector<std::string> env, const fs::path& out) {
        bc::testing::SpawnSpec spec;
        spec.argv = {BC_APP_EXECUTABLE};
        spec.environment = std::move(env);
        spec.stdout_path = spec.stderr_path = out;
        return bc::testing::spawn_process(spec);
    }

    void start_application(bool window_off, bool trace = false) {
        fs::create_directories(m_root / "run");
        ::chmod((m_root / "run").c_str(), 0700);
        m_pid = spawn_application(environment(window_off, trace), m_root / "out.txt");
        ASSERT_GT(m_pid, 0);
        std::smatch match;
        const std::regex address(R"(open the main window at http://127\.0\.0\.1:(\d+)/w/([^/]+)/index\.html)");
        ASSERT_TRUE(wait_until(
            [&] {
                m_output = output();
                return std::regex_search(m_output, match, address);
            },
            60s))
            << m_output;
        m_port = std::stoi(match[1].str());
        m_token = match[2].str();
    }

    // The log files under the test's folder that hold `text`.
    std::vector<std::string> logs_holding(const std::string& text) {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(m_root, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file() || it->path().extension() != ".log") continue;
            std::ifstream in(it->path());
            std::stringstream content;
            content << in.rdbuf();
            if (content.str().find(text) != std::string::npos) found.push_back(it->path().string());
        }
        return found;
    }

    std::string output() {
        std::ifstream in(m_root / "out.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Whether the application has ended; its exit code then.
    std::optional<int> ended(std::chrono::milliseconds bound) {
        std::optional<int> code;
        wait_until(
            [&] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                m_pid = -1;
                return true;
            },
            bound);
        return code;
    }

    // The bridge's answer to one command of the main page, as curl would ask it.
    std::string invoke(const std::string& command, const std::string& body) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = "POST /w/" + m_token + "/invoke/" + command +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto body_at = answer.find("\r\n\r\n");
        return body_at == std::string::npos ? answer : answer.substr(body_at + 4);
    }

    std::vector<testing::XWindow> main_windows() {
        testing::XDisplay x(m_xvfb->display());
        return x.windows_of_class(std::string(window_class));
    }

    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_output;
};

TEST_F(AppWindowRunTest, TheApplicationOpensItsWindowAndClosingItRunsTheConfirmedExit) {
    // At trace level the pipes' messages are logged, but never the window's,
    // whose navigation carries the token.
    start_application(false, true);
    ASSERT_TRUE(
        wait_until([this] { return output().find("the application window is open") != std::string::npos; }, 30s))
        << output();
    ASSERT_FALSE(main_windows().empty());
    // The page is loaded once it asked for the exit's events: give it time.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(command_lines_holding(m_token), std::vector<std::string>{});

    testing::XDisplay x(m_xvfb->display());
    for (const auto& w : main_windows()) x.send_delete_window(w.id);
    ASSERT_TRUE(wait_until(
        [this] {
            return output().find("[app_exit] asking frontend to confirm exit: app-window-close") != std::string::npos;
        },
        10s))
        << output();
    // Asked, not done: the window and the application stay for the answer.
    EXPECT_FALSE(ended(1s));
    EXPECT_FALSE(main_windows().empty());

    EXPECT_EQ(invoke("confirm_app_exit", R"({"confirmed":true})"), R"({"ok":null})");
    EXPECT_EQ(ended(20s), std::optional<int>(0)) << output();
    EXPECT_EQ(command_lines_left_holding((m_root / "data" / "Window").string()), std::vector<std::string>{});
    EXPECT_TRUE(main_windows().empty());
    EXPECT_EQ(logs_holding(m_token), std::vector<std::string>{});
    const auto first = m_output.find(m_token);
    EXPECT_EQ(output().find(m_token, first + 1), std::string::npos) << "the token is printed once, in the address";
}

TEST_F(AppWindowRunTest, ASecondLaunchBringsTheRunningWindowToTheFront) {
    start_application(false);
    ASSERT_TRUE(
        wait_until([this] { return output().find("the application window is open") != std::string::npos; }, 30s))
        << output();
    std::vector<testing::XWindow> ours;
    ASSERT_TRUE(wait_until([&] { return !(ours = main_windows()).empty(); }, 10s));
    const auto is_ours = [&](xcb_window_t w) {
        return std::any_of(ours.begin(), ours.end(), [w](const testing::XWindow& o) { return o.id == w; });
    };
    // Another application's window over it, with the keyboard.
    testing::XDisplay x(m_xvfb->display());
    const xcb_window_t other = x.make_window(1280, 800);
    x.focus(other);
    ASSERT_EQ(x.focused_top_level(), other);
    ASSERT_EQ(x.mapped_top_levels().back(), other);

    const pid_t second = spawn_application(environment(false, false), m_root / "second.txt");
    ASSERT_GT(second, 0);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 30s)) << output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_TRUE(wait_until([&] { return is_ours(x.focused_top_level()); }, 10s))
        << "focus on " << x.focused_top_level() << "; ours " << ours.front().id << "; other " << other;
    EXPECT_TRUE(is_ours(x.mapped_top_levels().back())) << "the top window is " << x.mapped_top_levels().back();
    // One window still, and the running instance's own.
    EXPECT_EQ(main_windows().size(), ours.size());
    EXPECT_FALSE(ended(0ms));
    EXPECT_EQ(invoke("request_app_exit", R"({"confirm":false})"), R"({"ok":null})");
    EXPECT_EQ(ended(20s), std::optional<int>(0)) << output();
}

TEST_F(AppWindowRunTest, TurnedOffTheApplicationOnlyPrintsItsAddress) {
    start_application(true);
    ASSERT_TRUE(wait_until(
        [this] { return output().find("no application window: BRINDLECOURT_NO_WINDOW=1") != std::string::npos; }, 30s))
        << output();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(main_windows().empty());
    EXPECT_EQ(command_lines_left_holding((m_root / "data" / "Window").string()), std::vector<std::string>{});
    EXPECT_EQ(invoke("request_app_exit", R"({"confirm":false})"), R"({"ok":null})");
    EXPECT_EQ(ended(20s), std::optional<int>(0)) << output();
}

}  // namespace
}  // namespace bc::plugins::window::app_window
