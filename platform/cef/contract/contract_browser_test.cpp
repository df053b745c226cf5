// The contract of a browser's life: creation and close, the beforeunload
// page, navigation with its handler order, and the window around it.

#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

// Checks a browser from creation to close against each engine in the typed list. A test opens a
// tab on a page of the test server, acts on the browser or its window, waits, and then compares
// the handler calls recorded in the tab's lines with an expected sequence. What the page itself
// saw, such as its beforeunload event or its viewport size, arrives separately as hits on the
// server. Since handlers and hits come asynchronously, a check of them follows a bounded wait,
// while checks of the window's own state read it directly after the call.
template <class H>
class ContractBrowser : public ContractTest<H> {};
// GoogleTest needs the type list bound to the suite before the first TYPED_TEST; each test below
// then runs once per engine type.
TYPED_TEST_SUITE(ContractBrowser, ContractEngines, EngineNames);

TYPED_TEST(ContractBrowser, AfterCreatedComesOnceBeforeTheOneBeforeClose) {
    enum class Closer { host, window };
    struct Row {
        const char* name;
        Closer closer;
        bool before_creation;
    };
    const Row rows[] = {
        {"the host closes it after its creation", Closer::host, false},
        {"the host closes it before its creation was reported", Closer::host, true},
        {"its window closes after its creation", Closer::window, false},
        {"its window closes before its creation was reported", Closer::window, true},
    };
    auto context = this->profile("p");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TabOptions options;
        // Waiting for nothing lets the close overtake the report of the creation, which the
        // created() check below confirms is still 0 at that point; the other rows close a page
        // that has fully loaded.
        options.wait = row.before_creation ? TabOptions::Wait::nothing : TabOptions::Wait::loaded;
        Tab tab = this->open(this->page("/page", {{"title", "created"}}), context, options);
        ASSERT_TRUE(tab.browser);
        EXPECT_EQ(tab.client->created(), row.before_creation ? 0u : 1u);
        if (row.closer == Closer::host) {
            tab.browser->host()->close_browser(true);
        } else {
            tab.window->close();
        }
        ASSERT_TRUE(this->wait([&] { return tab.client->closed() > 0; }));
        // A browser opened after it and loaded: whatever the closed one
        // still had to say would have come before this one's load ended.
        Tab marker = this->open(this->page("/page", {{"title", "marker"}}), context);

        // Read only after the marker has loaded, so a late or repeated call for the closed browser
        // would show up in the counts and in the last line.
        const Lines& lines = tab.lines();
        EXPECT_EQ(count_of(lines, "after_created"), 1u) << joined(lines);
        EXPECT_EQ(count_of(lines, "before_close"), 1u) << joined(lines);
        EXPECT_EQ(lines.front(), "after_created");
        EXPECT_EQ(lines.back(), "before_close") << "nothing after on_before_close";
        // The test still holds its reference, so the object outlives the close; it must then
        // report itself invalid and have no main frame.
        EXPECT_FALSE(tab.browser->is_valid());
        EXPECT_EQ(tab.browser->main_frame(), nullptr);
        // Closing through the host may leave the window open, while the window rows have already
        // closed theirs.
        if (tab.window && !tab.window->is_closed()) tab.window->close();
        this->close(marker);
    }
}

// A sub-frame's load end names the frame's document (after a redirect, the
// address it landed on) and the status it came with.
TYPED_TEST(ContractBrowser, ASubFramesLoadEndNamesItsDocumentAndItsStatus) {
    struct Row {
        const char* name;
        const char* src;
        const char* landed;
        int status;
    };
    // Only the redirect row lands elsewhere than its src. Its target is percent-encoded so that
    // the title stays part of the "to" parameter: %3F is "?" and %3D is "=", which gives
    // /page?title=moved.
    const Row rows[] = {
        {"a page", "/page?title=child", "/page?title=child", 200},
        {"a missing page", "/status?code=404&text=gone", "/status?code=404&text=gone", 404},
        {"a server error", "/status?code=500&text=down", "/status?code=500&text=down", 500},
        {"a redirect", "/redirect?to=/page%3Ftitle%3Dmoved", "/page?title=moved", 200},
    };
    auto context = this->profile("p");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tab tab = this->open(this->page("/frame", {{"src", row.src}}), context);
        ASSERT_TRUE(this->wait([&] { return !tab.client->sub_frame_loads().empty(); })) << joined(tab.lines());
        // Compares the whole list, so a second load end recorded by now fails the row as much as a
        // wrong address or status does.
        EXPECT_EQ(tab.client->sub_frame_loads(),
                  (std::vector<SubFrameLoad>{{this->server().url(row.landed), row.status}}));
        this->close(tab);
    }
}

TYPED_TEST(ContractBrowser, TheBeforeunloadPageClosesWithAndWithoutForce) {
    // A close without force runs the page's beforeunload handler; Chromium
    // shows its dialog only once the user interacted with the page, and the
    // layer accepts the dialog of a close it asked for. So every close goes
    // through, and force skips both the handler and the dialog.
    struct Row {
        const char* name;
        bool click;
        bool force;
        bool handler_runs;
        bool dialog;
    };
    const Row rows[] = {
        {"without force and untouched: the handler runs, no dialog", false, false, true, false},
        {"without force after a click: the handler runs, its dialog is accepted", true, false, true, true},
        {"with force and untouched: nothing runs", false, true, false, false},
        {"with force after a click: nothing runs", true, true, false, false},
    };
    auto context = this->profile("p");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one server, and a beforeunload hit left by an earlier row would satisfy
        // the wait of a row that expects none.
        this->server().clear_hits();
        Tab tab = this->open(this->page("/beforeunload"), context);
        // The address and the identifier are taken while the browser is open, because a closed
        // browser has no main frame to ask. The identifier also ties the log line to this row's
        // browser.
        const std::string url = tab.browser->main_frame()->url();
        const std::string accepted =
            fmt::format("beforeunload dialog of browser {} accepted during its close", tab.browser->identifier());
        if (row.click) {
            ASSERT_TRUE(this->click(tab));
        }
        this->close(tab, row.force);
        EXPECT_EQ(count_of(tab.lines(), "before_close"), 1u);
        EXPECT_FALSE(tab.browser->is_valid());
        // An expected hit ends the wait as soon as it arrives, but its absence can only be shown
        // by letting the whole bound pass, so the two cases use different bounds.
        const auto hit = this->wait_hit("beforeunload", {}, row.handler_runs ? kPatience : kGrace);
        EXPECT_EQ(hit.has_value(), row.handler_runs);
        if (hit) {
            EXPECT_EQ(hit->value, url);
        }
        EXPECT_EQ(this->harness().logged(accepted), row.dialog ? 1u : 0u);
    }
}

TYPED_TEST(ContractBrowser, NavigationHistoryReloadAndStopCallTheHandlersInOrder) {
    auto context = this->profile("p");
    const std::string a = this->page("/page", {{"title", "a"}});
    const std::string b = this->page("/page", {{"title", "b"}});
    const std::string never = this->page("/never");
    Tab tab = this->open(a, context);
    // The first tab's lines hold the creation followed by the load, so the expected sequence is
    // joined from both before comparing.
    Lines first = order::created();
    for (auto& line : order::load(a, "a", "explicit", {}, {}, "")) first.push_back(line);
    EXPECT_EQ(tab.lines(), first);

    struct Step {
        const char* name;
        std::function<void()> act;
        Lines expected;
        bool loading_after;
    };
    const auto& browser = tab.browser;
    // The steps depend on their order, as each starts from the history the one before left. The
    // two flag pairs are can-go-back and can-go-forward before and after the step: go_back starts
    // at b with {true, false} and ends at a with {false, true}, and go_forward reverses that. The
    // page that never finishes is committed but keeps loading, which gives stop_load something to
    // stop.
    const Step steps[] = {
        {"load_url b", [&] { browser->main_frame()->load_url(b); },
         order::load(b, "b", "explicit", {false, false}, {true, false}, "a"), false},
        {"go_back to a", [&] { browser->go_back(); },
         order::load(a, "a", "back_forward", {true, false}, {false, true}, "b"), false},
        {"go_forward to b", [&] { browser->go_forward(); },
         order::load(b, "b", "back_forward", {false, true}, {true, false}, "a"), false},
        {"reload b", [&] { browser->reload(); }, order::load(b, "b", "reload", {true, false}, {true, false}, "b"),
         false},
        {"load_url the never-ending page", [&] { browser->main_frame()->load_url(never); },
         order::committed(never, "never", "explicit", {true, false}, "b"), true},
        {"stop_load", [&] { browser->stop_load(); }, order::stopped(never, {true, false}), false},
        {"load_url a after the stop", [&] { browser->main_frame()->load_url(a); },
         order::load(a, "a", "explicit", {true, false}, {true, false}, "never"), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Taken before the action, so that no line it causes is missed and the lines of earlier
        // steps are left out.
        const std::size_t mark = tab.mark();
        step.act();
        ASSERT_TRUE(this->wait_line(tab, mark, step.expected.back())) << joined(tab.since(mark));
        // The last expected line may also occur earlier in the sequence, so seeing it does not
        // prove the step is complete. This gives the remaining lines time to arrive; its result is
        // ignored because the comparison below decides.
        this->wait([&] { return tab.since(mark).size() >= step.expected.size(); }, kGrace);
        EXPECT_EQ(tab.since(mark), step.expected);
        EXPECT_EQ(browser->is_loading(), step.loading_after);
    }
    // The history now runs a, b, never, a with the last entry current, so there is something to go
    // back to and nothing ahead.
    EXPECT_EQ(browser->main_frame()->url(), a);
    EXPECT_TRUE(browser->can_go_back());
    EXPECT_FALSE(browser->can_go_forward());
    this->close(tab);
}

TYPED_TEST(ContractBrowser, TheWindowAsksItsDelegateAndItsBoundsAreThePagesViewport) {
    auto context = this->profile("p");
    TabOptions options;
    options.bounds = {40, 30, 1000, 700};
    Tab tab = this->open(this->page("/tall"), context, options);
    // Passes over hits of other sizes, such as one sent before a resize took effect. A missing
    // width or height reads as -1 and so never matches.
    auto viewport = [&](int width, int height) {
        return this->wait_hit("viewport", [&](const Hit& hit) {
            const Json v = hit_json(hit);
            return v.is_object() && v.value("width", -1) == width && v.value("height", -1) == height;
        });
    };
    const auto initial = viewport(1000, 700);
    ASSERT_TRUE(initial) << "the page never saw a 1000 x 700 viewport";
    // The document's height stays at 5000 although only 700 of it is visible, so the page reports
    // its content and its viewport separately.
    EXPECT_EQ(hit_json(*initial).value("scroll_height", 0), 5000);
    EXPECT_EQ(tab.window->bounds(), (Rect{40, 30, 1000, 700}));
    EXPECT_TRUE(tab.window->is_visible());
    EXPECT_NE(tab.window->window_handle(), 0u);

    tab.window->set_bounds({40, 30, 640, 480});
    // The window must answer with its new bounds at once, whereas the page learns of the new size
    // later and is waited for.
    EXPECT_EQ(tab.window->bounds(), (Rect{40, 30, 640, 480}));
    EXPECT_TRUE(viewport(640, 480)) << "the page never saw the new size";

    // A refusal must leave both the window and its browser alive. The same call then succeeds once
    // the delegate allows it, taking the browser along and clearing the window handle to 0.
    tab.window_delegate->set_allow_close(false);
    tab.window->close();
    EXPECT_FALSE(tab.window->is_closed());
    EXPECT_TRUE(tab.browser->is_valid());
    tab.window_delegate->set_allow_close(true);
    tab.window->close();
    ASSERT_TRUE(this->wait([&] { return tab.client->closed() > 0; })) << "the browser did not go with its window";
    EXPECT_TRUE(tab.window->is_closed());
    EXPECT_EQ(tab.window->window_handle(), 0u);
    // The delegate's record covers both attempts, the refused close and the one that went through.
    EXPECT_EQ(tab.window_delegate->lines(), order::window_refused_then_closed());
}

}  // namespace
}  // namespace bc::platform::cef::contract
