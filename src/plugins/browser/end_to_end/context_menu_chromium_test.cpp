// A page's own context menu on Debian's Chromium, both binaries: a running
// application with the engine on its main thread, the menu asked for and
// chosen from over the real bridge, a fixture page from the local page
// server with a link, an image, a selection, a field, a part that keeps its
// menu and a frame of another origin. HOME, APP_DATA_DIR and XDG_* point into
// a folder of the test's own; the clipboard is the process's memory one.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/events.hpp"
#include "platform/cef/chromium/process.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/browser/page_menu.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/browser/tabs/testing_tab_bridge.hpp"
#include "plugins/clipboard/clipboard.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace chromium = platform::cef::chromium;
using paths::testing::TempFolder;
using platform::shell::bridge::testing::BridgeSocket;
using platform::shell::testing::RunningApp;

constexpr auto k_menu_wait = std::chrono::seconds(20);

// The page's parts, each at a place of its own in a 800 x 600 view.
constexpr std::string_view k_top_page = R"HTML(<!doctype html><meta charset="utf-8"><title>menu</title>
<style>body{margin:0;font:16px sans-serif} .at{position:fixed;margin:0}</style>
<a class="at" id="link" href="/next?x=1" style="left:0;top:0;width:200px;height:40px;display:block">a link</a>
<img class="at" id="img" src="/favicon/png?size=32" style="left:0;top:60px;width:100px;height:100px">
<p class="at" id="words" style="left:0;top:180px;width:360px">  picked words here  </p>
<input class="at" id="field" value="typed" style="left:0;top:230px;width:200px;height:30px">
<div class="at" id="keep" style="left:0;top:280px;width:200px;height:40px">keeps its menu</div>
<p class="at" id="long" style="left:0;top:340px;width:360px;height:40px;overflow:hidden"></p>
<iframe class="at" id="other" src="OTHER" style="left:400px;top:0;width:300px;height:200px;border:0"></iframe>
<script>
window.bcHit = (name, value) => navigator.sendBeacon('/hit?name=' + encodeURIComponent(name), String(value));
document.getElementById('keep').addEventListener('contextmenu', (e) => e.preventDefault());
document.getElementById('long').textContent = 'y'.repeat(100000);
window.told = [];
addEventListener('message', (e) => told.push(String(e.data)));
window.select = (id) => { getSelection().selectAllChildren(document.getElementById(id)); return getSelection().toString().length; };
</script>)HTML";
constexpr std::string_view k_inner_page = R"HTML(<!doctype html><meta charset="utf-8"><title>inner</title>
<body style="margin:0"><p id="secret" style="margin:0;height:40px">inner secret</p>
<a id="inner" href="/inner-link" style="display:block;height:40px">inner link</a>
<script>getSelection().selectAllChildren(document.getElementById('secret'));</script></body>)HTML";

struct Binary {
    const char* name;
    const char* path;
    friend void PrintTo(const Binary& b, std::ostream* out) { *out << b.name; }
};
const Binary k_binaries[] = {{"HeadlessShell", "/usr/lib/chromium/chromium-headless-shell"},
                             {"Chromium", "/usr/lib/chromium/chromium"}};

class ContextMenuOnChromiumTest : public ::testing::TestWithParam<Binary> {
protected:
    void SetUp() override {
        if (!chromium::testing::chromium_available() || ::access(GetParam().path, X_OK) != 0) {
            GTEST_SKIP() << GetParam().path << " is not installed";
        }
        m_variables = testing::private_folders(m_folder.path());
        std::filesystem::create_directories(m_folder.path() / "pages");
        for (auto server : {&m_pages, &m_other}) {
            auto started = cef::contract::PageServer::start();
            ASSERT_TRUE(started) << started.error().to_string();
            *server = std::move(*started);
            (*server)->serve_messenger_fixture(m_folder.path() / "pages");
        }
        // The frame's origin is another site too ("localhost"), so the full
        // Chromium puts it in a process of its own.
        const std::string inner = fmt::format("http://localhost:{}/messenger/fixture/inner.html", m_other->port());
        std::string top(k_top_page);
        top.replace(top.find("OTHER"), 5, inner);
        std::ofstream(m_folder.path() / "pages" / "menu.html") << top;
        std::ofstream(m_folder.path() / "pages" / "inner.html") << k_inner_page;

        // A fresh tab registry (its live-tab limit unread), the last one emptied.
        services::install(services::make_services());
        popups::lifecycle::testing::reset();
        active_context::testing::reset();
        platform::shell::testing::clear_global_app_handle();
        auto options = testing::tab_app_options();
        options.clock = runtime::real_clock();
        options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
        auto built = options.built;
        options.built = [built](const platform::shell::AppHandle& app) {
            built(app);
            app.manage(clipboard::ClipboardState([]() -> Result<std::unique_ptr<platform::os::pasteboard::Pasteboard>> {
                return platform::os::pasteboard::open_memory_pasteboard();
            }));
        };
        m_app.emplace(std::move(options));
        m_events.listen(m_app->app(), {"tab-in-memory-event", "text-selection-action-event", "open-new-tab-event",
                                       "download-status"});
        chromium::ChromiumEngineSettings settings;
        settings.binary = GetParam().path;
        settings.root_cache_path = initialization::cef_root_cache_path();
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
                                    "--disable-background-networking"};
        m_engine = chromium::ChromiumEngine::on_shell(m_app->app(), std::move(settings));
        ASSERT_TRUE(cef::install_engine(m_engine));
        m_bridge.start(*m_app);

        Json args = {{"id", "menu"},
                     {"url", m_pages->url("/messenger/fixture/menu.html")},
                     {"profileId", "p1"},
                     {"contextId", "ctx-1"},
                     {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                     {"scrollPos", {{"x", 0}, {"y", 0}}}};
        ASSERT_EQ(m_app->invoke("create_browser_tab", args).value, Json(true));
        ASSERT_TRUE(testing::wait_until(
            [&] { return m_events.contains(R"(tab-in-memory-event {"status":"ok","data":{"id":"menu"}})"); },
            k_menu_wait));
        ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "menu"}}).value, Json(nullptr));
        m_ws.emplace(m_bridge.port(), m_bridge.token());
        ASSERT_EQ(call("start_browser_tab_stream", {{"id", "menu"}}), Json("streaming"));
        // The page and its frame have loaded.
        ASSERT_TRUE(
            testing::wait_until([&] { return page("document.readyState === 'complete'") == Json(true); }, k_menu_wait));
        active_context::sync_active_context(
            {std::nullopt, std::string("ctx-1"), active_context::ActiveContextTransitionReason::SetActive});
    }

    void TearDown() override {
        if (!m_engine) return;
        m_ws.reset();
        m_bridge.stop();
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, k_menu_wait);
        // A menu left open holds nothing of its closed tab.
        EXPECT_TRUE(testing::wait_until([&] { return m_engine->counts().objects == 0; }, k_menu_wait))
            << m_engine->counts().objects << " engine objects outlived the engine";
        active_context::testing::reset();
    }

    // A call over the bridge: its value, or {"error": ...}.
    Json call(std::string_view cmd, const Json& args) {
        const Json reply = testing::TabBridge::call(*m_ws, m_next_id++, cmd, args);
        if (reply.contains("ok")) return reply["ok"];
        return Json{{"error", reply.value("err", Json())}};
    }
    // An expression's value in the tab's page, through the page server.
    Json page(const std::string& expression) {
        const auto value =
            testing::read_page(*m_pages, "menu", "value", "JSON.stringify(" + expression + ")", k_menu_wait);
        if (!value) return Json("no answer");
        auto parsed = json::parse(*value);
        return parsed ? *parsed : Json("unreadable");
    }
    Json open_menu(int x, int y) { return call("open_browser_tab_menu", {{"id", "menu"}, {"x", x}, {"y", y}}); }
    Json choose(std::optional<int> command) {
        return call("choose_browser_tab_menu", {{"id", "menu"}, {"commandId", command ? Json(*command) : Json()}});
    }
    // A member of an answer, or a text naming what is missing: an answer of
    // another shape (an error) fails the test's checks instead of ending
    // the test program.
    static Json field(const Json& answer, const std::string& key) {
        if (!answer.is_object() || !answer.contains(key)) return Json("no " + key + " in " + answer.dump());
        return answer[key];
    }
    // Whether a menu came, its answer said when not.
    static ::testing::AssertionResult menu_shown(const Json& answer) {
        if (field(answer, "entries").is_array()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no menu: " << answer.dump();
    }
    // The entries as "id" (disabled "id(off)"), "|" for a separator.
    static std::string entries(const Json& menu) {
        const Json list = field(menu, "entries");
        if (!list.is_array()) return menu.dump();
        std::string out;
        for (const auto& e : list) {
            if (!out.empty()) out += ' ';
            if (field(e, "separator") == true)
                out += '|';
            else
                out += field(e, "id").dump() + (field(e, "enabled") == true ? "" : "(off)");
        }
        return out;
    }
    std::optional<std::string> clipboard_text() {
        auto read = clipboard::read_payload(m_app->app().state<clipboard::ClipboardState>());
        return read ? read->text : std::nullopt;
    }

    TempFolder m_folder;
    std::vector<std::unique_ptr<paths::testing::ScopedVariable>> m_variables;
    std::unique_ptr<cef::contract::PageServer> m_pages;
    std::unique_ptr<cef::contract::PageServer> m_other;
    std::optional<RunningApp> m_app;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
    testing::TabEventRecorder m_events;
    testing::TabBridge m_bridge;
    std::optional<BridgeSocket> m_ws;
    std::uint64_t m_next_id = 1;
};

// What a right-click finds in each part of the page, and the menu the tab's
// handler leaves of the engine's: the application's entries only, tidied,
// with "Ask AI" after a selection.
TEST_P(ContextMenuOnChromiumTest, ARightClickShowsTheEntriesForWhatLiesUnderThePointer) {
    const std::string link = m_pages->url("/next", {{"x", "1"}});
    const std::string image = m_pages->url("/favicon/png", {{"size", "32"}});
    const std::string inner = fmt::format("http://localhost:{}/messenger/fixture/inner.html", m_other->port());
    const struct {
        const char* name;
        int x, y;
        const char* select;  // an element whose text is selected first
        std::string entries;
        Json link, media, editable;
    } cases[] = {
        {"a link", 100, 20, nullptr, "50101 | 50104", link, nullptr, false},
        {"an image", 50, 110, nullptr, "50120 50121", nullptr, "image", false},
        {"a field", 100, 245, nullptr, "50152(off) 50153(off) 50154 | 50157", nullptr, nullptr, true},
        {"the page", 600, 500, nullptr, "33000(off) 33001(off) 33002", nullptr, nullptr, false},
        {"selected words", 60, 195, "words", "50153 | 26500", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.select)
            EXPECT_GT(page(fmt::format("select('{}')", c.select)).get<int>(), 0);
        else
            EXPECT_EQ(page("(getSelection().removeAllRanges(), document.activeElement.blur(), 0)"), Json(0));
        const Json menu = open_menu(c.x, c.y);
        ASSERT_TRUE(menu.is_object()) << menu.dump();
        EXPECT_EQ(entries(menu), c.entries) << menu.dump();
        EXPECT_EQ(field(menu, "link"), c.link);
        EXPECT_EQ(field(menu, "media"), c.media);
        if (c.media == "image") {
            EXPECT_EQ(field(menu, "source"), image);
        }
        EXPECT_EQ(field(menu, "editable"), c.editable);
        EXPECT_EQ(field(menu, "frame"), nullptr);
        EXPECT_EQ(choose(std::nullopt),
                  (Json{{"chosen", false}, {"handled", false}, {"copied", false}, {"pasted", false}}));
    }

    // The page keeps its own menu: none is shown.
    EXPECT_EQ(open_menu(100, 300), Json(nullptr));

    // The frame of another origin: its own menu, nothing of it reaches the
    // top page, which cannot reach the report's binding either.
    const Json framed = open_menu(450, 60);
    ASSERT_TRUE(framed.is_object()) << framed.dump();
    if (std::string_view(GetParam().name) == "HeadlessShell") {
        // One process: the frame's script reports its link and selection.
        EXPECT_EQ(entries(framed), "50101 | 50104 | 50153 | 26500");
        EXPECT_EQ(field(framed, "link"), fmt::format("http://localhost:{}/inner-link", m_other->port()));
    } else {
        // A process of its own, which the page's session does not reach: the
        // frame's menu without anything read from it.
        EXPECT_EQ(entries(framed), "33000(off) 33001(off) 33002");
        EXPECT_EQ(field(framed, "link"), nullptr);
    }
    EXPECT_EQ(field(framed, "frame").is_null() ? Json(inner) : field(framed, "frame"), inner);
    (void)choose(std::nullopt);
    EXPECT_EQ(page("[typeof window.__bcMenu, told.length]"), Json::array({"undefined", 0}));
}

// Each entry acts: Ask AI sends the trimmed selection, bounded; the link
// opens a card and is copied; the field takes the clipboard's text.
TEST_P(ContextMenuOnChromiumTest, EachEntryActsAndAskAiSendsTheTrimmedSelection) {
    EXPECT_GT(page("select('words')").get<int>(), 0);
    ASSERT_TRUE(menu_shown(open_menu(60, 195)));
    EXPECT_EQ(choose(26500), (Json{{"chosen", true}, {"handled", true}, {"copied", false}, {"pasted", false}}));
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return m_events.contains(
                R"(text-selection-action-event {"tabId":"menu","action":"askAi","text":"picked words here"})");
        },
        k_menu_wait))
        << fmt::format("{}", fmt::join(m_events.seen(), "\n"));

    // A selection of 100,000 characters: its first 4,096.
    EXPECT_EQ(page("select('long')"), Json(100000));
    ASSERT_TRUE(menu_shown(open_menu(60, 350)));
    (void)m_events.take();
    EXPECT_EQ(field(choose(26500), "handled"), true);
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return m_events.contains(
                fmt::format(R"(text-selection-action-event {{"tabId":"menu","action":"askAi","text":"{}"}})",
                            std::string(4096, 'y')));
        },
        k_menu_wait));

    EXPECT_EQ(page("(getSelection().removeAllRanges(), 0)"), Json(0));
    const std::string link = m_pages->url("/next", {{"x", "1"}});
    ASSERT_TRUE(menu_shown(open_menu(100, 20)));
    EXPECT_EQ(choose(50104), (Json{{"chosen", true}, {"handled", false}, {"copied", true}, {"pasted", false}}));
    EXPECT_EQ(clipboard_text(), std::optional<std::string>(link));
    ASSERT_TRUE(menu_shown(open_menu(100, 20)));
    EXPECT_EQ(field(choose(50101), "chosen"), true);
    const auto opened = [&] {
        for (const auto& e : m_events.seen()) {
            if (e.starts_with("open-new-tab-event") && e.find(Json(link).dump()) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(testing::wait_until(opened, k_menu_wait)) << fmt::format("{}", fmt::join(m_events.seen(), "\n"));

    ASSERT_TRUE(clipboard::write_payload(m_app->app().state<clipboard::ClipboardState>(), {"pasted", std::nullopt}));
    ASSERT_TRUE(menu_shown(open_menu(190, 245)));
    EXPECT_EQ(choose(50154), (Json{{"chosen", true}, {"handled", false}, {"copied", false}, {"pasted", true}}));
    EXPECT_TRUE(testing::wait_until(
        [&] { return page("document.getElementById('field').value").dump().find("pasted") != std::string::npos; },
        k_menu_wait));
    // The image is saved as a download of the tab.
    ASSERT_TRUE(menu_shown(open_menu(50, 110)));
    EXPECT_EQ(field(choose(50120), "chosen"), true);
    const auto saved = [&] {
        for (const auto& e : m_events.seen()) {
            if (e.starts_with("download-status") && e.find("favicon") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(testing::wait_until(saved, k_menu_wait)) << fmt::format("{}", fmt::join(m_events.seen(), "\n"));
    // Inspect is never offered, so never run.
    ASSERT_TRUE(menu_shown(open_menu(600, 500)));
    EXPECT_EQ(field(choose(50162), "chosen"), false);
}

// A flood of right-clicks is refused past its bound, with one warning line.
TEST_P(ContextMenuOnChromiumTest, AFloodOfMenusIsBoundedWithOneWarning) {
    int shown = 0, refused = 0;
    std::vector<std::string> others;
    for (int i = 0; i < 20; ++i) {
        const Json menu = open_menu(600, 500);
        if (field(menu, "entries").is_array())
            ++shown;
        else if (field(field(menu, "error"), "code") == 429)
            ++refused;
        else
            others.push_back(menu.dump());
    }
    EXPECT_EQ(shown, page_menu::max_menus_per_second) << fmt::format("{}", fmt::join(others, "\n"));
    EXPECT_GT(refused, 0);
    const auto lines = m_app->take_log("brindlecourt_lib::plugins::browser::page_menu");
    EXPECT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    // The page still answers.
    EXPECT_EQ(page("1 + 1"), Json(2));

    // The report's binding is out of the page's reach, in a frame it makes
    // itself too: it cannot send a menu nobody asked for.
    EXPECT_EQ(page(R"((() => {
        const f = document.createElement('iframe');
        document.body.appendChild(f);
        return [typeof window.__bcMenu, typeof f.contentWindow.__bcMenu];
    })())"),
              Json::array({"undefined", "undefined"}));
    // A menu still opens, once the second of the flood is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(menu_shown(open_menu(600, 500)));
}

INSTANTIATE_TEST_SUITE_P(Binaries, ContextMenuOnChromiumTest, ::testing::ValuesIn(k_binaries),
                         [](const ::testing::TestParamInfo<Binary>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bc::plugins::browser
