/*
 * Tests the way from a tab's HTML to a saved file, with the extraction done by the test child
 * program. The fixture gives each test its own folder, a session inside it and a capture of the
 * process's log, so a test can check the returned error, the logged lines and the files on disk
 * together. Two tests go through the async runtime, one with a working blocking pool and one after
 * shutdown. The URL check for documents is tested at the end as a plain table.
 */
#include "plugins/agent/tools/page_extraction/extract.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugins/agent/tools/page_extraction/child.hpp"
#include "plugins/agent/tools/page_extraction/document_url.hpp"
#include "plugins/agent/tools/page_extraction/testing/fixture.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent::tools::page_extraction {
namespace {

using browser::page_content::TabSource;

// Keeps the messages of the extraction and the artifact code, in order, and drops other targets,
// so unrelated log lines cannot break an exact comparison.
std::vector<std::string> extraction_lines(log::testing::CaptureLogger& logger) {
    std::vector<std::string> lines;
    for (const auto& record : logger.records()) {
        if (record.target == log_target || record.target == artifacts::log_target) lines.push_back(record.message);
    }
    return lines;
}

class ExtractPage : public ::testing::Test {
protected:
    void SetUp() override {
        testing::set_child_program(BC_PAGE_EXTRACT_TEST_CHILD);
        m_logger = log::testing::process_capture();
        (void)m_logger->take();
        // The process id and the test name keep test runs in parallel processes apart. What an
        // earlier run with the same name left is removed first.
        m_folder =
            std::filesystem::temp_directory_path() / ("bc-extract-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        // The session's folder is not there yet; it appears with the first saved article, which
        // the tests of refused pages rely on.
        m_session = artifacts::ArtifactSession::in_folder(m_folder / "session");
    }
    void TearDown() override {
        // Our share of the session goes before its folder does, so the session is not left
        // pointing at a removed one.
        m_session.reset();
        // The session's own removal runs later on a task and may meet this one.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        testing::set_child_program({});
    }
    std::shared_ptr<log::testing::CaptureLogger> m_logger;
    std::filesystem::path m_folder;
    std::shared_ptr<artifacts::ArtifactSession> m_session;
};

TEST_F(ExtractPage, AnArticleIsSavedUnderTheAppsName) {
    const auto path =
        extract_article(*m_session, "apps/5b1c", {test_pages::read("news.html"), "https://news.example/a"});
    ASSERT_TRUE(path) << path.error().message;
    // The file is named after the last part of the app id: "apps/5b1c" becomes "5b1c.html".
    EXPECT_EQ(*path, m_folder / "session" / "5b1c.html");
    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    // The saved file must hold the title and the article's own text, but not the text marked as
    // comments.
    EXPECT_NE(text.str().find("Harbour Bridge Reopens | Daily Tide"), std::string::npos);
    EXPECT_NE(text.str().find("NEWSMARK"), std::string::npos);
    EXPECT_EQ(text.str().find("COMMENTMARK"), std::string::npos);
    // A successful extraction logs nothing under either target.
    EXPECT_TRUE(extraction_lines(*m_logger).empty());
}

TEST_F(ExtractPage, PagesThatCannotBeAttachedGiveTheirErrorsAndWarnings) {
    // A single paragraph whose article comes out at exactly `bytes`.
    const auto page_of = [](std::size_t bytes) {
        // `text` must be at least 20, or the unsigned subtraction wraps to a huge length. The
        // fixed tail has 17 characters, so the paragraph is 3 shorter than `text`; the probe below
        // absorbs that difference.
        const auto html_for = [](std::size_t text) {
            return "<html><body><article><p>" + std::string(text - 20, 'w') +
                   ", and more words.</p></article></body></html>";
        };
        const auto probe = extract_readable(html_for(1000), std::nullopt);
        // What the extractor's markup adds to a text of 1000, assumed the same at any length. If
        // the probe came out at 1040 bytes, the overhead would be 40, and page_of(358'400) would
        // ask for a text of 358,360.
        const std::size_t overhead = probe.article.content_bytes - 1000;
        return html_for(bytes - overhead);
    };
    struct Case {
        std::string name;
        TabSource source;
        types::error::Error error;
        std::vector<std::string> lines;
    };
    // The limit is 350 KiB, or 358,400 bytes. Messages round down to whole KiB, so 358,401 bytes
    // still reads "350 KiB, limit 350 KiB", and 10,000,000 bytes reads 9765 KiB.
    const std::vector<Case> cases = {
        {"a link list",
         {test_pages::read("link_list.html"), "https://links.example/"},
         {503, "The visible page has no article-like main content to extract"},
         {"[extract_page] app-1 is not article-like: " + std::to_string(test_pages::read("link_list.html").size()) +
          " bytes of HTML from Some(\"https://links.example/\")"}},
        {"no address",
         {"", std::nullopt},
         {503, "The visible page has no article-like main content to extract"},
         {"[extract_page] app-1 is not article-like: 0 bytes of HTML from None"}},
        {"too many elements",
         {"<html><body>" +
              [] {
                  std::string tags;
                  // These 50,000 tags pass the limit of 50000 elements because html and body count
                  // as well.
                  for (int i = 0; i < 50'000; ++i) tags += "<b>";
                  return tags;
              }(),
          std::nullopt},
         {502, "The page could not be parsed as an article"},
         {"[extract_page] failed to parse the article: the page has more than 50000 elements"}},
        {"over 32 MiB",
         {std::string(max_source_bytes + 1, ' '), std::nullopt},
         {502, "The page could not be parsed as an article"},
         {"[extract_page] failed to construct the parser: the page's 33554433 bytes of HTML pass the limit of 33554432 bytes"}},
        {"one byte past the limit",
         {page_of(358'401), std::nullopt},
         {505, "The page is too large to attach (350 KiB, limit 350 KiB)"},
         {"[ensure_within_attachment_limit] rejecting 350 KiB, limit is 350 KiB"}},
        {"ten megabytes of article",
         {page_of(10'000'000), std::nullopt},
         {505, "The page is too large to attach (9765 KiB, limit 350 KiB)"},
         {"[ensure_within_attachment_limit] rejecting 9765 KiB, limit is 350 KiB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)m_logger->take();
        // The source is copied from the const case, since extract_article takes it by value and
        // moves from it.
        const auto result = extract_article(*m_session, "app-1", c.source);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(extraction_lines(*m_logger), c.lines);
        // A refused page must leave nothing on disk, not even the session's folder.
        EXPECT_FALSE(std::filesystem::exists(m_folder / "session"));
    }
    // Exactly at the limit the content passes; the saved document, larger, is
    // checked again by the session.
    const auto at_limit = parse_article("app-1", {page_of(358'400), std::nullopt});
    // parse_article is called directly because extract_article would go on to the limit checks.
    // This also confirms that page_of hits its byte count exactly, without which the case one byte
    // over would prove little.
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->content_bytes, 358'400u);
}

TEST_F(ExtractPage, RunsOnTheBlockingPoolForATask) {
    runtime::Runtime runtime;
    auto [sender, receiver] = runtime::oneshot<std::expected<std::filesystem::path, types::error::Error>>();
    // extract_page is called from a runtime task because it uses the calling thread's runtime to
    // reach the blocking pool. The test thread waits on a channel of its own.
    ASSERT_TRUE(runtime.spawn([session = m_session, tx = std::move(sender)]() mutable {
        (void)std::move(tx).send(
            extract_page(session, "app-2", {test_pages::read("blog.html"), "https://blog.example/p"}));
    }));
    auto result = receiver.wait();
    // Two layers: the outer value says that the task sent something, the inner one that the
    // extraction worked.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << (*result).error().message;
    EXPECT_EQ(**result, m_folder / "session" / "app-2.html");
}

TEST_F(ExtractPage, ATaskTheBlockingPoolNeverRunsGives501) {
    // A runtime that stopped taking work drops the blocking task unrun, so
    // its receiver ends without a value.
    runtime::Runtime runtime;
    auto [sender, receiver] = runtime::oneshot<std::expected<std::filesystem::path, types::error::Error>>();
    // The task shuts down its own runtime before calling extract_page, so the call is sure to come
    // after the stop. The task itself runs on to its end and can still send.
    ASSERT_TRUE(runtime.spawn([&runtime, session = m_session, tx = std::move(sender)]() mutable {
        (void)runtime.shutdown();
        (void)std::move(tx).send(
            extract_page(session, "app-3", {test_pages::read("blog.html"), "https://blog.example/p"}));
    }));
    auto result = receiver.wait();
    // This channel does deliver a value; the one that ends empty is inside extract_page, which
    // turns it into the 501 checked below.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ((*result).error(), (types::error::Error{501, "Page content extraction did not complete"}))
        << (*result).error().message;
    EXPECT_EQ(extraction_lines(*m_logger),
              std::vector<std::string>{"[extract_page] blocking extraction task failed: the task ended without a "
                                       "result (it failed or the runtime shut down)"});
    EXPECT_FALSE(std::filesystem::exists(m_folder / "session" / "app-3.html"));
}

TEST(DocumentUrl, KnowsDocumentsByTheirLastSegment) {
    struct Case {
        const char* address;
        bool document;
    };
    // The negative cases each miss one condition: "archive.tar.gz" counts by its last dot and
    // gives "gz", "report.pdf/" has an empty last segment, "dir.pdf/page" has its dot in an
    // earlier segment, and "not a url" does not parse. The scheme does not matter, so a file:
    // address can be a document.
    const std::vector<Case> cases = {
        {"https://a.example/files/Report.PDF", true},
        {"https://a.example/b.docx?download=1#top", true},
        {"http://a.example/x.XLSX", true},
        {"https://a.example/deck.pptx", true},
        {"https://a.example/a.doc", true},
        {"https://a.example/a.xls", true},
        {"https://a.example/a.ppt", true},
        {"https://a.example/bundle.zip", true},
        {"https://a.example/archive.tar.gz", false},
        {"https://a.example/pdf", false},
        {"https://a.example/", false},
        {"https://a.example", false},
        {"https://a.example/report.pdf/", false},
        {"https://a.example/page?file=a.pdf", false},
        {"https://a.example/dir.pdf/page", false},
        {"not a url", false},
        {"", false},
        {"file:///home/u/a.pdf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_document_url(c.address), c.document);
    }
}

}  // namespace
}  // namespace bc::plugins::agent::tools::page_extraction
