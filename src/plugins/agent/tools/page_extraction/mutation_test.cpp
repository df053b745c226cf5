/*
 * Feeds thousands of damaged pages to extract_readable and checks that each one ends in a
 * well-formed result. Every round picks a fixture page, applies one to eight random edits and runs
 * the extractor in this process, not in a child, so a crash or a sanitizer report stops the test
 * itself. Articles are checked for a valid title and inert content, failures for a reason.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugins/agent/tools/page_extraction/article.hpp"
#include "plugins/agent/tools/page_extraction/testing/fixture.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::page_extraction {
namespace {

// Mangled fixture pages (byte flips, tag splices, truncations, deep
// wrappings) each end in one of the extractor's outcomes, and whatever comes
// out is valid UTF-8 without active markup. Meant to run under the sanitizers
// too; the seed is fixed so a failure repeats.
TEST(ArticleMutations, EveryMangledPageEndsInAnOutcome) {
    const std::vector<std::string> files = {"news.html",
                                            "blog.html",
                                            "docs.html",
                                            "forum.html",
                                            "hostile.html",
                                            "cyrillic.html",
                                            "jsonld.html",
                                            "base_href.html",
                                            "link_list.html",
                                            "broken_jsonld.html",
                                            "nested_table_body.html"};
    std::vector<std::string> pages;
    for (const auto& file : files) pages.push_back(test_pages::read(file));
    // Pieces that open or close special parsing states, carry script, or are bad bytes. The NUL
    // needs its explicit length, since a plain "\0" literal would make an empty string.
    const std::vector<std::string> splices = {"<script>",
                                              "</script>",
                                              "<svg>",
                                              "<math>",
                                              "<table>",
                                              "<body>",
                                              "<template>",
                                              "</p>",
                                              "<a href='javascript:x'>",
                                              "<!--",
                                              "-->",
                                              "<![CDATA[",
                                              "<img src=data:text/html,x>",
                                              "<base href=vbscript:x>",
                                              "\xff",
                                              std::string("\0", 1),
                                              "&#0;",
                                              "<p onclick=x>"};
    // The generator's sequence is fixed by the standard, and plain remainders are used instead of
    // library distributions, which may differ between platforms. Its state runs on from round to
    // round, so repeating round 700 means running the earlier ones too, and changing a list above
    // changes the rounds.
    std::mt19937 random(20261219);
    constexpr int rounds = 2'000;
    for (int round = 0; round < rounds; ++round) {
        std::string page = pages[random() % pages.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        // A truncation at 0 empties the page; the loop must stop there, because the next line
        // would divide by zero.
        for (int e = 0; e < edits && !page.empty(); ++e) {
            const std::size_t at = random() % page.size();
            switch (random() % 4) {
                // Flips a single bit: '<' (0x3C) with bit 1 flipped becomes '>' (0x3E).
                case 0: page[at] = static_cast<char>(page[at] ^ (1 << (random() % 8))); break;
                case 1: page.insert(at, splices[random() % splices.size()]); break;
                case 2: page.resize(at); break;
                default: {
                    // Up to 2,999 levels for one edit, so eight such edits can nest 23,992 deep.
                    // Later edits may then land inside the wrapping and unbalance it.
                    const int depth = static_cast<int>(random() % 3000);
                    std::string open;
                    std::string close;
                    for (int d = 0; d < depth; ++d) {
                        open += "<div>";
                        close += "</div>";
                    }
                    page = open + page + close;
                }
            }
        }
        SCOPED_TRACE(round);
        const ParseResult result = extract_readable(page, std::string_view("https://mutated.example/page"));
        switch (result.outcome) {
            case ParseOutcome::Article: {
                ASSERT_TRUE(util::text::is_valid_utf8(result.article.title));
                test_pages::expect_inert(result.article.content);
                // A failed check inside expect_inert ends at most that helper, so the test stops
                // here itself, at the first bad page, instead of repeating the failure for later
                // rounds.
                if (::testing::Test::HasFailure()) return;
                break;
            }
            case ParseOutcome::NotArticleLike: break;
            // A failure must say why, since callers put this text in their log.
            case ParseOutcome::Failed: ASSERT_FALSE(result.error.empty()); break;
        }
    }
}

}  // namespace
}  // namespace bc::plugins::agent::tools::page_extraction
