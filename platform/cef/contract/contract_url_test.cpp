// The contract for the URLs a view or load_url is given: what each one shows
// and which handler calls come, and that the browser stays usable after
// every one of them.

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"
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

    enum class Answer { loads, fails };
    struct Row {
        const char* name;
        std::string url;
        // Null: to be pinned against Chromium. Only the engine-neutral facts
        // are asserted then, and `hypothesis` says what we expect.
        std::optional<Answer> pinned;
        // loads: the title shown and the HTTP status; fails: the net error.
        std::string title;
        int code = 0;
        const char* hypothesis = "";
        // loads: the URL committed, when not `url`.
        std::string committed = "";
    };
    const auto unpinned = std::nullopt;
    const std::vector<Row> rows = {
        {"a page of the page server", this->page("/page", {{"title", "row"}}), Answer::loads, "row", 200},
        {"a redirect to a page", this->page("/redirect", {{"to", "/page?title=landed"}}), Answer::loads, "landed", 200,
         "", this->page("/page", {{"title", "landed"}})},
        {"a page answered 404", this->page("/status", {{"code", "404"}}), Answer::loads, "status 404", 404},
        {"about:blank", this->target("about:blank"), unpinned, "", 0,
         "loads, titled \"about:blank\", status 0 (no network response)"},
        {"a data: page", this->target("data:text/html,<title>data</title>data"), unpinned, "", 0,
         "loads, titled \"data\""},
        {"view-source: of a page", this->target("view-source:" + this->server().url("/page", {{"title", "source"}})),
         unpinned, "", 0, "shows the page's source, or Page.navigate refuses the scheme"},
        {"a file: URL of a temp file", this->target("file://" + file_page.string()), unpinned, "", 0,
         "loads, titled \"file\""},
        {"chrome://version", this->target("chrome://version"), unpinned, "", 0,
         "fails: the headless shell has no chrome:// pages"},
        {"javascript:document.title='x'", this->target("javascript:document.title='x'"), unpinned, "", 0,
         "runs in the current page (title x) without a load, or is refused without a handler call"},
        {"not a url", this->target("not a url"), unpinned, "", 0,
         "refused (\"Cannot navigate to invalid URL\") without a handler call"},
        {"http:// without a host", this->target("http://"), unpinned, "", 0,
         "refused (\"Cannot navigate to invalid URL\") without a handler call"},
        {"a URL of 2 MiB", this->target(data_url_of_size(kTwoMiB)), unpinned, "", 0, "loads, titled \"big\""},
        {"a URL of 2 MiB and one byte", this->target(data_url_of_size(kTwoMiB + 1)), unpinned, "", 0,
         "refused: over the URL length limit, without a handler call"},
        // The test resolver rules resolve no host but 127.0.0.1.
        {"an IDN host",
         this->target("http://\u043f\u0440\u0438\u043c\u0435\u0440.\u0438\u0441\u043f\u044b\u0442\u0430\u043d\u0438\u0435/"),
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
        const bool settled = this->wait_settled(tab, mark, row.pinned ? kPatience : 3000ms);
        const Lines lines = tab.since(mark);
        const auto has = [&](const std::string& prefix) {
            return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
        };
        if (row.pinned) {
            ASSERT_TRUE(settled) << joined(lines);
            if (*row.pinned == Answer::loads) {
                const std::string& committed = row.committed.empty() ? row.url : row.committed;
                EXPECT_EQ(count_of(lines, "address main " + committed), 1u) << joined(lines);
                EXPECT_EQ(count_of(lines, "title " + row.title), 1u) << joined(lines);
                EXPECT_EQ(count_of(lines, fmt::format("load_end main {}", row.code)), 1u) << joined(lines);
                EXPECT_EQ(tab.browser->main_frame()->url(), committed);
            } else {
                EXPECT_TRUE(has(fmt::format("load_error main {} ", row.code))) << joined(lines);
            }
        } else {
            report_unpinned(this->engine_name(), row.name, row.hypothesis, joined(lines));
        }

        // Whatever the row did, the browser takes the next page.
        EXPECT_TRUE(tab.browser->is_valid());
        const std::size_t next = tab.mark();
        tab.browser->main_frame()->load_url(after);
        EXPECT_TRUE(this->wait_line(tab, next, "load_end main 200")) << joined(tab.since(next));
        EXPECT_TRUE(this->wait_line(tab, next, "title after")) << joined(tab.since(next));
        EXPECT_EQ(tab.browser->main_frame()->url(), after);
        this->close(tab);
        EXPECT_EQ(count_of(tab.lines(), "before_close"), 1u);
    }
}

}  // namespace
}  // namespace bc::platform::cef::contract
