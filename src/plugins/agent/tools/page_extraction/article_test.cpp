/*
 * Checks extract_readable on saved pages and on markup built in the tests, and calls
 * writer::clean_url and writer::resolve_base directly. The saved pages carry marker words, so a
 * case can say which parts of a page must survive and which must go without comparing whole
 * output. The built pages cover element counts at the limit, deep nesting, broken bytes and
 * content past the size limit.
 */
#include "plugins/agent/tools/page_extraction/article.hpp"

#include <gtest/gtest.h>

#include "plugins/agent/tools/page_extraction/testing/fixture.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "plugins/agent/tools/page_extraction/writer.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::page_extraction {
namespace {

// The markers are searched for in the written markup, not in its text. So the blog case also
// checks that a less-than sign stays escaped, and the Cyrillic case that letters are written as
// UTF-8 and not as numeric references.
TEST(ArticleExtraction, FixturePagesGiveTheirTitlesAndArticles) {
    struct Case {
        const char* file;
        const char* address;
        ParseOutcome outcome;
        const char* title;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // base_href.html is read under page.example but expects addresses on cdn.example, so the
    // page's own base must win over the address passed in. The NotArticleLike rows leave title and
    // markers empty because the loop stops before using them.
    const std::vector<Case> cases = {
        {"news.html",
         "https://news.example/2026/bridge",
         ParseOutcome::Article,
         "Harbour Bridge Reopens | Daily Tide",
         {"NEWSMARK", "The bridge paragraph 6"},
         {"SCRIPTMARK", "COMMENTMARK", "FOOTERMARK", "ASIDEMARK", "Section 3"}},
        {"blog.html",
         "https://blog.example/posts/1",
         ParseOutcome::Article,
         "Profiling a slow loop",
         {"BLOGMARK", "<pre><code>", "CODEMARK(i)", "i &lt; n", "src=\"https://blog.example/img/flame.png\"",
          "The fix paragraph 3"},
         {"RELATEDMARK"}},
        {"docs.html",
         "https://docs.example/config",
         ParseOutcome::Article,
         "Configuration reference - Tool docs",
         {"DOCSMARK", "TABLEMARK", "<table>"},
         {"SIDEBARMARK"}},
        {"forum.html",
         "https://forum.example/t/1",
         ParseOutcome::Article,
         "Thread: my boat engine stalls",
         {"FORUMMARK0", "FORUMMARK4"},
         {"FOOTERMARK", "New posts"}},
        {"table_layout.html",
         "http://old.example/",
         ParseOutcome::Article,
         "Old style page",
         {"TABLELAYOUTMARK"},
         {"Guestbook"}},
        {"app_shell.html", "https://app.example/", ParseOutcome::NotArticleLike, "", {}, {}},
        {"link_list.html", "https://links.example/", ParseOutcome::NotArticleLike, "", {}, {}},
        {"login_wall.html", "https://wall.example/", ParseOutcome::NotArticleLike, "", {}, {}},
        {"cyrillic.html",
         "https://ru.example/",
         ParseOutcome::Article,
         "Новости гавани",
         {"КИРИЛЛИЦА0", "Мост через гавань снова открыт"},
         {"&#"}},
        {"jsonld.html", "https://ld.example/", ParseOutcome::Article, "The headline from JSON-LD", {"JSONLDMARK"}, {}},
        {"og_title.html", "https://og.example/", ParseOutcome::Article, "The Open Graph title", {"OGMARK"}, {}},
        {"base_href.html",
         "https://page.example/a/b",
         ParseOutcome::Article,
         "Based",
         {"BASEMARK", "href=\"https://cdn.example/base/next.html\"", "src=\"https://cdn.example/base/pic.jpg\""},
         {}},
        {"broken_jsonld.html",
         "https://broken.example/",
         ParseOutcome::Article,
         "Title after broken JSON-LD",
         {"BROKENMARK"},
         {}},
        {"nested_table_body.html", "https://odd.example/", ParseOutcome::Article, "Odd markup", {"ODDARTICLE"}, {}},
        {"hostile.html",
         "https://hostile.example/x",
         ParseOutcome::Article,
         "Hostile",
         {"HOSTILEMARK", "GOODLINK", "href=\"https://good.example/page\"", "src=\"data:image/png;base64,iVBORw0KGgo=\"",
          "Hostile paragraph 4", "ipt&gt;alert("},
         // The split tag leaves only escaped text ("ipt&gt;alert(...)"), as a browser shows it.
         {"HEADSCRIPT",   "ONLOAD",       "ONCLICK",  "SVGSCRIPT",  "MIXEDCASE",  "ENTITY", "BLANKS",
          "TAB",          "'VB'",         "passwd",   "data:text",  "SRCDOC",     "HOVER",  "FORMMARK",
          "evil.example", "TEMPLATEMARK", "MATHMARK", "javascript", "JaVaScRiPt", "x.swf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string html = test_pages::read(c.file);
        // An empty page is NotArticleLike, the very outcome three of the cases expect, so an empty
        // fixture has to fail here or those cases would pass without testing anything.
        ASSERT_FALSE(html.empty());
        const ParseResult result = extract_readable(html, std::string_view(c.address));
        ASSERT_EQ(result.outcome, c.outcome) << result.error;
        if (c.outcome != ParseOutcome::Article) continue;
        EXPECT_EQ(result.article.title, c.title);
        const std::string& content = result.article.content;
        // This holds only for articles within max_content_bytes; a larger one keeps its size but
        // not its content.
        EXPECT_EQ(result.article.content_bytes, content.size());
        EXPECT_TRUE(content.starts_with("<article>") && content.ends_with("</article>")) << content.substr(0, 80);
        for (const auto& marker : c.present) EXPECT_NE(content.find(marker), std::string::npos) << marker;
        for (const auto& marker : c.absent) EXPECT_EQ(content.find(marker), std::string::npos) << marker;
        test_pages::expect_inert(content);

        // The article read again keeps its text.
        const ParseResult again = extract_readable(content, std::string_view(c.address));
        ASSERT_EQ(again.outcome, ParseOutcome::Article);
        // Tags become a space and runs of blanks shrink to one, so the second pass may nest
        // elements differently as long as the words and their order stay the same.
        const auto text_of = [](const std::string& markup) {
            return std::regex_replace(std::regex_replace(markup, std::regex("<[^>]*>"), " "), std::regex("\\s+"), " ");
        };
        EXPECT_EQ(text_of(again.article.content), text_of(content));
    }
}

// Builds paragraphs that pass the pre-check by a known margin. With a one-digit number the text
// has 186 characters, 46 past precheck_min_length, and adds about 6.8 to the sum: two paragraphs
// give 13.6 and fall short of precheck_min_score, three give 20.3 and pass it.
std::string article_paragraphs(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "<p>Paragraph " + std::to_string(i) +
                " tells the story at length, with commas, clauses, and enough words to read like a real article that "
                "someone wrote for people who want to know what happened and why it matters.</p>";
    }
    return text;
}

TEST(ArticleExtraction, HostileShapesEndInAnOutcome) {
    struct Case {
        std::string name;
        std::string html;
        std::vector<ParseOutcome> allowed;
        std::string error;
    };
    std::string elements_at_limit = "<html><body>";
    // html and body count: 49,998 more reach the limit exactly.
    for (std::size_t i = 0; i < max_elements - 2; ++i) elements_at_limit += "<b>x</b>";
    // One element more makes 50,001, the first count that must fail, so the two cases pin the
    // limit to the exact element.
    std::string elements_over = elements_at_limit + "<b>x</b>";
    // The page has 40,009 elements (html, body, 40,000 div, article, six p), fewer than
    // max_elements, so this tests depth and not the count. Whether the article is still found that
    // deep is left open.
    std::string nested = "<html><body>";
    for (int i = 0; i < 40'000; ++i) nested += "<div>";
    nested += "<article>" + article_paragraphs(6) + "</article>";
    std::string unmatched = "<html><body>" + article_paragraphs(6);
    // The limit counts start tags, so these add nothing to it and the article before them must
    // still come out.
    for (int i = 0; i < 300'000; ++i) unmatched += "</i>";
    std::string invalid = "<html><head><title>T\xff\xfe</title></head><body><article>" + article_paragraphs(5) +
                          std::string("<p>NUL\0here \xc3\x28 and \xe2\x82</p>", 24) + "</article></body></html>";
    const std::vector<Case> cases = {
        {"empty", "", {ParseOutcome::NotArticleLike}, ""},
        {"blank", " \n ", {ParseOutcome::NotArticleLike}, ""},
        {"at the element limit", elements_at_limit, {ParseOutcome::NotArticleLike}, ""},
        {"over the element limit", elements_over, {ParseOutcome::Failed}, "the page has more than 50000 elements"},
        {"deep nesting", nested, {ParseOutcome::Article, ParseOutcome::NotArticleLike}, ""},
        {"unmatched end tags", unmatched, {ParseOutcome::Article}, ""},
        {"invalid UTF-8 and NUL", invalid, {ParseOutcome::Article}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseResult result = extract_readable(c.html, std::nullopt);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), result.outcome), c.allowed.end())
            << static_cast<int>(result.outcome) << " " << result.error;
        EXPECT_EQ(result.error, c.error);
        if (result.outcome == ParseOutcome::Article) test_pages::expect_inert(result.article.content);
    }
}

// A bad byte turns into U+FFFD, written EF BF BD. In C3 28 the first byte announces a two-byte
// character but 28 does not continue it, so only C3 is replaced and 28 stays as an opening
// parenthesis. The NUL is replaced too and must not end the text.
TEST(ArticleExtraction, InvalidBytesBecomeReplacementCharacters) {
    // The length 18 is given because a string built from the bare literal would stop at the NUL;
    // count it again when the literal changes.
    const std::string html = "<html><head><title>T\xff</title></head><body><article>" + article_paragraphs(5) +
                             std::string("<p>NUL\0here \xc3\x28</p>", 18) + "</article></body></html>";
    const ParseResult result = extract_readable(html, std::nullopt);
    ASSERT_EQ(result.outcome, ParseOutcome::Article);
    EXPECT_EQ(result.article.title, "T\xEF\xBF\xBD");
    EXPECT_NE(result.article.content.find("NUL\xEF\xBF\xBDhere \xEF\xBF\xBD("), std::string::npos);
}

TEST(ArticleExtraction, ContentPastTheLimitIsReportedBySizeOnly) {
    std::string html = "<html><body><article>";
    while (html.size() < 10'000'000) html += article_paragraphs(50);
    html += "</article></body></html>";
    // The element limit is not what stops it.
    ASSERT_LT(html.size() / 200, max_elements * 10);
    // Long paragraphs reach the size with few elements: each is 2,032 bytes, so ten million bytes
    // take about 4,900 of them. The short ones from article_paragraphs would need more than 50,000
    // and fail the parse instead.
    std::string few = "<html><body><article>";
    const std::string long_paragraph = "<p>" + std::string(2000, 'w') + ", more words follow here.</p>";
    while (few.size() < 10'000'000) few += long_paragraph;
    few += "</article></body></html>";
    const ParseResult result = extract_readable(few, std::nullopt);
    ASSERT_EQ(result.outcome, ParseOutcome::Article) << result.error;
    EXPECT_GT(result.article.content_bytes, max_content_bytes);
    EXPECT_TRUE(result.article.content.empty());
}

// The same address can be kept or refused by where it stands: a PNG data address is refused as a
// link, mailto is refused as an image, and a bare fragment stays as written in a link but is
// resolved for an image.
TEST(ArticleExtraction, AddressesAreCleanedByUse) {
    const std::optional<std::string> base = "https://site.example/dir/page";
    struct Case {
        const char* raw;
        writer::UrlUse use;
        std::optional<std::string> expected;
    };
    // Blanks and letter case must not hide a scheme: the script address with a tab, a newline and
    // mixed case is refused like the plain one.
    const std::vector<Case> cases = {
        {"other", writer::UrlUse::Link, "https://site.example/dir/other"},
        {"/root?q=1#f", writer::UrlUse::Link, "https://site.example/root?q=1#f"},
        {"//cdn.example/x", writer::UrlUse::Image, "https://cdn.example/x"},
        {"  http://a.example/  ", writer::UrlUse::Link, "http://a.example/"},
        {"#section", writer::UrlUse::Link, "#section"},
        {"#section", writer::UrlUse::Image, "https://site.example/dir/page#section"},
        {"MAILTO:someone@example.org", writer::UrlUse::Link, "mailto:someone@example.org"},
        {"mailto:someone@example.org", writer::UrlUse::Image, std::nullopt},
        {"data:image/webp;base64,AAAA", writer::UrlUse::Image, "data:image/webp;base64,AAAA"},
        {"data:image/svg+xml,<svg/>", writer::UrlUse::Image, std::nullopt},
        {"data:image/png;base64,AAAA", writer::UrlUse::Link, std::nullopt},
        {"javascript:alert(1)", writer::UrlUse::Link, std::nullopt},
        {" \tJaVa\nScRiPt:alert(1)", writer::UrlUse::Link, std::nullopt},
        {"vbscript:x", writer::UrlUse::Link, std::nullopt},
        {"file:///etc/passwd", writer::UrlUse::Image, std::nullopt},
        {"http://exa mple.com/", writer::UrlUse::Link, std::nullopt},
        {"ftp://files.example/a", writer::UrlUse::Link, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(writer::clean_url(c.raw, base, c.use), c.expected);
    }
    EXPECT_EQ(writer::clean_url("relative", std::nullopt, writer::UrlUse::Link), std::nullopt);
    // A base that is not a web address leaves the page's address in force. From /x/y, "../z/"
    // starts in the directory /x/ and goes up one, giving /z/. An about:blank page still accepts
    // an absolute base.
    EXPECT_EQ(writer::resolve_base("https://a.example/x/y", "javascript:alert(1)//"), "https://a.example/x/y");
    EXPECT_EQ(writer::resolve_base("https://a.example/x/y", "../z/"), "https://a.example/z/");
    EXPECT_EQ(writer::resolve_base("about:blank", "https://b.example/"), "https://b.example/");
    EXPECT_EQ(writer::resolve_base(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace bc::plugins::agent::tools::page_extraction
