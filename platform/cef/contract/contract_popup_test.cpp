// The contract of a page's pop-ups: the life-span handler decides with the
// disposition, the gesture and the settings; an allowed pop-up gets the
// opener's client and is offered to the opener's view delegate, whose window
// for it is a child of the tab's window.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

// What the pop-up case's objects saw, in order.
struct PopupLog {
    // May be null, so the handlers and delegates check it before each call. It has to be set
    // before the view is created, since the callbacks read it from the log as they run.
    PageHooks* hooks = nullptr;
    // Cut from the front of logged addresses, so the expected lines hold a path and do not depend
    // on where the test server listens.
    std::string origin;
    Lines lines;
    // Browsers reported by on_after_created, the opener and, when allowed, its pop-up. The test's
    // end compares this count with the closes logged, so it must stay filled until then.
    std::vector<RefPtr<Browser>> created;
    std::vector<RefPtr<Window>> windows;
    // What get_parent_window hands out. The test fills it before the opener's view joins a window.
    RefPtr<Window> tab_window;
};

// One object serves the opener and its pop-up, because the pop-up gets the opener's client. Lines
// of both browsers therefore land in one log, in the order they happened.
class PopupLifeSpan final : public LifeSpanHandler {
public:
    explicit PopupLifeSpan(std::shared_ptr<PopupLog> log) : m_log(std::move(log)) {}
    bool on_before_popup(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, std::string_view url,
                         std::string_view, WindowOpenDisposition disposition, bool user_gesture,
                         BrowserSettings& settings) override {
        (void)browser, (void)frame, (void)user_gesture;
        // An address under the origin is logged as its path, such as /page?title=popped; any other
        // address is logged whole.
        const std::string path(url.starts_with(m_log->origin) ? url.substr(m_log->origin.size()) : url);
        // Logged before the decision, so a cancelled request leaves a line too. A sized
        // window.open gives "before_popup /page?title=popped 5", a plain one ends in 3.
        m_log->lines.push_back(fmt::format("before_popup {} {}", path, static_cast<int>(disposition)));
        // Only pop-ups become windows; the rest are cancelled.
        if (disposition != WindowOpenDisposition::new_popup) return true;
        // The settings come by reference, so this changes those the pop-up is about to be made
        // with. Returning false afterwards lets the creation go on, where true would cancel it.
        settings.chrome_status_bubble = FeatureState::disabled;
        return false;
    }
    void on_after_created(const RefPtr<Browser>& browser) override {
        m_log->created.push_back(browser);
        m_log->lines.push_back("after_created");
    }
    void on_before_close(const RefPtr<Browser>& browser) override {
        m_log->lines.push_back("before_close");
        // The line is logged before the hooks hear of the close, so whatever they do in turn is
        // logged after it.
        if (m_log->hooks) m_log->hooks->closed(browser);
    }

private:
    std::shared_ptr<PopupLog> m_log;
};

// The page hooks act the model's pages; titles tell which page loaded.
class PopupLoad final : public LoadHandler {
public:
    explicit PopupLoad(std::shared_ptr<PopupLog> log) : m_log(std::move(log)) {}
    void on_load_start(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, TransitionType) override {
        if (m_log->hooks) m_log->hooks->committed(browser, frame);
    }
    void on_load_end(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, int) override {
        if (m_log->hooks) m_log->hooks->loaded(browser, frame);
    }

private:
    std::shared_ptr<PopupLog> m_log;
};

class PopupDisplay final : public DisplayHandler {
public:
    explicit PopupDisplay(std::shared_ptr<PopupLog> log) : m_log(std::move(log)) {}
    // Titles of the opener arrive here as well as those of the pop-up, and the line does not tell
    // which browser sent them. The test tells them apart by the text "popped".
    void on_title_change(const RefPtr<Browser>&, std::string_view title) override {
        m_log->lines.push_back(fmt::format("title {}", title));
    }

private:
    std::shared_ptr<PopupLog> m_log;
};

class PopupClient final : public Client {
public:
    // The handlers are made once and share the log, so the getters below return the same objects
    // for whichever browser asks.
    explicit PopupClient(std::shared_ptr<PopupLog> log)
        : m_life(make_ref<PopupLifeSpan>(log)), m_load(make_ref<PopupLoad>(log)),
          m_display(make_ref<PopupDisplay>(log)) {}
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return m_life; }
    RefPtr<LoadHandler> get_load_handler() override { return m_load; }
    RefPtr<DisplayHandler> get_display_handler() override { return m_display; }

private:
    RefPtr<LifeSpanHandler> m_life;
    RefPtr<LoadHandler> m_load;
    RefPtr<DisplayHandler> m_display;
};

// The pop-up's window: a child of the tab's.
class ChildWindowDelegate final : public WindowDelegate {
public:
    ChildWindowDelegate(std::shared_ptr<PopupLog> log, RefPtr<BrowserView> view)
        : m_log(std::move(log)), m_view(std::move(view)) {}
    void on_window_created(const RefPtr<Window>& window) override {
        // The view goes in before the window is shown, so the window appears with the pop-up's
        // page as its content.
        window->add_child_view(m_view);
        window->show();
    }
    // Gives up the delegate's reference to the view along with the window, so the delegate cannot
    // keep the view alive after it.
    void on_window_destroyed(const RefPtr<Window>&) override { m_view.reset(); }
    // Returning the tab's window is what makes the new window its child. The two flags are left as
    // they came, and the line logged shows when the engine asked.
    RefPtr<Window> get_parent_window(const RefPtr<Window>&, bool&, bool&) override {
        m_log->lines.push_back("get_parent_window");
        return m_log->tab_window;
    }

private:
    std::shared_ptr<PopupLog> m_log;
    RefPtr<BrowserView> m_view;
};

class PopupViewDelegate final : public BrowserViewDelegate {
public:
    explicit PopupViewDelegate(std::shared_ptr<PopupLog> log) : m_log(std::move(log)) {}
    void on_browser_created(const RefPtr<BrowserView>& view, const RefPtr<Browser>& browser) override {
        if (m_log->hooks) m_log->hooks->browser_created(view, browser);
    }
    // Settings and client are left untouched, so the pop-up keeps the opener's client. The new
    // delegate writes to the same log, which keeps the sequence in one place.
    RefPtr<BrowserViewDelegate> get_delegate_for_popup_browser_view(const RefPtr<BrowserView>&, BrowserSettings&,
                                                                    RefPtr<Client>&, bool is_devtools) override {
        m_log->lines.push_back(fmt::format("delegate_for_popup devtools={:d}", is_devtools));
        return make_ref<PopupViewDelegate>(m_log);
    }
    bool on_popup_browser_view_created(const RefPtr<BrowserView>& view, const RefPtr<BrowserView>& popup,
                                       bool is_devtools) override {
        // Null views are let through as null browsers, so a missing one shows up as opener=0 or
        // browser=0 in the log instead of crashing the test.
        auto opener = view ? view->browser() : nullptr;
        auto browser = popup ? popup->browser() : nullptr;
        m_log->lines.push_back(fmt::format("popup_view_created opener={:d} browser={:d} devtools={:d}",
                                           opener != nullptr, browser != nullptr, is_devtools));
        if (m_log->hooks && browser) m_log->hooks->browser_created(popup, browser);
        // The line above is pushed before this call because creating the window asks for its
        // parent: "get_parent_window" has to follow "popup_view_created" in the expected order.
        if (auto window = cef_window_create_top_level(make_ref<ChildWindowDelegate>(m_log, popup))) {
            m_log->windows.push_back(window);
        }
        // True tells the engine that this delegate has taken charge of the pop-up's view, so it
        // makes no window of its own for it.
        return true;
    }

private:
    std::shared_ptr<PopupLog> m_log;
};

template <class H>
class ContractPopup : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractPopup, ContractEngines, EngineNames);

TYPED_TEST(ContractPopup, APopupWithFeaturesBecomesTheViewDelegatesWindowAndATabRequestIsOnlyAsked) {
    struct Row {
        const char* name;
        std::string features;
        int disposition;
        bool window;
    };
    const Row rows[] = {
        {"window.open with a size asks for a pop-up", "width=300,height=200", 5, true},
        {"a plain window.open asks for a tab", "", 3, false},
    };
    auto context = this->profile("p");
    // Each row has its own log, client and windows, but the profile and the server are shared, so
    // the end of the loop has to clean up after the row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto log = std::make_shared<PopupLog>();
        log->hooks = this->harness().page_hooks();
        log->origin = this->server().origin();
        auto client = make_ref<PopupClient>(log);
        auto view =
            cef_browser_view_create(client,
                                    this->page("/open", {{"url", "/page?title=popped"}, {"features", row.features}}),
                                    BrowserSettings{}, context, make_ref<PopupViewDelegate>(log));
        log->tab_window = cef_window_create_top_level(make_ref<WindowDelegate>());
        ASSERT_TRUE(view && log->tab_window);
        log->tab_window->add_child_view(view);
        log->tab_window->show();
        const std::string asked = fmt::format("before_popup /page?title=popped {}", row.disposition);
        ASSERT_TRUE(this->wait([&] { return count_of(log->lines, asked) == 1; })) << joined(log->lines);
        if (row.window) {
            ASSERT_TRUE(this->wait([&] { return count_of(log->lines, "title popped") == 1; })) << joined(log->lines);
            // The opener's client saw both browsers made; the view delegate
            // was offered the pop-up before its creation was reported.
            EXPECT_EQ(log->created.size(), 2u);
            Lines road;
            // Starts at the request, leaving out how the opener itself was made. The opener's
            // titles may fall anywhere in between, so titles other than the pop-up's are dropped
            // before the order is compared.
            for (auto it = std::find(log->lines.begin(), log->lines.end(), asked); it != log->lines.end(); ++it) {
                if (!it->starts_with("title ") || *it == "title popped") road.push_back(*it);
            }
            EXPECT_EQ(road,
                      (Lines{asked, "delegate_for_popup devtools=0", "popup_view_created opener=1 browser=1 devtools=0",
                             "get_parent_window", "after_created", "title popped"}))
                << joined(log->lines);
            ASSERT_EQ(log->windows.size(), 1u);
            EXPECT_TRUE(log->windows[0]->is_visible());
        } else {
            ASSERT_TRUE(this->server().wait_for_hit("open", kPatience));
            // A condition that is never true makes this wait last the whole grace time, giving a
            // wrongly made pop-up the chance to appear. Its result is known beforehand and is
            // ignored.
            this->wait([] { return false; }, kGrace);
            EXPECT_EQ(log->created.size(), 1u) << "a cancelled pop-up is never made";
            EXPECT_EQ(count_of(log->lines, "title popped"), 0u) << "and its page never runs";
            EXPECT_TRUE(log->windows.empty());
        }
        for (auto& window : log->windows) window->close();
        log->tab_window->close();
        // Expects one close for each browser made: two in the pop-up row, one in the tab row.
        ASSERT_TRUE(this->wait([&] { return count_of(log->lines, "before_close") == log->created.size(); }))
            << joined(log->lines);
        // Without this the next row's wait for the "open" hit could be met by a hit of this row.
        this->server().clear_hits();
        // The log holds windows and browsers while their delegates and handlers hold the log.
        // Emptying it here keeps them from holding one another alive.
        log->windows.clear();
        log->tab_window.reset();
        log->created.clear();
    }
}

}  // namespace
}  // namespace bc::platform::cef::contract
