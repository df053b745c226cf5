// The contract for the URLs a view or load_url is given: what each one shows
// and which handler calls come, and that the browser stays usable after
// every one of them.

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"
#include "platform/cef/contract/testing_handler_order.hpp"
#include "platform/cef/url_display/url_display.hpp"

namespace bc::platform::cef::contract {
namespace {

using namespace std::chrono_literals;

template <class H>
class ContractUrls : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractUrls, ContractEngines, EngineNames);

// A data: page of exactly `size` bytes titled "big".
std::string data_url_of_size(std::size_t size) {
    std::string url = "data:text/html,<title>big</title><!--";
    const std::string end = "-->";
    url.append(size - url.size() - end.size(), 'x');
    return url + end;
}

constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

TYPED_TEST(ContractUrls, EveryUrlGivesItsPinnedAnswerAndLeavesTheBrowserUsable) {
    const auto file_page = this->harness().folders().root / "file-page.html";
    std::ofstream(file_page) << "<!doctype html><title>file</title><p>file</p>\n";
    const std::string lookalike = "http://\u0430pple.com/";  // a Cyrillic "a", then Latin letters
    EXPECT_EQ(cef_format_url_for_security_display(lookalike), "http://xn--pple-43d.com");

    // loads: the page shows; fails: the load fails with a net error (an
    // error page may follow); refused: the engine refuses the URL before any
    // load, and on_load_error is the only call after on_before_browse; script:
    // a javascript: URL runs in the page that is shown (where the engine runs
    // scripts) and its navigation is aborted, with no commit and no load.
    enum class Answer { loads, fails, refused, script };
    struct Row {
        const char* name;
        std::string url;
        // Null: not pinned. Only the engine-neutral facts are asserted then,
        // and `hypothesis` says what we expect.
        std::optional<Answer> pinned;
        // loads: the title shown and the HTTP status; fails and refused: the
        // net error.
        std::string title;
        int code = 0;
        const char* hypothesis = "";
        // loads: the URL committed, when not `url`.
        std::string committed = "";
        // How long the row's load may take.
        std::chrono::milliseconds patience = kPatience;
    };
    const std::string source = this->server().url("/page", {{"title", "source"}});
    const std::vector<Row> rows = {
        {"a page of the page server", this->page("/page", {{"title", "row"}}), Answer::loads, "row", 200},
        {"a redirect to a page", this->page("/redirect", {{"to", "/page?title=landed"}}), Answer::loads, "landed", 200,
         "", this->page("/page", {{"title", "landed"}})},
        {"a page answered 404", this->page("/status", {{"code", "404"}}), Answer::loads, "status 404", 404},
        // A document without a network response ends as 200.
        {"about:blank", this->target("about:blank"), Answer::loads, "about:blank", 200},
        {"a data: page", this->target("data:text/html,<title>data</title>data"), Answer::loads, "data", 200},
        // Chromium commits the page's own URL and names the tab after the source view.
        {"view-source: of a page", this->target("view-source:" + source), Answer::loads,
         "view-source:" + default_title(source), 200, "", source},
        {"a file: URL of a temp file", this->target("file://" + file_page.string()), Answer::loads, "file", 200},
        // The browser's own pages (the full binary has them, the headless
        // shell none) are no pages for a tab: refused as an invalid URL.
        {"chrome://version", this->target("chrome://version"), Answer::refused, "", kErrInvalidUrl},
        {"javascript:document.title='x'", this->target("javascript:document.title='x'"), Answer::script, "x",
         kErrAborted},
        {"not a url", this->target("not a url"), Answer::refused, "", kErrInvalidUrl},
        {"http:// without a host", this->target("http://"), Answer::refused, "", kErrInvalidUrl},
        // The longest URL Chromium takes. Its own work grows with the URL (about
        // 4 s per MiB on a busy machine before our layer sees anything), so
        // the row waits longer.
        {"a URL of 2 MiB", this->target(data_url_of_size(kTwoMiB)), Answer::loads, "big", 200, "", "", 60s},
        // Over Chromium's URL length limit.
        {"a URL of 2 MiB and one byte", this->target(data_url_of_size(kTwoMiB + 1)), Answer::refused, "", kErrAborted},
        // The test resolver rules resolve no host but 127.0.0.1.
        {"an IDN host",
         this->target(
             "http://\u043f\u0440\u0438\u043c\u0435\u0440.\u0438\u0441\u043f\u044b\u0442\u0430\u043d\u0438\u0435/"),
         Answer::fails, "", kErrNameNotResolved},
        {"a Latin and Cyrillic look-alike host", this->target(lookalike), Answer::fails, "", kErrNameNotResolved},
    };

    auto context = this->profile("p");
    const std::string start = this->page("/page", {{"title", "start"}});
    const std::string after = this->page("/page", {{"title", "after"}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tab tab = this->open(start, context);
        const std::size_t mark = tab.mark();
        tab.browser->main_frame()->load_url(row.url);
        const std::string refusal = fmt::format("load_error main {} {}", row.code, short_text(row.url));
        const bool refused = row.pinned == Answer::refused || row.pinned == Answer::script;
        const bool runs_script = row.pinned == Answer::script && !this->harness().missing(Capability::javascript);
        bool settled = false;
        if (refused) {
            settled = this->wait_line(tab, mark, refusal);
            if (runs_script) settled = this->wait_line(tab, mark, "title " + row.title) && settled;
        } else {
            settled = this->wait_settled(tab, mark, row.pinned ? row.patience : 3000ms);
        }
        // Whatever the row did, the browser takes the next page. After a
        // refusal that load is also what shows that nothing of the row came
        // late: the tab's calls come in order, so the row's own lines end
        // where the next load's begin, and those are the next load's alone.
        const auto take_next_page = [&] {
            EXPECT_TRUE(tab.browser->is_valid());
            const std::size_t next = tab.mark();
            tab.browser->main_frame()->load_url(after);
            EXPECT_TRUE(this->wait_line(tab, next, "load_end main 200")) << joined(tab.since(next));
            EXPECT_TRUE(this->wait_line(tab, next, "title after")) << joined(tab.since(next));
            EXPECT_TRUE(this->wait_settled(tab, next)) << joined(tab.since(next));
            EXPECT_EQ(tab.browser->main_frame()->url(), after);
            return next;
        };
        Lines lines;
        if (refused) {
            EXPECT_FALSE(tab.browser->is_loading());
            EXPECT_EQ(tab.browser->main_frame()->url(), start);
            const std::size_t next = take_next_page();
            lines = tab.since(mark);
            const Lines next_lines(lines.begin() + static_cast<std::ptrdiff_t>(next - mark), lines.end());
            lines.resize(next - mark);
            const std::string shown = runs_script ? row.title : "start";
            EXPECT_EQ(next_lines, order::load(after, "after", "explicit", {false, false}, {true, false}, shown));
        } else {
            lines = tab.since(mark);
        }
        const auto has = [&](const std::string& prefix) {
            return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
        };
        if (row.pinned) {
            ASSERT_TRUE(settled) << joined(lines);
            if (*row.pinned == Answer::loads) {
                const std::string& committed = row.committed.empty() ? row.url : row.committed;
                EXPECT_EQ(count_of(lines, "address main " + short_text(committed)), 1u) << joined(lines);
                EXPECT_EQ(count_of(lines, "title " + row.title), 1u) << joined(lines);
                EXPECT_EQ(count_of(lines, fmt::format("load_end main {}", row.code)), 1u) << joined(lines);
                EXPECT_EQ(tab.browser->main_frame()->url(), committed);
            } else if (*row.pinned == Answer::fails) {
                EXPECT_TRUE(has(fmt::format("load_error main {} ", row.code))) << joined(lines);
            } else if (*row.pinned == Answer::script) {
                EXPECT_FALSE(has("address main")) << joined(lines);
                EXPECT_FALSE(has("loading_state true")) << joined(lines);
                if (runs_script) {
                    EXPECT_EQ(count_of(lines, "title " + row.title), 1u) << joined(lines);
                }
            } else {
                EXPECT_EQ(lines, (Lines{"before_browse " + short_text(row.url), refusal}));
            }
        } else {
            report_unpinned(this->engine_name(), row.name, row.hypothesis, joined(lines));
        }

        if (!refused) take_next_page();
        this->close(tab);
        EXPECT_EQ(count_of(tab.lines(), "before_close"), 1u);
    }
}

}  // namespace
}  // namespace bc::platform::cef::contract
