/*
 * Tests running the extractor in a child process by pointing parse_in_child at a stand-alone test
 * program and checking what comes back to the caller. The fixture sets the child program and the
 * deadline, which are process-wide, and puts the defaults back after each test. A mode argument
 * makes the program crash, hang or answer short; the tests then compare the exact error text and
 * check that no child and no descriptor is left behind. The last test calls from many threads at
 * once to check the limit on running children.
 */
#include "plugins/agent/tools/page_extraction/child.hpp"

#include <dirent.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "plugins/agent/tools/page_extraction/testing/fixture.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace bc::plugins::agent::tools::page_extraction {
namespace {

// The count includes "." and ".." and the descriptor opendir itself holds, so it is too high by
// the same amount each time. Use it to compare two calls, not as a true number.
std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir && ::readdir(dir)) ++count;
    if (dir) ::closedir(dir);
    return count;
}

// No child of ours is left, reaped or not.
void expect_no_children() {
    // waitpid gives 0 while a child still runs and a pid for one that ended unreaped; -1 with
    // ECHILD means there is none at all. Clearing errno first keeps an old ECHILD from passing the
    // check.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class ExtractionChild : public ::testing::Test {
protected:
    void SetUp() override {
        testing::set_child_program(BC_PAGE_EXTRACT_TEST_CHILD);
        // Longer than the default 10 s, so a slow or loaded machine does not turn an ordinary
        // extraction into a deadline error.
        testing::set_child_deadline(std::chrono::seconds(30));
    }
    void TearDown() override {
        testing::set_child_program({});
        testing::set_child_deadline(std::chrono::seconds(10));
    }
};

TEST_F(ExtractionChild, AnswersAsTheExtractorDoesInProcess) {
    for (const char* file : {"news.html", "cyrillic.html", "link_list.html", "hostile.html"}) {
        SCOPED_TRACE(file);
        const std::string html = test_pages::read(file);
        const auto in_child = parse_in_child(html, std::string_view("https://pages.example/a"));
        ASSERT_TRUE(in_child) << in_child.error();
        // The same call in this process gives the expected value, so a difference points at the
        // trip to the child and back.
        const ParseResult here = extract_readable(html, std::string_view("https://pages.example/a"));
        EXPECT_EQ(in_child->outcome, here.outcome);
        EXPECT_EQ(in_child->article, here.article);
    }
    // 50,001 elements pass the extractor's limit. The child still answers properly, so the result
    // holds a value whose outcome is Failed; the error side is kept for trouble with the child
    // itself.
    const auto failed = parse_in_child(
        std::string(60'000, 'x').insert(0, "<html><body>") +
            [] {
                std::string tags;
                for (int i = 0; i < 50'001; ++i) tags += "<i>";
                return tags;
            }(),
        std::nullopt);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->outcome, ParseOutcome::Failed);
    EXPECT_EQ(failed->error, "the page has more than 50000 elements");
    expect_no_children();
}

TEST_F(ExtractionChild, AChildThatMisbehavesEndsInAClearErrorAndIsReaped) {
    testing::set_child_deadline(std::chrono::milliseconds(700));
    struct Case {
        const char* mode;
        std::string error;
    };
    // The mode half-then-hang must end as a deadline error: a partial answer neither completes the
    // call nor stops the clock.
    const std::vector<Case> cases = {
        {"abort", "the extraction process was killed by SIGABRT"},
        {"hang", "the extraction process was killed after 700 ms without an answer"},
        {"spin", "the extraction process was killed after 700 ms without an answer"},
        {"half", "the extraction process gave a short answer (4 bytes)"},
        {"half-then-hang", "the extraction process was killed after 700 ms without an answer"},
    };
    const std::size_t descriptors = open_descriptors();
    const std::string html = test_pages::read("news.html");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        testing::set_child_program(BC_PAGE_EXTRACT_TEST_CHILD, {c.mode});
        const auto result = parse_in_child(html, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        expect_no_children();
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    // A program that cannot be executed must give the system's reason, and its pipes must be
    // closed on this path too.
    testing::set_child_program("/nonexistent/extract-child");
    const auto missing = parse_in_child(html, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the extraction process could not start: No such file or directory");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ExtractionChild, ALargeSourceIsRefusedBeforeAnyChild) {
    // With a program that cannot start, any attempt to launch a child would give the "could not
    // start" error instead of the size error expected below.
    testing::set_child_program("/nonexistent/extract-child");
    const std::string html(max_source_bytes + 1, ' ');
    const auto result = parse_in_child(html, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the page's 33554433 bytes of HTML pass the limit of 33554432 bytes");
}

TEST_F(ExtractionChild, ThousandsOfAttributesOnOneTagEndAtTheDeadline) {
    testing::set_child_deadline(std::chrono::milliseconds(1500));
    std::string html = "<html><body><div";
    // About 700 KB in all, far below max_source_bytes, so the size check lets the page through to
    // the child.
    for (int i = 0; i < 80'000; ++i) html += " a" + std::to_string(i) + "=x";
    html += "></div></body></html>";
    const auto result = parse_in_child(html, std::nullopt);
    // Quadratic in libxml2 2.9: the deadline (or, on a fast machine, an answer).
    if (!result) {
        EXPECT_EQ(result.error(), "the extraction process was killed after 1500 ms without an answer");
    } else {
        EXPECT_EQ(result->outcome, ParseOutcome::NotArticleLike);
    }
    expect_no_children();
}

TEST_F(ExtractionChild, NoMoreChildrenRunAtOnceThanTheProcessAllows) {
    testing::reset_peak_children();
    const std::string html = test_pages::read("docs.html");
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; ++i) {
        // The threads just count; the checks run after the joins. With 4 slots, for example, 4
        // children run and the other callers wait, yet all 20 must get their article.
        callers.emplace_back([&] {
            if (auto result = parse_in_child(html, std::nullopt); result && result->outcome == ParseOutcome::Article) {
                ++answered;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 20);
    EXPECT_LE(testing::peak_children(), testing::child_slots());
    EXPECT_GE(testing::peak_children(), 1u);
    expect_no_children();
}

}  // namespace
}  // namespace bc::plugins::agent::tools::page_extraction
