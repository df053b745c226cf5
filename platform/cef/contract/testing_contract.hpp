#pragma once

// The contract suite: one typed GoogleTest suite over the engines, each case
// written once against the engine's interface and run on every engine of
// ContractEngines through its harness (testing_engine_harness.hpp).
//
// Each test file declares its own suite (unity builds put several files in
// one translation unit):
//
//   template <class H> class ContractFoo : public ContractTest<H> {};
//   TYPED_TEST_SUITE(ContractFoo, ContractEngines, EngineNames);
//   TYPED_TEST(ContractFoo, Case) { BC_CONTRACT_REQUIRE(Capability::...); ... }
//
// The fixture gives each case a started harness (folders, environment, page
// server, the installed engine whose UI thread is the case's thread) and
// short helpers: profiles, tabs, waits for handler lines and hits. After
// every case it closes what the case left open and expects the engine's live
// objects back at 0 and the process's open descriptors back at their count
// before the case.
//
// Rows whose answer on Chromium is not known yet say so ("to be pinned"):
// only engine-neutral facts are asserted for them, and with BC_CONTRACT_REPORT
// set in the environment the suite prints what the engine did, to pin them.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/contract/testing_chromium_harness.hpp"
#include "platform/cef/contract/testing_engine_harness.hpp"
#include "platform/cef/contract/testing_handler_order.hpp"
#include "platform/cef/contract/testing_model_harness.hpp"
#include "platform/cef/contract/testing_recording.hpp"
#include "platform/cef/engine.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::contract {

// The engines the suite runs on, one harness each. A harness class has a
// static kName and derives from EngineHarness.
//
// The suite's sources build two programs: bc_platform_cef_contract_tests on
// the model and bc_platform_cef_contract_chromium_tests (BC_CONTRACT_CHROMIUM)
// on Chromium, so that only the Chromium cases take the lock that keeps real
// Chromium runs one at a time.
#if defined(BC_CONTRACT_CHROMIUM)
using ContractEngines = ::testing::Types<ChromiumHarness>;
#else
using ContractEngines = ::testing::Types<ModelHarness>;
#endif

struct EngineNames {
    template <class H>
    static std::string GetName(int) {
        return std::string(H::kName);
    }
};

// How long a case waits for what must come (by the engine's clock).
inline constexpr std::chrono::milliseconds kPatience{10'000};
// How long it waits for what may come.
inline constexpr std::chrono::milliseconds kGrace{1'000};

// Skips the case when the engine lacks `capability`, with the harness's reason.
#define BC_CONTRACT_REQUIRE(capability)                                                                        \
    do {                                                                                                       \
        if (const auto bc_missing = this->harness().missing(capability)) {                                     \
            GTEST_SKIP() << this->harness().engine_name() << " lacks "                                         \
                         << ::bc::platform::cef::contract::capability_name(capability) << ": " << *bc_missing; \
        }                                                                                                      \
    } while (0)

inline std::size_t open_descriptor_count() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

// A row not pinned against Chromium yet: what the engine did, printed when
// BC_CONTRACT_REPORT is set.
inline void report_unpinned(std::string_view engine, std::string_view row, std::string_view hypothesis,
                            std::string_view observed) {
    if (::getenv("BC_CONTRACT_REPORT") == nullptr) return;
    std::cout << fmt::format("[ to pin   ] {} / {}\n  hypothesis: {}\n  observed:   {}\n", engine, row, hypothesis,
                             observed);
}

inline std::string joined(const Lines& lines) { return fmt::format("{}", fmt::join(lines, " | ")); }

// A hit's value as JSON (null when it is not JSON).
inline Json hit_json(const Hit& hit) {
    auto parsed = json::parse(hit.value);
    return parsed ? std::move(*parsed) : Json();
}

// A browser in a window of its own.
struct Tab {
    RefPtr<RecordingClient> client;
    RefPtr<RecordingWindowDelegate> window_delegate;
    RefPtr<BrowserView> view;
    RefPtr<Window> window;
    RefPtr<Browser> browser;

    const Lines& lines() const { return client->lines(); }
    // A position in lines(), for since().
    std::size_t mark() const { return client->lines().size(); }
    Lines since(std::size_t mark) const { return client->since(mark); }
};

struct TabOptions {
    Rect bounds{0, 0, 800, 600};
    enum class Wait { loaded, created, nothing };
    // What open() waits for: the end of the first load, on_after_created, or
    // nothing (the view was just added to its window).
    Wait wait = Wait::loaded;
};

template <class Harness>
class ContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_descriptors = open_descriptor_count();
        auto started = m_harness.set_up();
        ASSERT_TRUE(started) << started.error().to_string();
    }

    void TearDown() override {
        if (auto engine = installed_engine()) {
            for (auto& window : m_windows) {
                if (!window->is_closed()) window->close();
            }
            wait([&] { return engine->counts().browsers == 0; });
            m_windows.clear();
            wait([&] { return live_objects(engine->counts()) == 0; });
            const EngineCounts counts = engine->counts();
            EXPECT_EQ(counts.browsers, 0u);
            EXPECT_EQ(counts.windows, 0u);
            EXPECT_EQ(counts.views, 0u);
            EXPECT_EQ(counts.contexts, 0u);
            EXPECT_EQ(counts.registrations, 0u);
            EXPECT_EQ(counts.objects, 0u);
        }
        m_windows.clear();
        m_harness.tear_down();
        EXPECT_EQ(open_descriptor_count(), m_descriptors) << "descriptors left open";
    }

    EngineHarness& harness() { return m_harness; }
    PageServer& server() { return m_harness.server(); }
    std::string_view engine_name() { return m_harness.engine_name(); }

    // A URL of the page server, ready for loading.
    std::string page(std::string_view path, const Query& query = {}) {
        return m_harness.load_target(m_harness.server().url(path, query));
    }
    // Any URL, ready for loading.
    std::string target(std::string url) { return m_harness.load_target(std::move(url)); }

    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
        return m_harness.run_until(done, timeout);
    }

    // The application's restart (EngineHarness::restart_engine) once the
    // case's windows are gone; the case has let go of its engine objects.
    Result<void> restart_engine() {
        for (auto& window : m_windows) {
            if (!window->is_closed()) window->close();
        }
        m_windows.clear();
        if (auto engine = installed_engine()) {
            EXPECT_TRUE(wait([&] { return live_objects(engine->counts()) == 0; })) << "objects left before the restart";
        }
        return m_harness.restart_engine();
    }

    // A request context on the profile folder `id` of the root cache path,
    // initialised. Null (with a failure) when the engine gave none.
    RefPtr<RequestContext> profile(std::string_view id, RequestContextSettings settings = {}) {
        const auto folder = m_harness.folders().profile(id);
        auto made = EngineHarness::private_folder(folder);
        EXPECT_TRUE(made) << made.error().to_string();
        settings.cache_path = folder.string();
        auto waiter = make_ref<ContextWaiter>();
        auto context = cef_request_context_create_context(settings, waiter);
        EXPECT_TRUE(context) << "no context for " << folder;
        if (!context) return nullptr;
        EXPECT_TRUE(wait([&] { return waiter->calls() > 0; })) << "the context was never initialised";
        auto ready = waiter->take();
        EXPECT_EQ(waiter->calls(), 1u);
        EXPECT_EQ(ready.get(), context.get()) << "initialised with another context";
        return ready ? context : nullptr;
    }

    // A tab on `url` in `context`, waiting as `options` say.
    Tab open(std::string url, const RefPtr<RequestContext>& context, TabOptions options = {}) {
        Tab tab;
        PageHooks* hooks = m_harness.page_hooks();
        tab.client = make_ref<RecordingClient>(hooks);
        tab.view = cef_browser_view_create(tab.client, url, BrowserSettings{}, context,
                                           make_ref<RecordingViewDelegate>(hooks));
        tab.window_delegate = make_ref<RecordingWindowDelegate>(options.bounds);
        tab.window = cef_window_create_top_level(tab.window_delegate);
        EXPECT_TRUE(tab.view && tab.window) << "no view or window for " << short_text(url);
        if (!tab.view || !tab.window) return tab;
        m_windows.push_back(tab.window);
        tab.window->add_child_view(tab.view);
        tab.window->show();
        tab.browser = tab.view->browser();
        EXPECT_TRUE(tab.browser) << "a view added to a window has its browser";
        if (options.wait == TabOptions::Wait::nothing) return tab;
        EXPECT_TRUE(wait([&] { return tab.client->created() > 0; })) << "no on_after_created";
        if (options.wait == TabOptions::Wait::loaded) {
            EXPECT_TRUE(wait_settled(tab, 0)) << "the first load of " << short_text(url) << " never ended";
        }
        return tab;
    }

    // Waits until the tab's lines from `mark` on hold `line`.
    bool wait_line(const Tab& tab, std::size_t mark, std::string_view line,
                   std::chrono::milliseconds timeout = kPatience) {
        return wait(
            [&] {
                const Lines lines = tab.since(mark);
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            timeout);
    }

    // Waits for the end of a load started after `mark`: a loading_state line
    // that says it stopped.
    bool wait_settled(const Tab& tab, std::size_t mark, std::chrono::milliseconds timeout = kPatience) {
        return wait(
            [&] {
                for (const auto& line : tab.since(mark)) {
                    if (line.starts_with("loading_state false")) return true;
                }
                return false;
            },
            timeout);
    }

    // Loads `url` (made ready with page() or target()) into the tab's main
    // frame and waits for the load's end; the lines of that load.
    Lines load(Tab& tab, const std::string& url) {
        const std::size_t mark = tab.mark();
        tab.browser->main_frame()->load_url(url);
        EXPECT_TRUE(wait_settled(tab, mark)) << "the load of " << short_text(url) << " never ended";
        return tab.since(mark);
    }

    // Asks for the browser's close, waits for on_before_close, then closes
    // its window.
    void close(Tab& tab, bool force = true) {
        if (tab.browser && tab.browser->is_valid()) {
            if (PageHooks* hooks = m_harness.page_hooks()) hooks->close_requested(tab.browser, force);
            tab.browser->host()->close_browser(force);
            EXPECT_TRUE(wait([&] { return tab.client->closed() > 0; })) << "no on_before_close";
        }
        if (tab.window && !tab.window->is_closed()) tab.window->close();
    }

    // The user clicks into the page (a mouse press and release at (10, 10),
    // sent as DevTools input events); true when both were answered with
    // success. Some of what a page may do needs such a gesture first.
    bool click(Tab& tab) {
        auto host = tab.browser->host();
        auto observer = make_ref<RecordingObserver>();
        auto registration = host->add_dev_tools_message_observer(observer);
        if (!registration) return false;
        const int first = m_next_devtools_id;
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            const std::string message = fmt::format(
                R"({{"id":{},"method":"Input.dispatchMouseEvent","params":{{"type":"{}","x":10,"y":10,"button":"left","clickCount":1}}}})",
                m_next_devtools_id++, type);
            if (!host->send_dev_tools_message(message)) return false;
        }
        if (!wait([&] { return observer->result_of(first) && observer->result_of(first + 1); })) return false;
        return observer->result_of(first)->success && observer->result_of(first + 1)->success;
    }

    // keys: the application sends the page one key call ("params" of
    // Input.dispatchKeyEvent) and waits for its answer; true when it was a
    // success.
    bool send_key(Tab& tab, const Json& params) {
        auto host = tab.browser->host();
        auto observer = make_ref<RecordingObserver>();
        auto registration = host->add_dev_tools_message_observer(observer);
        if (!registration) return false;
        const int id = m_next_devtools_id++;
        const Json message{{"id", id}, {"method", "Input.dispatchKeyEvent"}, {"params", params}};
        if (!host->send_dev_tools_message(json::dump(message))) return false;
        if (!wait([&] { return observer->result_of(id) != nullptr; })) return false;
        return observer->result_of(id)->success;
    }

    // The first hit named `name` that `match` accepts, waiting for it.
    std::optional<Hit> wait_hit(std::string_view name, const std::function<bool(const Hit&)>& match = {},
                                std::chrono::milliseconds timeout = kPatience) {
        std::optional<Hit> found;
        wait(
            [&] {
                for (const auto& hit : server().hits()) {
                    if (hit.name == name && (!match || match(hit))) {
                        found = hit;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    // The value of hit `name` from `url` loaded in a fresh tab of `context`
    // (closed again); "" when none came. Hits before are cleared.
    std::string visit(const RefPtr<RequestContext>& context, const std::string& url, std::string_view name) {
        server().clear_hits();
        Tab tab = open(url, context);
        const auto hit = wait_hit(name);
        close(tab);
        EXPECT_TRUE(hit) << "no hit " << name << " from " << short_text(url);
        return hit ? hit->value : std::string();
    }

    // The hits named `name` that arrived so far.
    std::vector<Hit> hits_named(std::string_view name) {
        std::vector<Hit> out;
        for (auto& hit : server().hits()) {
            if (hit.name == name) out.push_back(std::move(hit));
        }
        return out;
    }

private:
    static std::size_t live_objects(const EngineCounts& c) {
        return c.browsers + c.windows + c.views + c.contexts + c.registrations + c.objects;
    }

    Harness m_harness;
    std::size_t m_descriptors = 0;
    // The ids of the case's own DevTools messages (a caller's ids start there).
    int m_next_devtools_id = 1'500'000;
    std::vector<RefPtr<Window>> m_windows;
};

}  // namespace bc::platform::cef::contract
