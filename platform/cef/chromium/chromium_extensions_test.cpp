// The extension manager on the full Chromium, with fixture extensions the
// tests write into a profile's extensions folder.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/chromium_extensions.hpp"
#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/chromium/testing_extensions.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::chromium {
// Named, not anonymous: the folder's test files share unity batches.
namespace extensions_test {

using contract::PageServer;
using testing::eventually;
using testing::run_on_ui;

// The limit most waits below pass to eventually. The checks that a badge keeps changing pass 2
// seconds instead, because there the pace of the updates is part of what is tested.
constexpr auto k_wait = std::chrono::milliseconds(30000);

// Looks only at whether the binary may be executed. SetUp skips the test when it may not, so a
// machine without the full Chromium reports skips and not failures. The name is copied into a
// string because access needs a terminated one.
bool full_chromium_available() { return ::access(std::string(k_chromium_window_binary).c_str(), X_OK) == 0; }

// Makes the missing parent folders first, so a fixture may name files in folders that do not exist
// yet. An existing file is replaced. Binary mode keeps the icon's bytes as they are, and the
// stream is flushed and closed on return, before an engine can read the file.
void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A 1x1 PNG.
constexpr unsigned char k_png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                   0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                                   0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// One extension as text, written out by install. The fixtures below fill it by position, so the
// order of the fields matters; a new field belongs at the end with a default, as popup_page has,
// or each brace list must change.
struct Fixture {
    std::string folder;
    std::string manifest;
    std::string worker;
    bool popup = false;
    // Its popup.html; empty: a 240 x 120 body.
    std::string popup_page = {};
};

// An action with a pop-up, a badge counter kept by the worker, a context
// menu item that marks the badge, and a content script that marks the page.
Fixture with_popup() {
    // The manifest names a default_popup, so a click opens the page and chrome.action.onClicked
    // does not fire. The `marked` flag stops the counter once the menu item ran: without it the
    // next tick, at most about 250 ms later, would write a number over "M:mark" and the menu test
    // could miss it.
    return {"popup-0000000a",
            R"({"manifest_version":3,"name":"With Popup","version":"1.2.3","description":"Opens a pop-up",
                "icons":{"32":"icon.png"},
                "action":{"default_popup":"popup.html","default_title":"Pop","default_icon":{"16":"icon.png"}},
                "background":{"service_worker":"sw.js"},"permissions":["contextMenus"],
                "content_scripts":[{"matches":["<all_urls>"],"js":["cs.js"],"run_at":"document_start"}]})",
            R"(let n = 0, marked = false;
chrome.runtime.onInstalled.addListener(() => chrome.contextMenus.create({id: "mark", title: "Mark it", contexts: ["action"]}));
chrome.contextMenus.onClicked.addListener((info) => { marked = true; chrome.action.setBadgeText({text: "M:" + info.menuItemId}); });
setInterval(() => { if (!marked) chrome.action.setBadgeText({text: String(++n)}); }, 250);)",
            true};
}

// No pop-up: a click goes to the worker's listener.
Fixture clicker() {
    // The badge tells what the listener was given: "Ct" when it got a tab with an id, plain "C"
    // when it got none. A click that reached the worker without its tab can thus be told from one
    // that did.
    return {
        "clicker-0000000b",
        R"({"manifest_version":3,"name":"Clicker","version":"0.1","action":{"default_title":"Click"},
                "background":{"service_worker":"sw.js"}})",
        R"(chrome.action.onClicked.addListener((tab) => chrome.action.setBadgeText({text: "C" + (tab && tab.id ? "t" : "")}));)",
        false};
}

// Floods its badge, far over any rate we read at: 2,000 changes a second.
// (At 40,000 a second Chromium's own browser process stops answering any
// DevTools command, with or without us: no engine can read that one.)
Fixture flooder() {
    // Ten changes every 5 ms make the 2,000 a second. The text counts from 0 to 999 and comes
    // round about twice a second, so two single reads may match by chance; a test has to poll for
    // a difference and not compare one pair.
    return {
        "flood-0000000c",
        R"({"manifest_version":3,"name":"Flood","version":"1","action":{},"background":{"service_worker":"sw.js"}})",
        R"(let n = 0; setInterval(() => { for (let i = 0; i < 10; ++i) chrome.action.setBadgeText({text: String(++n % 1000)}); }, 5);)",
        false};
}

// Far past what Chromium's own browser process can take: about 20,000
// changes a second.
Fixture deluge() {
    // 80 changes every 4 ms make the 20,000 a second. The text comes round about 20 times a second
    // here, so a reader sees samples of the count and never a steady sequence.
    return {
        "deluge-0000000f",
        R"({"manifest_version":3,"name":"Deluge","version":"1","action":{},"background":{"service_worker":"sw.js"}})",
        R"(let n = 0; setInterval(() => { for (let i = 0; i < 80; ++i) chrome.action.setBadgeText({text: String(++n % 1000)}); }, 4);)",
        false};
}

// Gives every tab a badge of its own once its page has loaded (Chromium
// clears a tab's own badge when the tab navigates).
Fixture greeter() {
    // The number after "N" is the tab id the extension system uses, which the tests do not know,
    // so they compare just the prefix. The global "0" is what a tab shows until its own badge is
    // set, which makes the two cases easy to tell apart.
    return {
        "greet-00000010",
        R"({"manifest_version":3,"name":"Greeter","version":"1","action":{},"background":{"service_worker":"sw.js"}})",
        R"(chrome.tabs.onUpdated.addListener((id, info) => { if (info.status === "complete") chrome.action.setBadgeText({tabId: id, text: "N" + id}); });
chrome.action.setBadgeText({text: "0"});)",
        false};
}

// A click gives the tab a new badge, and then the worker is busy for 4.5
// seconds: whatever asks it in that time waits past its limit, once or twice.
Fixture staller() {
    // The busy loop starts from the promise of setBadgeText, through a timer: the badge is in
    // place before the worker stops answering. Started straight from the listener, the loop could
    // hold back the very change the test waits for. The count gives "S1", "S2", "S3", so each
    // click has a text of its own.
    return {
        "stall-00000011",
        R"({"manifest_version":3,"name":"Staller","version":"1","action":{},"background":{"service_worker":"sw.js"}})",
        R"(let n = 0;
chrome.action.onClicked.addListener((tab) => { const k = ++n; chrome.action.setBadgeText({tabId: tab.id, text: "S" + k})
  .then(() => setTimeout(() => { const end = Date.now() + 4500; while (Date.now() < end) {} }, 0)); });
chrome.action.setBadgeText({text: "0"});)",
        false};
}

// Sets one badge for every tab as it starts, and nothing after.
Fixture steady() {
    // With no listener and no timer, nothing in this worker changes the badge when a tab opens. An
    // update told for a new browser therefore comes from the browser having been made, not from a
    // fresh change of the badge.
    return {
        "steady-00000012",
        R"({"manifest_version":3,"name":"Steady","version":"1","action":{},"background":{"service_worker":"sw.js"}})",
        R"(chrome.action.setBadgeText({text: "0"});)", false};
}

// A badge per tab on a click, a global one from its action menu. The liar
// does the same after putting false answers where a careless reader would
// look: chrome.windows, chrome.tabs, JSON and the array methods.
Fixture per_tab(bool liar) {
    // These lines go before the rest of the worker's script, so the false answers are in place
    // when its own statements run. They are consistent with each other: the faked windows and the
    // faked JSON both speak of window 1 with the single tab 7, so believing either would match no
    // real tab or the wrong one.
    const std::string lies = liar ? R"(const fake = async () => [{id: 1, tabs: [{id: 7}]}];
chrome.windows.getAll = fake; chrome.tabs.query = fake;
JSON.stringify = () => "[[1,[7]]]"; Array.prototype.map = function () { return [[1, [7]]]; };
Array.prototype.slice = function () { return []; };
)"
                                  : "";
    // The count `n` is shared by the click and the menu item: a click and then the menu give "T1"
    // and "G2". The two variants need different names, since id_of finds an extension by its name.
    // The doubled braces in the manifest are fmt's way to write single ones.
    return {liar ? "liar-0000000e" : "tabs-0000000d",
            fmt::format(R"({{"manifest_version":3,"name":"{}","version":"1","action":{{}},
                "background":{{"service_worker":"sw.js"}},"permissions":["contextMenus"]}})",
                        liar ? "Liar" : "Tabs"),
            lies + R"(let n = 0;
chrome.runtime.onInstalled.addListener(() => chrome.contextMenus.create({id: "all", title: "All", contexts: ["action"]}));
chrome.action.onClicked.addListener((tab) => chrome.action.setBadgeText({tabId: tab.id, text: "T" + (++n)}));
chrome.contextMenus.onClicked.addListener(() => chrome.action.setBadgeText({text: "G" + (++n)}));
chrome.action.setBadgeText({text: "0"});)",
            false};
}

// Writes the same set of files for every fixture; a script or page the manifest does not name has
// no effect. To be loaded during the profile's set-up the folder must be written before context()
// is called. A later one needs load_installed.
void install(const std::filesystem::path& profile, const Fixture& f) {
    const auto dir = profile_extensions::folder(profile) / f.folder;
    write(dir / "manifest.json", f.manifest);
    write(dir / "sw.js", f.worker);
    write(dir / "cs.js", "document.documentElement.dataset.bcFixture = 'ran';");
    // An empty popup_page means the default page. Its body has a fixed size and no margin, so its
    // content measures exactly 240 x 120.
    write(dir / "popup.html", f.popup_page.empty()
                                  ? "<!doctype html><body style='margin:0;width:240px;height:120px'>Pop-up</body>"
                                  : f.popup_page);
    // The length is given explicitly because the image holds zero bytes. Made from a plain
    // character pointer, the view would end at the first of them and the file would be cut short.
    write(dir / "icon.png", std::string_view(reinterpret_cast<const char*>(k_png), sizeof k_png));
}

// Collects what the engine tells, for the test thread to look at later. The callbacks run on the
// engine's side while the tests poll from their own thread, so each access takes the mutex, and
// results are handed out as copies, never as references into the lists.
class Recorder final : public ExtensionObserver {
public:
    void on_extension_installed(const RefPtr<Extension>& e, bool) override { add("installed " + e->name()); }
    void on_extension_uninstalled(const RefPtr<Extension>& e) override { add("uninstalled " + e->name()); }
    void on_extension_enabled(const RefPtr<Extension>& e) override { add("enabled " + e->name()); }
    void on_extension_disabled(const RefPtr<Extension>& e) override { add("disabled " + e->name()); }
    void on_extension_load_error(const std::optional<std::string>& path, const std::optional<std::string>& error,
                                 int code) override {
        // A missing path or error is written as "-", so a line keeps its form "load_error path
        // code error". The test of refused folders searches for the path and code in exactly this
        // order, with the blanks around them.
        add(fmt::format("load_error {} {} {}", path.value_or("-"), code, error.value_or("-")));
    }
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    bool has(const std::string& line) {
        std::lock_guard lock(m_mutex);
        // Compares the whole line, not a part of it: "enabled With Popup" is not found in
        // "disabled With Popup". To match a part, search joined() instead.
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    std::string joined() {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (const auto& l : m_lines) out += l + "\n";
        return out;
    }
    // Called by ShellPart, not by the observer callbacks above. Entries are only ever appended,
    // and that is what keeps a position taken from told_count() valid as a starting point for
    // told().
    void updated(const std::string& name, std::int32_t browser) {
        std::lock_guard lock(m_mutex);
        ++m_updates;
        m_told.emplace_back(name, browser);
    }
    // The browsers told of a change of the extension's action since `from`.
    std::set<std::int32_t> told(const std::string& name, std::size_t from = 0) {
        std::lock_guard lock(m_mutex);
        // The result is a set, so a browser told ten times appears once: it answers who was told,
        // not how often. With `from` past the last entry the loop does not run and the set is
        // empty.
        std::set<std::int32_t> out;
        for (std::size_t i = from; i < m_told.size(); ++i) {
            if (m_told[i].first == name) out.insert(m_told[i].second);
        }
        return out;
    }
    // Take this before the action under test and pass it to told(). Taken afterwards, it could
    // already lie behind the update, and the wait for that update would run into its limit.
    std::size_t told_count() {
        std::lock_guard lock(m_mutex);
        return m_told.size();
    }
    std::size_t updates() {
        std::lock_guard lock(m_mutex);
        return m_updates;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::size_t m_updates = 0;
    std::vector<std::pair<std::string, std::int32_t>> m_told;
};

// The shell's side of the manager. It writes into the same Recorder as the observer, so closed
// pop-ups and load errors stand in one list in the order they came, while action updates go to
// their own list.
struct ShellPart final : testing::TakingShellHandler {
    explicit ShellPart(RefPtr<Recorder> r) : r(std::move(r)) {}
    void on_extension_action_popup_closed(const RefPtr<Extension>& e, const RefPtr<Browser>& owner) override {
        // The owner may be null, which is written as "none". Tests look for "owner", so a pop-up
        // reported closed without its tab does not pass for the right one.
        r->add(fmt::format("popup_closed {} {}", e->name(), owner ? "owner" : "none"));
    }
    void on_extension_action_updated(const RefPtr<Extension>& e, const RefPtr<Browser>& b) override {
        // An update with no browser is stored under 0, so it is still counted by updates() but
        // does not look like a notice for one of the tabs.
        r->updated(e->name(), b ? b->identifier() : 0);
    }

    RefPtr<Recorder> r;
};

using TabClient = testing::PopupTabClient;

// Runs each test against a real Chromium in its own process. The order is fixed: install() the
// folders, start_engine(), context() to open the profile, then open_tab(). records(), workers()
// and the DevTools helpers reach the engine through m_context, so they need context() first. The
// manager, windows and browsers are used inside run_on_ui, which returns once its function has
// run; results are then read on the test thread.
class ChromiumExtensionsTest : public testing::ChromiumFixture {
protected:
    void SetUp() override {
        // The skip leaves this function before anything else is made. GoogleTest still calls
        // TearDown after it, which is why TearDown tests m_engine and m_server before it uses
        // them.
        if (!full_chromium_available()) GTEST_SKIP() << "the full chromium is not installed";
        ChromiumFixture::SetUp();
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        // Replaced before an engine exists, and at debug level, so that a failing test can print
        // what the engine logged from its very start.
        log::testing::replace_logger(m_logs, log::Level::Debug);
        auto server = PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_server = std::move(*server);
        m_root = m_dir / "cache";
        m_profile = m_root / "p";
        std::filesystem::create_directories(m_profile);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& r : m_logs->records()) {
                if (r.target.starts_with("cef.chromium")) std::fprintf(stderr, "log: %s\n", r.message.c_str());
            }
        }
        // A test that fails early leaves its engine running, and it is stopped here, while the
        // logger and the page server are still in place. After a test's own stop_engine() the
        // pointer is null unless the engine was started again.
        if (m_engine) stop_engine();
        log::testing::replace_logger(nullptr, log::Level::Off);
        if (m_server) m_server->stop();
        ChromiumFixture::TearDown();
    }
    // Can be called again after stop_engine(), over the same folders. Each call makes a new
    // Recorder, so what is found in m_recorder after a restart was told by the running engine and
    // not by the one before it.
    void start_engine() {
        auto settings = engine_settings(m_root, std::string(k_chromium_window_binary));
        // Without this setting there is no extension manager, and the check on m_manager below
        // would fail.
        settings.extensions = true;
        // Until the binary choice passes it for the full Chromium.
        settings.switches.push_back({"enable-unsafe-extension-debugging", std::nullopt});
        m_engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
        ASSERT_TRUE(install_engine(m_engine));
        m_recorder = make_ref<Recorder>();
        // The observer and the shell handler are set before context() opens the profile.
        // Extensions load during that set-up, so one registered later would miss the load errors
        // and the first updates.
        run_on_ui(*m_engine, [&] {
            m_manager = cef_extension_manager_get_global();
            // A fatal assertion inside a lambda leaves the lambda alone; the test goes on after
            // run_on_ui. The same holds for the other assertions made on the UI thread in these
            // tests.
            ASSERT_TRUE(m_manager);
            m_registration = m_manager->add_observer(m_recorder);
            m_manager->set_shell_handler(make_ref<ShellPart>(m_recorder));
        });
    }
    // Closes from the inside out: the pop-ups of the last opened tab, the windows, then the
    // references, then the engine. Closing is not finished when close() returns, so the steps are
    // parted by a wait and cannot be merged into one turn of the UI thread.
    void stop_engine() {
        run_on_ui(*m_engine, [&] {
            if (m_manager && m_tab) (void)m_manager->close_all_action_popups(m_tab);
            for (auto& w : m_windows) w->close();
        });
        // Shutdown comes only after the last browser has gone. Pop-ups count as browsers too, so
        // one that did not close shows up here as a failure, even in a test that never looked at
        // it.
        EXPECT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_wait));
        // These objects belong to the engine's UI thread, so their last references are dropped
        // there, and before shutdown, while that thread still runs. The registration goes before
        // the manager it came from.
        run_on_ui(*m_engine, [&] {
            m_windows.clear();
            m_tab.reset();
            m_context.reset();
            m_registration.reset();
            m_manager.reset();
        });
        m_engine->shutdown();
        uninstall_engine();
        m_engine.reset();
    }
    // Opens the profile and blocks until it is ready. The tests read the list of extensions right
    // after this call without polling. m_context is replaced each time; a second profile next to
    // it has to be made by hand, as the crash test does.
    RefPtr<RequestContext> context() {
        auto ready = make_ref<testing::ContextReady>();
        RequestContextSettings s;
        s.cache_path = m_profile.string();
        run_on_ui(*m_engine, [&] { m_context = cef_request_context_create_context(s, ready); });
        EXPECT_TRUE(ready->wait(k_wait));
        return m_context;
    }
    // Opens a window with one browser and returns the browser, or null if none came within the
    // limit. Default arguments are evaluated at each call, so every tab opened without a client
    // gets a new TabClient. The returned tab may still be at about:blank; follow with
    // page_loaded() where the document matters.
    RefPtr<Browser> open_tab(const std::string& path = "/page", const contract::Query& query = {},
                             const BrowserSettings& settings = {}, RefPtr<Client> client = make_ref<TabClient>()) {
        run_on_ui(*m_engine, [&] {
            auto w =
                testing::open_browser_window(client, m_server->url(path, query), m_context, {0, 0, 800, 600}, settings);
            ASSERT_TRUE(w);
            m_windows.push_back(w);
        });
        RefPtr<Browser> browser;
        EXPECT_TRUE(eventually(
            [&] {
                run_on_ui(*m_engine, [&] {
                    // The window is there at once but its browser view gets its browser later, so
                    // both the list of views and the browser in it are asked again until one is
                    // found.
                    auto views = m_windows.back()->child_views();
                    if (!views.empty()) browser = views[0]->browser();
                });
                return bool(browser);
            },
            k_wait));
        // m_tab always means the newest tab. badge() reads that one, so a test with several tabs
        // has to name its tab through badge_of().
        m_tab = browser;
        return browser;
    }
    // A tab starts at about:blank and then commits its page, and Chromium
    // clears a tab's own action values at every commit: a test that sets one
    // waits for the page first.
    bool page_loaded(const RefPtr<Browser>& tab, const std::string& path = "/page") {
        // At about:blank the path is "blank", so the first document never matches "/page
        // complete". The path leaves out the query: a reload of /page with another title looks the
        // same as the old document, and for that case page_titled() is needed.
        return eventually(
            [&] {
                return testing::evaluate_in_page(*m_engine, tab, "location.pathname + ' ' + document.readyState",
                                                 std::chrono::seconds(5)) == Json(path + " complete");
            },
            k_wait);
    }
    // The page `tab` navigated to, by its title, once loaded.
    bool page_titled(const RefPtr<Browser>& tab, const std::string& title) {
        // The server puts the title given in the query into the page, so this tells two loads of
        // the same path apart. The old document has another title and cannot satisfy the wait.
        return eventually(
            [&] {
                return testing::evaluate_in_page(*m_engine, tab, "document.title + ' ' + document.readyState",
                                                 std::chrono::seconds(5)) == Json(title + " complete");
            },
            k_wait);
    }
    // The per-tab fixture over two loaded tabs, its worker up with its menu
    // and both tabs showing the global badge; an empty id when it did not
    // come up.
    struct TwoTabs {
        // An empty id means that the set-up did not finish, whatever the two browsers are; callers
        // test the id before they go on.
        RefPtr<Browser> a, b;
        std::string id;
    };
    TwoTabs per_tab_over_two_tabs() {
        install(m_profile, per_tab(false));
        start_engine();
        context();
        TwoTabs out{open_tab(), open_tab(), {}};
        if (!out.a || !out.b || !page_loaded(out.a) || !page_loaded(out.b)) return out;
        // The hooked worker is waited for first, because until then neither the menu nor the badge
        // can be followed. The two are then awaited together: both tabs at "0" gives a known
        // start, so that a later "T1" must come from a click.
        if (!eventually([&] { return records().hooked_workers == 1; }, k_wait)) return out;
        const auto id = id_of("Tabs");
        std::string menu;
        const bool up = eventually(
            [&] {
                run_on_ui(*m_engine, [&] { menu = m_manager->action_context_menu(out.a, id); });
                return !menu.empty() && badge_of(out.a, id) == std::optional<std::string>("0") &&
                       badge_of(out.b, id) == "0";
            },
            k_wait);
        if (up) out.id = id;
        return out;
    }
    // Sorted by name, so that the comparison does not depend on the order in which the manager
    // visits its extensions. The visitor runs inside run_on_ui, which has returned before `seen`
    // is read, so it needs no lock.
    std::vector<std::pair<std::string, bool>> listing() {
        struct Collect final : ExtensionVisitor {
            bool visit(const RefPtr<Extension>& e) override {
                seen.emplace_back(e->name(), e->is_enabled());
                return true;
            }
            std::vector<std::pair<std::string, bool>> seen;
        };
        auto c = make_ref<Collect>();
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->visit_all(c), 1); });
        std::sort(c->seen.begin(), c->seen.end());
        return c->seen;
    }
    // Returns an empty string when no extension of that name is in the test's own profile. The
    // path is compared as well as the name because another profile may hold an extension of the
    // same name, as "Clicker" in the crash test.
    std::string id_of(const std::string& name) {
        std::string id;
        struct Find final : ExtensionVisitor {
            bool visit(const RefPtr<Extension>& e) override {
                if (e->name() == name && e->path().starts_with(folder)) id = e->id();
                return true;
            }
            std::string folder;
            std::string name, id;
        };
        auto f = make_ref<Find>();
        f->name = name;
        // The slash ends the folder name: with the profile at cache/p, a sibling such as cache/p2
        // would otherwise pass the prefix test too.
        f->folder = m_profile.string() + "/";
        run_on_ui(*m_engine, [&] { (void)m_manager->visit_all(f); });
        return f->id;
    }
    std::optional<std::string> badge(const std::string& id, bool for_tab = true) {
        return badge_of(for_tab ? m_tab : nullptr, id);
    }
    // Tells "no answer" from "an empty badge": nullopt when the manager returns 0, and a string,
    // perhaps empty, otherwise. A null tab asks for the badge outside any tab, which works before
    // a browser exists. The two colours are read because the call needs them and then dropped.
    std::optional<std::string> badge_of(const RefPtr<Browser>& tab, const std::string& id) {
        std::optional<std::string> out;
        run_on_ui(*m_engine, [&] {
            std::string text;
            std::uint32_t fg = 0, bg = 0;
            if (m_manager->action_badge(tab, id, text, fg, bg) != 0) out = text;
        });
        return out;
    }
    // Counts the workers of the whole engine, so two profiles with one extension each give 2. An
    // attached worker need not be hooked yet; where a test depends on reports from the worker it
    // waits for records().hooked_workers.
    int workers() {
        ExtensionRecordCounts c;
        run_on_ui(*m_engine, [&] { c = extension_record_counts(engine_core()); });
        return static_cast<int>(c.workers);
    }
    // A copy of the counters from one turn of the UI thread, so its fields agree with each other.
    // Two calls may differ in between; keep one result when several fields are compared.
    ExtensionRecordCounts records() {
        ExtensionRecordCounts c;
        run_on_ui(*m_engine, [&] { c = extension_record_counts(engine_core()); });
        return c;
    }
    // The browser contexts Chromium holds besides the profile's own.
    Json browser_contexts() {
        // Shared between this function and the reply. If the wait runs out the function returns,
        // and a reply that comes later still writes into live memory.
        struct Answer {
            std::mutex mutex;
            std::optional<Json> ids;
        };
        auto answer = std::make_shared<Answer>();
        auto profile = static_cast<ChromiumContext*>(m_context.get())->profile();
        run_on_ui(*m_engine, [&] {
            profile->send("Target.getBrowserContexts", Json::object(), std::nullopt, [answer](DevToolsResult r) {
                std::lock_guard lock(answer->mutex);
                // A refused command becomes a text and not an empty list, so it cannot be taken
                // for "no contexts left" in a comparison with an empty array, and the message
                // appears in the test's output.
                answer->ids = r ? r->value("browserContextIds", Json()) : Json("failed: " + r.error().message);
            });
        });
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard lock(answer->mutex);
                return answer->ids.has_value();
            },
            k_wait));
        std::lock_guard lock(answer->mutex);
        return answer->ids.value_or(Json());
    }
    // The pop-up fixture in a running profile with a tab, its worker up; its id
    // (empty when it did not come up).
    std::string popup_tab() {
        install(m_profile, with_popup());
        start_engine();
        context();
        open_tab();
        if (!eventually([&] { return workers() == 1; }, k_wait)) return {};
        return id_of("With Popup");
    }
    std::shared_ptr<EngineCore> engine_core();
    // Closing a worker's target crashes it; Chromium starts it again at its next event.
    void crash_worker(const std::string& id) {
        // The count is taken first and must then rise by exactly one. The extension's id is looked
        // for in the target's address; the fixtures have no key, so the same fixture in two
        // profile folders has two ids, and the other profile's worker is left alone.
        const auto crashes = records().crashes;
        run_on_ui(*m_engine, [&] {
            auto profile = static_cast<ChromiumContext*>(m_context.get())->profile();
            profile->send("Target.getTargets", Json::object(), std::nullopt, [profile, id](DevToolsResult r) {
                if (!r) return;
                for (const auto& t : r->value("targetInfos", Json::array())) {
                    if (t.value("type", "") == "service_worker" && t.value("url", "").find(id) != std::string::npos) {
                        profile->send("Target.closeTarget", Json{{"targetId", t.value("targetId", "")}}, std::nullopt);
                    }
                }
            });
        });
        // This assertion ends the helper but not its caller, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test with it.
        ASSERT_TRUE(eventually([&] { return records().crashes == crashes + 1; }, k_wait));
    }
    // The screencast frames `tab` sends within `span` (each acknowledged,
    // as the tab streams do).
    int screencast_frames(const RefPtr<Browser>& tab, std::chrono::milliseconds span) {
        // Counts frames over a fixed time and so measures whether the page really draws. Each
        // frame must be acknowledged: Chromium holds back further ones while earlier ones are
        // unanswered, and the count would then say more about this helper than about the page.
        struct Frames final : DevToolsMessageObserver {
            void on_dev_tools_event(const RefPtr<Browser>& b, std::string_view method,
                                    std::string_view params) override {
                if (method != "Page.screencastFrame") return;
                auto parsed = json::parse(params);
                if (!parsed || !parsed->is_object()) return;
                // Counted before the acknowledgement is built, so the first message has id
                // 3000001. The ids stay apart from those of the start (2999999) and the stop
                // (2999998), since replies on one connection are matched by id.
                ++count;
                (void)b->host()->send_dev_tools_message(
                    json::dump(Json{{"id", 3000000 + count.load()},
                                    {"method", "Page.screencastFrameAck"},
                                    {"params", {{"sessionId", parsed->value("sessionId", 0)}}}}));
            }
            // Raised in the observer's callback and read by the test thread, hence atomic.
            std::atomic<int> count{0};
        };
        auto frames = make_ref<Frames>();
        RefPtr<Registration> registration;
        run_on_ui(*m_engine, [&] {
            // Observing begins before the screencast does. The other way round, the first frame
            // could pass unseen and unacknowledged.
            registration = tab->host()->add_dev_tools_message_observer(frames);
            (void)tab->host()->send_dev_tools_message(json::dump(
                Json{{"id", 2999999},
                     {"method", "Page.startScreencast"},
                     {"params", {{"format", "jpeg"}, {"quality", 60}, {"maxWidth", 400}, {"maxHeight", 300}}}}));
        });
        std::this_thread::sleep_for(span);
        // Read before the stop is asked for, so frames that arrive while the screencast is ending
        // do not add to the span.
        const int seen = frames->count.load();
        run_on_ui(*m_engine, [&] {
            (void)tab->host()->send_dev_tools_message(
                json::dump(Json{{"id", 2999998}, {"method", "Page.stopScreencast"}, {"params", Json::object()}}));
            registration.reset();
        });
        return seen;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::unique_ptr<PageServer> m_server;
    // The profile is a folder inside the engine's root, and a test that needs a second profile
    // makes one beside it. Both stay on disk over a restart of the engine, which the switch test
    // relies on.
    std::filesystem::path m_root, m_profile;
    std::shared_ptr<ChromiumEngine> m_engine;
    RefPtr<Recorder> m_recorder;
    RefPtr<ExtensionManager> m_manager;
    // Holds the observer in place: dropping it ends the observing, so it is kept until
    // stop_engine().
    RefPtr<Registration> m_registration;
    RefPtr<RequestContext> m_context;
    RefPtr<Browser> m_tab;
    // In the order of opening. back() is the newest window, which open_tab() and the tests that
    // close just their latest tabs depend on.
    std::vector<RefPtr<Window>> m_windows;
};

// Goes through the profile of m_context, so it needs an open context. Call it on the UI thread, as
// records() and workers() do.
std::shared_ptr<EngineCore> ChromiumExtensionsTest::engine_core() {
    return static_cast<ChromiumContext*>(m_context.get())->profile()->core->shared_from_this();
}

// Runs the engine twice over one profile folder. The first run checks the records and switches one
// extension off; the second shows that the choice was read back from disk, then switches it on
// again and uninstalls the other.
TEST_F(ChromiumExtensionsTest, ListsRecordsRunsContentScriptsAndKeepsTheSwitchAcrossARestart) {
    install(m_profile, with_popup());
    install(m_profile, clicker());
    start_engine();
    context();
    EXPECT_EQ(listing(), (std::vector<std::pair<std::string, bool>>{{"Clicker", true}, {"With Popup", true}}));
    const std::string id = id_of("With Popup");
    // Chromium's extension ids are 32 letters long. The check also stops the test here when
    // id_of() found nothing, before the id is used further.
    ASSERT_EQ(id.size(), 32u);
    run_on_ui(*m_engine, [&] {
        auto e = m_manager->get(id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->version(), "1.2.3");
        EXPECT_EQ(e->description(), "Opens a pop-up");
        EXPECT_EQ(e->path(), (profile_extensions::folder(m_profile) / "popup-0000000a").string());
        EXPECT_TRUE(e->icon_path(32).ends_with("/icon.png")) << e->icon_path(32);
        ASSERT_EQ(e->page_count(), 1u);
        std::vector<std::string> urls, titles;
        std::uint32_t count = 1;
        std::int32_t kind = 0;
        e->pages(urls, titles, count, &kind);
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(urls.at(0), "chrome-extension://" + id + "/popup.html");
        EXPECT_FALSE(m_manager->get("no-such-extension"));
    });
    auto tab = open_tab();
    EXPECT_TRUE(eventually(
        [&] {
            return testing::evaluate_in_page(*m_engine, tab, "document.documentElement.dataset.bcFixture || ''",
                                             std::chrono::seconds(5)) == Json("ran");
        },
        k_wait));

    // The call answers at once, while the extension is taken out of Chromium later. That is why
    // the observer's line is waited for and not just read.
    run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->set_enabled(id, false), kExtensionOk); });
    EXPECT_TRUE(eventually([&] { return m_recorder->has("disabled With Popup"); }, k_wait)) << m_recorder->joined();
    // The choice is stored under the name of the folder, not the id, so it can be applied at the
    // next start before Chromium has given any id.
    EXPECT_EQ(profile_extensions::disabled(m_profile), std::set<std::string>{"popup-0000000a"});
    stop_engine();

    start_engine();
    context();
    EXPECT_EQ(listing(), (std::vector<std::pair<std::string, bool>>{{"Clicker", true}, {"With Popup", false}}));
    EXPECT_EQ(id_of("With Popup"), id);  // the same id while not loaded
    tab = open_tab();
    // Waiting for the whole page gives the check below its meaning: at about:blank, or before the
    // content script had its turn, "none" would be the answer even with the extension on.
    EXPECT_TRUE(page_loaded(tab));
    EXPECT_EQ(testing::evaluate_in_page(*m_engine, tab, "document.documentElement.dataset.bcFixture || 'none'",
                                        std::chrono::seconds(5)),
              Json("none"));
    run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->set_enabled(id, true), kExtensionOk); });
    EXPECT_TRUE(eventually([&] { return m_recorder->has("enabled With Popup"); }, k_wait));
    EXPECT_TRUE(profile_extensions::disabled(m_profile).empty());

    const auto clicker_id = id_of("Clicker");
    run_on_ui(*m_engine, [&] {
        // The second call, in the same turn, already gets 1 and not kExtensionOk, although the
        // observers' notice and the removal of the folder are still awaited below.
        EXPECT_EQ(m_manager->uninstall(clicker_id), kExtensionOk);
        EXPECT_EQ(m_manager->uninstall(clicker_id), 1);
    });
    EXPECT_TRUE(eventually([&] { return m_recorder->has("uninstalled Clicker"); }, k_wait));
    EXPECT_TRUE(eventually(
        [&] { return !std::filesystem::exists(profile_extensions::folder(m_profile) / "clicker-0000000b"); }, k_wait));
    EXPECT_EQ(listing(), (std::vector<std::pair<std::string, bool>>{{"With Popup", true}}));
}

// Uses one extension with a pop-up and one without, so that each of the worker's paths is covered:
// reports of changes, a click, the menu and its items, and the icon.
TEST_F(ChromiumExtensionsTest, BadgesClicksAndMenusGoThroughTheWorker) {
    install(m_profile, with_popup());
    install(m_profile, clicker());
    start_engine();
    context();
    ASSERT_TRUE(page_loaded(open_tab()));
    const auto popup_id = id_of("With Popup");
    const auto clicker_id = id_of("Clicker");
    ASSERT_TRUE(eventually([&] { return workers() == 2; }, k_wait));

    // The counter reaches the observers and the per-tab read.
    const auto before = m_recorder->updates();
    // At least three more updates must come. The counter changes four times a second, so this
    // shows that the engine goes on following it and did not stop after the first read.
    ASSERT_TRUE(eventually([&] { return m_recorder->updates() > before + 2; }, k_wait));
    auto first = badge(popup_id);
    ASSERT_TRUE(first);
    EXPECT_TRUE(eventually([&] { return badge(popup_id) != first; }, std::chrono::seconds(2)));

    // No pop-up: the click reaches the listener with the tab.
    run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->click_action(m_tab, clicker_id, Rect{0, 0, 20, 20}), 2); });
    // "Ct" and not "C": the listener got a tab with an id. The click's return value of 2 above
    // says that no pop-up was opened and the click went to the worker.
    EXPECT_TRUE(eventually([&] { return badge(clicker_id) == std::optional<std::string>("Ct"); }, k_wait))
        << badge(clicker_id).value_or("none");

    // The action's menu, and its item run.
    std::string menu;
    // The worker creates the item when it hears that it was installed, which may come after the
    // worker is attached, so the menu is empty at first.
    ASSERT_TRUE(eventually(
        [&] {
            run_on_ui(*m_engine, [&] { menu = m_manager->action_context_menu(m_tab, popup_id); });
            return !menu.empty();
        },
        k_wait));
    EXPECT_EQ(menu, R"([{"id":"mark","title":"Mark it","type":"normal","enabled":true,"visible":true,"checked":false,)"
                    R"("radioGroup":null,"children":[]}])");
    // 1 means that the item exists and its click was sent on; 0 that the menu has no such id. An
    // extension that made no menu answers with an empty string, not with an empty list. What the
    // item does is seen later, in the badge.
    run_on_ui(*m_engine, [&] {
        EXPECT_EQ(m_manager->execute_action_context_menu(m_tab, popup_id, "mark"), 1);
        EXPECT_EQ(m_manager->execute_action_context_menu(m_tab, popup_id, "nothing"), 0);
        EXPECT_EQ(m_manager->action_context_menu(m_tab, clicker_id), "");
    });
    EXPECT_TRUE(eventually(
        [&] {
            auto b = badge(popup_id);
            return b && b->starts_with("M:mark");
        },
        k_wait));

    // The icon is the action's PNG.
    run_on_ui(*m_engine, [&] {
        // The image comes back with as many bytes as the file that install() wrote. An unknown
        // extension gives null.
        auto icon = m_manager->action_icon(m_tab, popup_id);
        ASSERT_TRUE(icon);
        int w = 0, h = 0;
        auto png = icon->as_png(1.0f, true, w, h);
        ASSERT_TRUE(png);
        EXPECT_EQ(png->size(), sizeof k_png);
        EXPECT_EQ(w, 1);
        EXPECT_FALSE(m_manager->action_icon(m_tab, "unknown"));
    });
}

// Each tab is matched to the extension's own tab id (the liar's false
// answers change nothing): a badge set for one tab reaches that tab only,
// one set for every tab reaches each tab that has none of its own.
TEST_F(ChromiumExtensionsTest, APerTabBadgeReachesItsTabAndAGlobalOneEveryOtherTab) {
    // Both variants run side by side in one profile. They differ in the liar's false answers
    // alone, so a failure for "Liar" by itself points to how the tabs are matched.
    install(m_profile, per_tab(false));
    install(m_profile, per_tab(true));
    start_engine();
    context();
    const auto a = open_tab();
    const auto b = open_tab();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(page_loaded(a) && page_loaded(b));
    ASSERT_TRUE(eventually([&] { return workers() == 2; }, k_wait));
    // Each extension has its own count, so the second pass expects "T1" and "G2" again, whatever
    // the first one did to the same tabs.
    for (const std::string name : {"Tabs", "Liar"}) {
        SCOPED_TRACE(name);
        const auto id = id_of(name);
        ASSERT_TRUE(eventually(
            [&] { return badge_of(a, id) == std::optional<std::string>("0") && badge_of(b, id) == "0"; }, k_wait));
        std::string menu;
        ASSERT_TRUE(eventually(
            [&] {
                run_on_ui(*m_engine, [&] { menu = m_manager->action_context_menu(a, id); });
                return !menu.empty();
            },
            k_wait));

        // A new mark for each action. With the one from the start, updates of the first badge
        // would be found and the check that the other tab was not told could not hold.
        auto from = m_recorder->told_count();
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->click_action(a, id, Rect{0, 0, 20, 20}), 2); });
        EXPECT_TRUE(eventually([&] { return badge_of(a, id) == std::optional<std::string>("T1"); }, k_wait))
            << badge_of(a, id).value_or("none");
        EXPECT_TRUE(eventually([&] { return m_recorder->told(name, from).contains(a->identifier()); }, k_wait));
        ::usleep(300000);
        // An update that must not come cannot be waited for. The pause before this gives a wrong
        // one time to arrive; then both the value and the notices of the other tab are checked.
        EXPECT_EQ(badge_of(b, id), "0");
        EXPECT_FALSE(m_recorder->told(name, from).contains(b->identifier()));

        from = m_recorder->told_count();
        // Run from tab b although the item sets a badge for every tab: b has none of its own and
        // must show it, while a keeps its "T1". The count went on from the click, hence "G2".
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->execute_action_context_menu(b, id, "all"), 1); });
        EXPECT_TRUE(eventually([&] { return badge_of(b, id) == std::optional<std::string>("G2"); }, k_wait))
            << badge_of(b, id).value_or("none");
        EXPECT_TRUE(eventually([&] { return m_recorder->told(name, from).contains(b->identifier()); }, k_wait));
        ::usleep(300000);
        EXPECT_EQ(badge_of(a, id), "T1");  // its own value stays over the global one
        EXPECT_FALSE(m_recorder->told(name, from).contains(a->identifier()));
    }
}

// Chromium clears what an extension set for one tab when that tab commits a
// new document: the tab shows the global badge again and its bar is told,
// while a tab that stayed keeps its own.
TEST_F(ChromiumExtensionsTest, ATabsOwnBadgeGoesWhenTheTabCommitsAnotherPage) {
    const auto two = per_tab_over_two_tabs();
    ASSERT_FALSE(two.id.empty());
    const auto &a = two.a, &b = two.b;
    const auto& id = two.id;
    // One count serves both tabs, so the order gives the texts: a is clicked first and gets "T1",
    // b then gets "T2". Different texts would also show a mix-up of the two tabs.
    for (const auto& [tab, own] : {std::pair{a, "T1"}, std::pair{b, "T2"}}) {
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->click_action(tab, id, Rect{0, 0, 20, 20}), 2); });
        ASSERT_TRUE(eventually([&] { return badge_of(tab, id) == std::optional<std::string>(own); }, k_wait))
            << badge_of(tab, id).value_or("none");
    }

    const auto from = m_recorder->told_count();
    run_on_ui(*m_engine, [&] { a->main_frame()->load_url(m_server->url("/page", {{"title", "next"}})); });
    // The new page has the same path as the old one, so page_loaded() would be satisfied by the
    // old document. The title shows that the new one was committed.
    ASSERT_TRUE(page_titled(a, "next"));
    EXPECT_TRUE(eventually([&] { return badge_of(a, id) == std::optional<std::string>("0"); }, k_wait))
        << badge_of(a, id).value_or("none");
    EXPECT_TRUE(eventually([&] { return m_recorder->told("Tabs", from).contains(a->identifier()); }, k_wait));
    EXPECT_EQ(badge_of(b, id), "T2");
}

// Covers the plain life of a pop-up: opened by a click, asked for twice, left alone for a while,
// closed twice. It ends by checking that no record and no unanswered command remains.
TEST_F(ChromiumExtensionsTest, APopupOpensOverItsTabAndEveryCloseIsReportedOnce) {
    const auto id = popup_tab();
    ASSERT_FALSE(id.empty());
    // A pop-up is counted among the engine's browsers, so opening and closing are seen as this
    // number plus one and back. It is taken after the tab exists.
    const auto browsers = m_engine->counts().browsers;
    run_on_ui(*m_engine, [&] {
        // 1 says that the click opened a pop-up, where an action without one gives 2. The second
        // request in the same turn gets 1 as well but makes no second browser, which the wait for
        // exactly one more confirms.
        EXPECT_EQ(m_manager->click_action(m_tab, id, Rect{100, 10, 20, 20}), 1);
        EXPECT_EQ(m_manager->open_action_popup(m_tab, id, Rect{100, 10, 20, 20}), 1);  // the same one
    });
    ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == browsers + 1; }, k_wait));
    // The browser is there before the extension manager has the pop-up among its open ones; until
    // then it may be counted under pending_popups.
    ASSERT_TRUE(eventually([&] { return records().popups == 1; }, k_wait));
    // It stays open until asked to close, whichever of its page's attach and
    // Chromium's answer to its opening comes first.
    ::usleep(1500000);
    EXPECT_EQ(records().popups, 1u);
    EXPECT_EQ(m_engine->counts().browsers, browsers + 1);
    EXPECT_FALSE(m_recorder->has("popup_closed With Popup owner")) << m_recorder->joined();
    run_on_ui(*m_engine, [&] {
        // The second call finds nothing to close and answers 0, so closing twice is harmless and
        // does not give a second report.
        EXPECT_EQ(m_manager->close_action_popup(m_tab, id), 1);
        EXPECT_EQ(m_manager->close_action_popup(m_tab, id), 0);
    });
    EXPECT_TRUE(eventually([&] { return m_engine->counts().browsers == browsers; }, k_wait));
    EXPECT_TRUE(m_recorder->has("popup_closed With Popup owner")) << m_recorder->joined();
    const auto p = records();
    EXPECT_EQ(p.popups + p.pending_popups, 0u);
    std::optional<ProfileRecordCounts> counts;
    EXPECT_TRUE(eventually(
        [&] {
            counts = m_engine->profile_records(m_profile);
            return counts && counts->waiting_replies == 0;
        },
        k_wait));
}

// Pop-ups closed at each step of their opening (before Chromium answers, once
// their page is handed to the tab, once it runs) leave no target, record or
// reply behind, and each close is reported once.
TEST_F(ChromiumExtensionsTest, PopupsClosedAtAnyStepOfTheirOpeningLeaveNothingBehind) {
    const auto id = popup_tab();
    ASSERT_FALSE(id.empty());
    const auto browsers = m_engine->counts().browsers;
    std::optional<ProfileRecordCounts> baseline;
    // The baseline is taken when no command waits for its reply. Otherwise a reply still under way
    // would be counted in it, and the comparison at the end would depend on timing.
    ASSERT_TRUE(eventually(
        [&] {
            baseline = m_engine->profile_records(m_profile);
            return baseline && baseline->waiting_replies == 0;
        },
        k_wait));
    // Three moments of the opening. at_once waits for nothing and closes in the next call on the
    // UI thread; handed_to_tab waits for the pop-up's browser; running waits also for the
    // manager's own record of it.
    enum class CloseWhen { at_once, handed_to_tab, running };
    constexpr int k_rounds = 3;
    int closes = 0;
    // Three rounds over three moments make nine closes. Repeating them lets a record left behind
    // each time add up, and the total at the end would show it.
    for (int round = 0; round < k_rounds; ++round) {
        for (auto when : {CloseWhen::at_once, CloseWhen::handed_to_tab, CloseWhen::running}) {
            run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->open_action_popup(m_tab, id, Rect{10, 10, 20, 20}), 1); });
            if (when != CloseWhen::at_once) {
                ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == browsers + 1; }, k_wait));
            }
            if (when == CloseWhen::running) {
                ASSERT_TRUE(eventually([&] { return records().popups == 1; }, k_wait));
            }
            run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->close_action_popup(m_tab, id), 1); });
            ++closes;
            // The number must fall back before the next opening. Otherwise the old browser could
            // satisfy the next wait for one more, and the close would hit the wrong step.
            ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == browsers; }, k_wait));
        }
    }
    const auto p = records();
    EXPECT_EQ(p.popups + p.pending_popups, 0u);
    // Chromium keeps none of their pages (one closed before it attached goes
    // once it is known).
    auto popup_pages = [&] {
        // Shared with the reply, which may come after a timed-out wait.
        struct Answer {
            std::mutex m;
            std::optional<int> pages;
        };
        auto answer = std::make_shared<Answer>();
        run_on_ui(*m_engine, [&] {
            auto profile = static_cast<ChromiumContext*>(m_context.get())->profile();
            profile->send("Target.getTargets", Json::object(), std::nullopt, [answer, id](DevToolsResult r) {
                int n = 0;
                if (r) {
                    for (const auto& t : r->value("targetInfos", Json::array())) {
                        n += t.value("url", "").starts_with("chrome-extension://" + id + "/popup.html") ? 1 : 0;
                    }
                }
                std::lock_guard lock(answer->m);
                // -1 stands for a failed command, and below also for a reply that did not come in
                // time. Neither can be taken for 0, the answer that says no page is left.
                answer->pages = r ? n : -1;
            });
        });
        eventually(
            [&] {
                std::lock_guard lock(answer->m);
                return answer->pages.has_value();
            },
            k_wait);
        std::lock_guard lock(answer->m);
        return answer->pages.value_or(-1);
    };
    int left = -1;
    // The result is kept in `left` as it is tested, so the message shows the last number seen.
    // Polling is needed because a page closed before it attached goes later than its record.
    EXPECT_TRUE(eventually([&] { return (left = popup_pages()) == 0; }, k_wait)) << left << " pop-up pages left";
    std::optional<ProfileRecordCounts> counts;
    EXPECT_TRUE(eventually(
        [&] {
            counts = m_engine->profile_records(m_profile);
            return counts && counts->total() == baseline->total();
        },
        k_wait))
        << (counts ? counts->total() : 0) << " records against " << baseline->total();
    int reported = 0;
    // joined() is built anew at each step, which is fine because lines are only added at its end,
    // so `at` keeps its meaning. Adding one moves the search past the match just found; without it
    // the same line would be found for ever.
    for (std::size_t at = 0; (at = m_recorder->joined().find("popup_closed With Popup owner", at)) != std::string::npos;
         ++at) {
        ++reported;
    }
    // Nine closes, nine reports: a missing report and a double one both fail here.
    EXPECT_EQ(reported, closes) << m_recorder->joined();
}

// The tab's client for the sizing test: it hears the pop-up browser's
// creation and every size the engine asks of the shell (and leaves the
// resize to the engine).
struct SizingClient final : Client {
    struct Life final : LifeSpanHandler {
        explicit Life(SizingClient* c) : c(c) {}
        void on_after_created(const RefPtr<Browser>& b) override {
            std::lock_guard lock(c->mutex);
            c->created.push_back(b);
        }
        // A plain pointer, since the client holds this handler: a counted reference back would
        // make the two keep each other alive.
        SizingClient* c;
    };
    struct Display final : DisplayHandler {
        explicit Display(SizingClient* c) : c(c) {}
        bool on_auto_resize(const RefPtr<Browser>&, std::int32_t width, std::int32_t height) override {
            std::lock_guard lock(c->mutex);
            c->asked.emplace_back(width, height);
            return false;
        }
        SizingClient* c;
    };
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return life; }
    RefPtr<DisplayHandler> get_display_handler() override { return display; }
    // Null until something was created. A pop-up uses the client of its owner tab, so after an
    // opening the last entry is the pop-up, and before it the tab.
    RefPtr<Browser> last_created() {
        std::lock_guard lock(mutex);
        return created.empty() ? nullptr : created.back();
    }
    std::size_t created_count() {
        std::lock_guard lock(mutex);
        return created.size();
    }
    std::vector<std::pair<int, int>> sizes() {
        std::lock_guard lock(mutex);
        return asked;
    }

    // The handlers write on the engine's thread and the test reads on its own, so the lists are
    // touched under this lock and handed out as copies.
    std::mutex mutex;
    std::vector<RefPtr<Browser>> created;
    std::vector<std::pair<int, int>> asked;
    RefPtr<LifeSpanHandler> life = make_ref<Life>(this);
    RefPtr<DisplayHandler> display = make_ref<Display>(this);
};

// Each case is an extension of its own with a page of known size. The pop-up is opened, its page
// is asked for its viewport, and the sizes told to the client are counted, which shows both that
// the size is right and that the engine does not go on resizing.
TEST_F(ChromiumExtensionsTest, APopupTakesItsContentsSizeWithinChromiumsBounds) {
    struct Case {
        std::string name;
        std::string page;
        int width, height;
        // After its page grew (0: it does not).
        int grown_width = 0, grown_height = 0;
    };
    // Inline blocks of 100 x 30 with nothing between them: 3,000 wide in one
    // line, 8 a line at the widest pop-up.
    std::string blocks;
    // 30 blocks of 100 make the 3,000. At the widest pop-up of 800 a line holds 8, so 30 blocks
    // need 4 lines of 30, and the expected size is 800 x 120.
    for (int i = 0; i < 30; ++i)
        blocks += "<span style='display:inline-block;width:100px;height:30px;vertical-align:top'></span>";
    // Where the numbers come from: the margin counts on both sides, so 260 + 2 * 12 = 284 and 140
    // + 2 * 12 = 164. The tall page asks for 1000 and is held at the limit of 600. The growing one
    // starts at 200 x 100 and is set to 400 x 300 by its script, a second after it loaded.
    const std::vector<Case> cases = {
        {"Margined", "<!doctype html><body style='width:260px;height:140px;margin:12px'>Pop-up</body>", 284, 164},
        {"Fixed", "<!doctype html><body style='margin:0;width:240px;height:120px'>Pop-up</body>", 240, 120},
        {"Wrapping", "<!doctype html><body style='margin:0'>" + blocks + "</body>", 800, 120},
        {"Tall", "<!doctype html><body style='margin:0;width:300px;height:1000px'>Tall</body>", 300, 600},
        {"Growing",
         "<!doctype html><body style='margin:0;width:200px;height:100px'>Grows<script src='grow.js'></script></body>",
         200, 100, 400, 300},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        install(m_profile,
                {fmt::format("size-{:08}", i),
                 fmt::format(
                     R"({{"manifest_version":3,"name":"{}","version":"1","action":{{"default_popup":"popup.html"}}}})",
                     cases[i].name),
                 "", true, cases[i].page});
    }
    // Extension pages take no inline script.
    write(profile_extensions::folder(m_profile) / fmt::format("size-{:08}", cases.size() - 1) / "grow.js",
          "addEventListener('load', () => setTimeout(() => { document.body.style.width = '400px';"
          " document.body.style.height = '300px'; }, 1000));");
    start_engine();
    context();
    // One client is given to the tab and hears of its pop-ups too. The counts from before each
    // opening are therefore kept, and just what was added is looked at.
    auto client = make_ref<SizingClient>();
    open_tab("/page", {}, {}, client);
    const auto browsers = m_engine->counts().browsers;
    // The tab itself is told first.
    ASSERT_TRUE(eventually([&] { return client->created_count() == 1; }, k_wait));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        ASSERT_TRUE(eventually([&] { return !(id = id_of(c.name)).empty(); }, k_wait));
        const auto told_before = client->sizes().size();
        const auto created_before = client->created_count();
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->open_action_popup(m_tab, id, Rect{100, 10, 20, 20}), 1); });
        ASSERT_TRUE(eventually([&] { return client->created_count() > created_before; }, k_wait));
        const auto popup = client->last_created();
        // Anything but a list of two numbers, such as no answer while the page is still starting,
        // becomes 0 x 0. That fits no case, so the poll goes on.
        auto viewport = [&] {
            const Json v = testing::evaluate_in_page(*m_engine, popup, "[innerWidth, innerHeight]", k_wait);
            return v.is_array() && v.size() == 2 ? std::pair{v[0].get<int>(), v[1].get<int>()} : std::pair{0, 0};
        };
        // Two pixels of tolerance on each side allow for rounding between the page's units and the
        // window's.
        auto near = [](std::pair<int, int> got, int w, int h) {
            return std::abs(got.first - w) <= 2 && std::abs(got.second - h) <= 2;
        };
        std::pair<int, int> got;
        EXPECT_TRUE(eventually([&] { return near(got = viewport(), c.width, c.height); }, k_wait))
            << got.first << " x " << got.second;
        if (c.grown_width) {
            EXPECT_TRUE(eventually([&] { return near(got = viewport(), c.grown_width, c.grown_height); }, k_wait))
                << got.first << " x " << got.second;
        }
        // Our own resize, heard back from the page, measures the same and
        // stops there: a fixed page is told its size once.
        ::usleep(800000);
        const auto told = client->sizes();
        ASSERT_GT(told.size(), told_before);
        EXPECT_TRUE(
            near(told.back(), c.grown_width ? c.grown_width : c.width, c.grown_width ? c.grown_height : c.height))
            << told.back().first << " x " << told.back().second;
        // One size for a fixed page, two for the one that grew. More would mean that the engine's
        // own resize was measured as a change and answered with another.
        EXPECT_EQ(told.size() - told_before, c.grown_width ? 2u : 1u);
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->close_action_popup(m_tab, id), 1); });
        ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == browsers; }, k_wait));
    }
}

// Two things are measured while the badge changes 2,000 times a second: how long an empty task
// waits for the UI thread, and how many reads the engine makes. After that the badge must still
// change, so that a reader which simply gave up does not pass.
TEST_F(ChromiumExtensionsTest, AFloodingWorkerIsCoalescedAndTheUiThreadStaysResponsive) {
    install(m_profile, flooder());
    start_engine();
    context();
    open_tab();
    ASSERT_TRUE(eventually([&] { return workers() == 1; }, k_wait));
    // A turn of the UI thread stays short while the flood goes on.
    for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // The task does nothing, so the time is that of waiting for the thread and back. The 50
        // turns with 20 ms between them spread over at least a second of the flood.
        run_on_ui(*m_engine, [] {});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
        ::usleep(20000);
    }
    // Reads stay near their gap, not one per change.
    const auto r0 = records().reads;
    ::usleep(1000000);
    // About 2,000 changes happen in this second and at most 12 reads may answer them. A change to
    // k_extension_read_gap has to be weighed against this number.
    EXPECT_LE(records().reads - r0, 12u);
    // And they still answer: the badge follows the flood (its first read
    // may land late on a loaded machine).
    const auto flood = id_of("Flood");
    std::optional<std::string> first;
    ASSERT_TRUE(eventually([&] { return (first = badge(flood)).has_value(); }, k_wait));
    EXPECT_TRUE(eventually([&] { return badge(flood) != first; }, std::chrono::seconds(2)));
}

TEST_F(ChromiumExtensionsTest, ACrashedWorkerIsHookedAgainAndOtherProfilesGoOn) {
    install(m_profile, clicker());
    // A second profile with the same fixture in a folder of the same name. Its path differs, so
    // its extension has another id, and just one of the two workers is crashed.
    const auto other_folder = m_root / "q";
    install(other_folder, clicker());
    start_engine();
    context();
    auto ready = make_ref<testing::ContextReady>();
    RefPtr<RequestContext> other;
    RequestContextSettings s;
    s.cache_path = other_folder.string();
    // Made by hand because context() would replace m_context, through which the helpers find the
    // engine and the first profile.
    run_on_ui(*m_engine, [&] { other = cef_request_context_create_context(s, ready); });
    ASSERT_TRUE(ready->wait(k_wait));
    // The click below must reach a tab whose page the extension system knows.
    ASSERT_TRUE(page_loaded(open_tab()));
    // One worker for each profile; the count covers the whole engine.
    ASSERT_TRUE(eventually([&] { return workers() == 2; }, k_wait));
    const auto id = id_of("Clicker");
    ASSERT_NO_FATAL_FAILURE(crash_worker(id));
    EXPECT_EQ(records().crashes, 1u);
    // Chromium starts it again for its next event.
    run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->click_action(m_tab, id, Rect{0, 0, 20, 20}), 2); });
    // Two hooked workers again: the crashed one came back and got its hooks, and the other
    // profile's never lost them. The total of 2 that follows shows that no record of the dead
    // worker stayed behind.
    ASSERT_TRUE(eventually([&] { return records().hooked_workers == 2; }, k_wait));
    EXPECT_EQ(workers(), 2);
    run_on_ui(*m_engine, [&] { other.reset(); });
}

// After each crash the worker is hooked again, and its per-tab badges are
// followed on the tabs it had and on one opened while it was down.
TEST_F(ChromiumExtensionsTest, PerTabBadgesAreFollowedAcrossCrashesOfTheWorker) {
    // Each round crashes the worker, opens a tab while it is down, then clicks an older tab and
    // the new one. After that every tab is compared with what it should show, the ones not clicked
    // too, so a value lost or given to the wrong tab is noticed.
    install(m_profile, per_tab(false));
    start_engine();
    context();
    const auto a = open_tab();
    const auto b = open_tab();
    ASSERT_TRUE(page_loaded(a) && page_loaded(b));
    ASSERT_TRUE(eventually([&] { return records().hooked_workers == 1; }, k_wait));
    const auto id = id_of("Tabs");
    ASSERT_TRUE(eventually([&] { return badge_of(a, id) == std::optional<std::string>("0") && badge_of(b, id) == "0"; },
                           k_wait));
    std::vector<RefPtr<Browser>> tabs{a, b};
    // What each tab's bar is to show.
    std::map<std::int32_t, std::string> shown{{a->identifier(), "0"}, {b->identifier(), "0"}};
    // Waits for the notice and then for a new text that starts with "T". The number is not fixed,
    // because a restarted worker counts from 1 again. In the third round, the tab from the first
    // one goes from "T2" back to "T1", so the text must differ from the old one but need not be
    // higher.
    const auto click = [&](const RefPtr<Browser>& tab) {
        const auto from = m_recorder->told_count();
        const auto before = badge_of(tab, id);
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->click_action(tab, id, Rect{0, 0, 20, 20}), 2); });
        EXPECT_TRUE(eventually([&] { return m_recorder->told("Tabs", from).contains(tab->identifier()); }, k_wait));
        std::optional<std::string> now;
        EXPECT_TRUE(eventually(
            [&] {
                now = badge_of(tab, id);
                return now && now->starts_with("T") && now != before;
            },
            k_wait))
            << now.value_or("none");
        // The text just seen becomes the expected one for the later rounds: a tab's own badge has
        // to outlast the crashes that follow.
        shown[tab->identifier()] = now.value_or("");
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(crash_worker(id));
        tabs.push_back(open_tab());
        ASSERT_TRUE(page_loaded(tabs.back()));
        // A new tab has no badge of its own and shows the global "0" until it is clicked.
        shown[tabs.back()->identifier()] = "0";

        click(tabs[static_cast<std::size_t>(round)]);
        click(tabs.back());
        for (const auto& tab : tabs) {
            EXPECT_TRUE(eventually([&] { return badge_of(tab, id) == shown[tab->identifier()]; }, k_wait))
                << tab->identifier() << " " << badge_of(tab, id).value_or("none");
        }
        // Still one after several crashes: each new worker took the place of the one before it and
        // was not added to it.
        EXPECT_EQ(records().hooked_workers, 1u);
    }
}

// A read of the action that the busy worker answers too late is asked
// again: the badge set just before is shown, though nothing changes after it.
TEST_F(ChromiumExtensionsTest, ABadgeReadThatTheWorkerAnswersTooLateIsReadAgain) {
    // The badge changes once for each click and the worker then blocks, so no later change can
    // prompt another read. If the engine dropped a read that was answered too late, the old text
    // would stay and the wait would run out.
    install(m_profile, staller());
    start_engine();
    context();
    const auto tab = open_tab();
    ASSERT_TRUE(page_loaded(tab));
    ASSERT_TRUE(eventually([&] { return records().hooked_workers == 1; }, k_wait));
    const auto id = id_of("Staller");
    ASSERT_TRUE(eventually([&] { return badge_of(tab, id) == std::optional<std::string>("0"); }, k_wait));
    // The next click follows as soon as the last badge was seen, which may be while the worker is
    // still busy with the one before. The limit of 30 seconds leaves room for several such blocks
    // of 4.5 seconds.
    for (int click = 1; click <= 3; ++click) {
        SCOPED_TRACE(click);
        const auto from = m_recorder->told_count();
        const auto reads = records().reads;
        run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->click_action(tab, id, Rect{0, 0, 20, 20}), 2); });
        const auto want = "S" + std::to_string(click);
        ASSERT_TRUE(eventually([&] { return badge_of(tab, id) == want; }, k_wait))
            << badge_of(tab, id).value_or("none") << " after " << records().reads - reads << " reads";
        EXPECT_TRUE(m_recorder->told("Staller", from).contains(tab->identifier()));
    }
}

// A tab's bar lists its extensions as soon as the tab is there, which may be
// before its browser is: each browser made after the worker set its badge is
// told of the action, so that its bar reads the badge it shows.
TEST_F(ChromiumExtensionsTest, EachBrowserMadeAfterTheWorkerSetItsBadgeIsToldOfIt) {
    install(m_profile, steady());
    start_engine();
    context();
    ASSERT_TRUE(eventually([&] { return records().hooked_workers == 1; }, k_wait));
    const auto id = id_of("Steady");
    // Asked without a tab, since there is none yet. The badge is known before the first browser
    // exists, so the updates looked for below cannot be the ones of its first read.
    ASSERT_TRUE(eventually([&] { return badge_of(nullptr, id) == std::optional<std::string>("0"); }, k_wait));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Taken before the tab is opened, because the notice may come before open_tab() returns.
        const auto from = m_recorder->told_count();
        const auto tab = open_tab();
        ASSERT_TRUE(tab);
        EXPECT_TRUE(eventually([&] { return m_recorder->told("Steady", from).contains(tab->identifier()); }, k_wait));
        EXPECT_EQ(badge_of(tab, id), "0");
    }
}

// A tab opened after the others gets the badge its extension set for it:
// the observers hear of it without being asked.
TEST_F(ChromiumExtensionsTest, ATabOpenedLaterShowsTheBadgeSetForIt) {
    install(m_profile, greeter());
    start_engine();
    context();
    const auto a = open_tab();
    ASSERT_TRUE(eventually([&] { return records().hooked_workers == 1; }, k_wait));
    const auto id = id_of("Greeter");
    // Loaded again once the worker listens (its first load may have
    // completed before the worker's script ran), so that it gets its own
    // badge rather than keep the global one.
    ASSERT_TRUE(page_loaded(a));
    // Another title for the same page, so that the wait below can tell the second load from the
    // first.
    run_on_ui(*m_engine, [&] { a->main_frame()->load_url(m_server->url("/page", {{"title", "again"}})); });
    ASSERT_TRUE(eventually(
        [&] {
            return testing::evaluate_in_page(*m_engine, a, "document.title + ' ' + document.readyState",
                                             std::chrono::seconds(5)) == Json("again complete");
        },
        k_wait));
    ASSERT_TRUE(eventually(
        [&] {
            const auto own = badge_of(a, id);
            return own && own->starts_with("N");
        },
        k_wait))
        << badge_of(a, id).value_or("none");
    // Kept to show at the end of each round that the tabs opened later did not change the first
    // tab's own badge.
    const auto first = badge_of(a, id);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto from = m_recorder->told_count();
        const auto later = open_tab();
        // The notice is waited for before the badge is read, so it is seen to come by itself and
        // not as an answer to a read.
        EXPECT_TRUE(eventually([&] { return m_recorder->told("Greeter", from).contains(later->identifier()); }, k_wait))
            << badge_of(later, id).value_or("none");
        std::optional<std::string> shown;
        EXPECT_TRUE(eventually(
            [&] {
                shown = badge_of(later, id);
                return shown && shown->starts_with("N");
            },
            k_wait))
            << shown.value_or("none");
        EXPECT_EQ(badge_of(a, id), first);
    }
}

// A worker flooding its badge far past what Chromium can take: the pages of
// its own profile still draw, and its badge is still followed.
TEST_F(ChromiumExtensionsTest, AnExtensionFloodingItsBadgeLeavesItsProfilesPagesDrawing) {
    install(m_profile, deluge());
    start_engine();
    context();
    const auto tab = open_tab();
    ASSERT_TRUE(eventually([&] { return records().hooked_workers == 1; }, k_wait));
    // On a slow machine the tab may still be loading its page.
    ASSERT_TRUE(page_loaded(tab));
    // The page draws a new frame every animation frame.
    ASSERT_EQ(
        testing::evaluate_in_page(*m_engine, tab,
                                  "(() => { let i = 0; const step = () => { document.body.style.background = "
                                  "`rgb(${++i % 256}, 0, 0)`; requestAnimationFrame(step); }; step(); return 1; })()",
                                  k_wait),
        Json(1));
    // Let the flood run a while first.
    ::usleep(1000000);
    // 15 frames in 3 seconds are 5 a second, far below what the page's animation asks for. The
    // test is whether the page goes on drawing at all, with room for a slow machine.
    EXPECT_GE(screencast_frames(tab, std::chrono::milliseconds(3000)), 15);
    // Also asks the page to run a script, which a stalled page could not do in time even if some
    // frames had been sent.
    EXPECT_EQ(testing::evaluate_in_page(*m_engine, tab, "1 + 1", std::chrono::seconds(5)), Json(2));
    const auto first = badge(id_of("Deluge"));
    EXPECT_TRUE(first);
    EXPECT_TRUE(eventually([&] { return badge(id_of("Deluge")) != first; }, std::chrono::seconds(2)));
}

// Four folders that must not load, each for a reason of its own, beside one good extension that
// shows that a bad folder does not hold up the rest.
TEST_F(ChromiumExtensionsTest, RefusedFoldersAreReportedAndLoadNothing) {
    struct Case {
        std::string folder;
        std::string manifest;
        std::string error;
        int code = 1;  // 1 refused by our own checks, 4 by Chromium's
    };
    // Each manifest fails on one point. The nesting is 600 deep against a limit of 512. The long
    // one is a valid version 3 manifest whose name alone fills 1 MiB, so the rest of the text
    // takes it over the limit. The last passes the engine's checks and is refused by Chromium,
    // because gone.js does not exist.
    const std::vector<Case> cases = {
        {"v2-00000001", R"({"manifest_version":2,"name":"Old","version":"1"})",
         "only Manifest V3 extensions load on this Chromium"},
        {"deep-00000002", std::string(600, '[') + std::string(600, ']'), "JSON nested deeper than 512 levels"},
        {"big-00000003", R"({"manifest_version":3,"name":")" + std::string(1024 * 1024, 'a') + R"(","version":"1"})",
         "no readable manifest.json of at most 1 MiB"},
        {"script-00000004",
         R"({"manifest_version":3,"name":"No script","version":"1",)"
         R"("content_scripts":[{"matches":["<all_urls>"],"js":["gone.js"]}]})",
         "gone.js", 4},
    };
    // Only the manifest is written here, not the files install() would add. That is what leaves
    // the content script of the last case missing.
    for (const auto& c : cases) write(profile_extensions::folder(m_profile) / c.folder / "manifest.json", c.manifest);
    install(m_profile, clicker());
    start_engine();
    context();
    // What Chromium refuses stays installed, with its load error said.
    EXPECT_EQ(listing(), (std::vector<std::pair<std::string, bool>>{{"Clicker", true}, {"No script", true}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto path = (profile_extensions::folder(m_profile) / c.folder).string();
        EXPECT_TRUE(eventually([&] {
            // The blank after the code is part of the search, so code 1 does not match a longer
            // number that starts with 1.
            return m_recorder->joined().find(fmt::format("load_error {} {} ", path, c.code)) != std::string::npos;
        })) << m_recorder->joined();
        EXPECT_NE(m_recorder->joined().find(c.error), std::string::npos) << m_recorder->joined();
    }
}

TEST_F(ChromiumExtensionsTest, AnExtensionPublishedWhileTheProfileRunsIsLoaded) {
    start_engine();
    context();
    EXPECT_TRUE(listing().empty());
    // Written after the profile was opened, so its set-up did not see the folder and
    // load_installed() has to find it.
    install(m_profile, clicker());
    int started = -1;
    // Gives the number of loads it started, not finished: the installed notice and the worker are
    // awaited afterwards. The second call gives 0, since the folder is already loaded, so calling
    // it again does not load anything twice.
    run_on_ui(*m_engine, [&] { started = m_manager->load_installed(m_profile.string()); });
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(eventually([&] { return m_recorder->has("installed Clicker"); }, k_wait)) << m_recorder->joined();
    EXPECT_TRUE(eventually([&] { return workers() == 1; }, k_wait));
    run_on_ui(*m_engine, [&] { EXPECT_EQ(m_manager->load_installed(m_profile.string()), 0); });
}

// A browser without extensions: the content script that marks the profile's
// pages does not run in it, its page is asked with the profile's cookies,
// and the browser context made for it goes with it.
TEST_F(ChromiumExtensionsTest, ABrowserWithoutExtensionsRunsNoContentScriptButHasTheProfilesCookies) {
    // Compares a normal tab and one made without extensions in the same profile. The normal tab
    // comes first, to show that the content script does mark this page; only then does its absence
    // in the other mean something.
    install(m_profile, with_popup());
    start_engine();
    context();
    // Two seconds for one question, not the long limit: most calls stand inside a poll, which can
    // ask again when the page is not ready to answer.
    const auto page = [&](const RefPtr<Browser>& browser, const std::string& expression) {
        return testing::evaluate_in_page(*m_engine, browser, expression, std::chrono::milliseconds(2000));
    };
    const std::string mark = "document.documentElement.dataset.bcFixture || 'none'";

    const std::string cookies =
        "[document.cookie.includes('persistent=signed-in'), "
        "document.cookie.includes('session=signed-in')]";
    auto signed_in = open_tab("/cookies/set", {{"value", "signed-in"}});
    ASSERT_TRUE(eventually([&] { return page(signed_in, cookies) == Json({true, true}); }, k_wait));
    auto normal = open_tab("/cookies/read");
    ASSERT_TRUE(eventually([&] { return page(normal, cookies) == Json({true, true}); }, k_wait));
    EXPECT_EQ(page(normal, mark), Json("ran"));
    // Normal tabs live in the profile's own context, which is not in this list, so it starts out
    // empty.
    EXPECT_EQ(browser_contexts(), Json::array());

    BrowserSettings without;
    without.without_extensions = true;
    auto reader = open_tab("/cookies/read", {}, without);
    // What the server was sent: both cookies, the session one too.
    const std::string sent = "(document.getElementById('result') || {}).textContent || ''";
    // Reads what the server received and not document.cookie. The cookies must have been there
    // with the page's request itself; put in place after the load, they would be missing from this
    // text.
    ASSERT_TRUE(eventually(
        [&] {
            const auto text = page(reader, sent);
            return text.is_string() && text.get<std::string>().find("persistent=signed-in") != std::string::npos &&
                   text.get<std::string>().find("session=signed-in") != std::string::npos;
        },
        k_wait))
        << page(reader, "location.href + ' ' + document.title");
    EXPECT_EQ(page(reader, mark), Json("none"));
    ASSERT_EQ(browser_contexts().size(), 1u);
    // What its page stores stays in its own context.
    (void)page(reader, "document.cookie = 'left=by-reader; Path=/'");

    run_on_ui(*m_engine, [&] {
        // The reader is the newest window, so back() is the right one. It is taken off the list as
        // well, so that stop_engine() does not close it again.
        m_windows.back()->close();
        m_windows.pop_back();
    });
    // The two normal tabs remain. The context goes after the browser, so it is polled for
    // separately.
    ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == 2; }, k_wait));
    EXPECT_TRUE(eventually([&] { return browser_contexts() == Json::array(); }, k_wait)) << browser_contexts().dump();
    // The cookie set in the reader's page went with its context and was not copied back into the
    // profile.
    EXPECT_EQ(page(normal, "document.cookie.includes('left=')"), Json(false));
    EXPECT_EQ(page(normal, mark), Json("ran"));
}

// Browsers without extensions closed at every step of their making, and
// several at once that load and close: none leaves a context behind.
TEST_F(ChromiumExtensionsTest, NoBrowserWithoutExtensionsLeavesItsContextBehind) {
    install(m_profile, with_popup());
    start_engine();
    context();
    (void)open_tab("/cookies/set", {{"value", "signed-in"}});
    const auto normal_browsers = m_engine->counts().browsers;
    BrowserSettings without;
    without.without_extensions = true;
    auto client = make_ref<TabClient>();
    // Closed in the turn they were asked for, then one turn later each.
    for (int delay_ms : {0, 5, 20, 60, 150}) {
        SCOPED_TRACE(delay_ms);
        RefPtr<Window> window;
        // This window is not put into m_windows, so the test closes it and drops the reference
        // itself, on the UI thread.
        run_on_ui(*m_engine, [&] {
            window =
                testing::open_browser_window(client, m_server->url("/page", {}), m_context, {0, 0, 800, 600}, without);
            ASSERT_TRUE(window);
            if (delay_ms == 0) window->close();
        });
        if (delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            run_on_ui(*m_engine, [&] { window->close(); });
        }
        ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == normal_browsers; }, k_wait));
        run_on_ui(*m_engine, [&] { window.reset(); });
    }
    const auto before = m_windows.size();
    for (int i = 0; i < 4; ++i) (void)open_tab("/cookies/read", {}, without);
    // One context for each browser without extensions: they do not share one, so each can go with
    // its own browser.
    EXPECT_EQ(browser_contexts().size(), 4u);
    run_on_ui(*m_engine, [&] {
        // Closes from the back until the windows from before remain, so the normal tab stays open
        // and keeps the profile in use while the contexts are checked.
        while (m_windows.size() > before) {
            m_windows.back()->close();
            m_windows.pop_back();
        }
    });
    ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == normal_browsers; }, k_wait));
    EXPECT_TRUE(eventually([&] { return browser_contexts() == Json::array(); }, k_wait)) << browser_contexts().dump();
}

}  // namespace extensions_test
}  // namespace bc::platform::cef::chromium
