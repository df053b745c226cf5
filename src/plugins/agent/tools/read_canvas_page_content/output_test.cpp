/*
 * Runs the result builders on real files in a temporary folder with a fake attach function. The
 * files have exact sizes because assemble asks the disk for them, and the fake answers with the
 * file's name or error 506. One test takes the byte budget through a table of cases; the others
 * compare whole JSON dumps, so a changed key, wording or order shows.
 */
#include "plugins/agent/tools/read_canvas_page_content/output.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/log_capture.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::output {
namespace {

using types::error::Error;

// The address is derived from the id, so an entry in an expected dump can be traced to its app.
// The file fields start empty.
CanvasApp app(const std::string& id, std::optional<std::string> title = std::nullopt) {
    return {id, "c1", "p1", std::move(title), "https://" + id + ".test/", {}, {}};
}

class PageOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep the folders of tests running side by side apart.
        m_folder =
            std::filesystem::temp_directory_path() / ("bc-output-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same id may have left.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::filesystem::path file(const std::string& name, std::size_t bytes) {
        const auto path = m_folder / name;
        // The stream is a temporary, closed at the end of the statement, so all bytes are written
        // before assemble asks for the size.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return path;
    }
    // Attaches by file name, refusing those named in `refuse`; records what was asked.
    Attach attacher(std::vector<std::string> refuse = {}) {
        // `refuse` is copied in because the parameter is gone once attacher returns. `this` is
        // held as a pointer, so the function must not outlive the fixture.
        return [this, refuse](const std::filesystem::path& path) -> std::expected<std::string, Error> {
            m_asked.push_back(path.filename().string());
            if (std::find(refuse.begin(), refuse.end(), path.filename().string()) != refuse.end()) {
                return std::unexpected(Error{506, "The page could not be attached to the request"});
            }
            return path.filename().string();
        };
    }
    std::filesystem::path m_folder;
    std::vector<std::string> m_asked;
};

TEST_F(PageOutput, TheByteLimitLeavesOutWhatWouldPassItAndLaterPagesStillFit) {
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;
        std::vector<std::string> refused;
        std::vector<std::string> attached;
        std::vector<std::string> byte_limited;
        std::string status;
    };
    // The limit is 1,048,576. Two pages of 358,000 make 716,000 and a third would make 1,074,000.
    // In the second case 340,000 would reach 1,056,000 and stays out, yet 20,000 gives 736,000. In
    // the third the refused a0 still uses up its share; were it free, a2 would fit. Twice 524,288
    // is the limit itself.
    const std::vector<Case> cases = {
        {"three of 358,000", {358'000, 358'000, 358'000}, {}, {"a0.html", "a1.html"}, {"a2"}, "ok"},
        {"a small one after", {358'000, 358'000, 340'000, 20'000}, {}, {"a0.html", "a1.html", "a3.html"}, {"a2"}, "ok"},
        {"a failed attachment counts", {358'000, 358'000, 358'000}, {"a0.html"}, {"a1.html"}, {"a2"}, "ok"},
        {"exactly 1 MiB", {524'288, 524'288}, {}, {"a0.html", "a1.html"}, {}, "ok"},
        {"only failures", {10}, {"a0.html"}, {}, {}, "no_content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_asked.clear();
        std::vector<CanvasApp> apps;
        std::vector<reader::PageRead> reads;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            apps.push_back(app("a" + std::to_string(i)));
            // One index names both the app and its file, so "a2" pairs with "a2.html". The
            // expected attached lists hold file names, the limited ones app ids.
            reads.push_back({"https://final.test/", file("a" + std::to_string(i) + ".html", c.sizes[i])});
        }
        // With no apps over the page limit and none classified, each skip must come from the byte
        // limit, and "truncated" depends on that alone.
        const nlohmann::json result = assemble(attacher(c.refused), apps, reads, {}, {});
        std::vector<std::string> attached;
        for (const auto& tab : result["tabs"]) {
            if (tab["status"] == "ok") attached.push_back(tab["artifact"]);
        }
        std::vector<std::string> limited;
        for (const auto& skip : result["skipped"]) {
            EXPECT_EQ(skip["reason"], "limit_bytes");
            limited.push_back(skip["app_id"]);
        }
        EXPECT_EQ(attached, c.attached);
        EXPECT_EQ(limited, c.byte_limited);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["truncated"], !c.byte_limited.empty());
        // No page may vanish or appear twice: a refused one stays among the tabs as unavailable.
        EXPECT_EQ(result["tabs"].size() + limited.size(), c.sizes.size());
    }
}

TEST_F(PageOutput, EntriesAndOrderAreExact) {
    // The capture has to be in place before assemble runs, as its log lines are compared below.
    auto logger = log::testing::process_capture();
    (void)logger->take();
    // Three cases for the "file_path" key: a padded path with a source is trimmed and written,
    // while a blank path, or a path without a source, leaves the key out.
    CanvasApp file_app = app("file", "Notes");
    file_app.file_source = "context";
    file_app.file_path = "  docs/notes.md \t";
    CanvasApp blank_path = app("blank");
    blank_path.file_source = "os";
    blank_path.file_path = "   ";
    CanvasApp path_only = app("path-only");
    path_only.file_path = "a.pdf";
    std::vector<CanvasApp> read_apps = {app("ok", "Article"), app("gone"), app("missing")};
    // One read for each way through the loop: a file that exists, a read that failed, and a path
    // with no file behind it. The last fails at the size and gets the attach message although
    // attach is not called.
    std::vector<reader::PageRead> reads = {
        {"https://ok.test/final", file("ok.html", 100)},
        {std::nullopt, std::unexpected(Error{501, "The canvas tab is still being created"})},
        {"https://missing.test/", m_folder / "missing.html"},
    };
    const nlohmann::json result = assemble(
        attacher(), read_apps, reads, {app("late")},
        {{file_app, SkipReason::FileApp}, {blank_path, SkipReason::FileApp}, {path_only, SkipReason::DocumentUrl}});
    // Keys come out in byte order, so the text can be compared whole. "late" leads the skipped
    // list as the page-limit entry and is the only cause of "truncated" being true.
    EXPECT_EQ(
        result.dump(),
        R"({"skipped":[{"app_id":"late","reason":"limit_tabs","title":null,"url":"https://late.test/"},)"
        R"({"app_id":"file","file_path":"docs/notes.md","reason":"file_app","title":"Notes","url":"https://file.test/"},)"
        R"({"app_id":"blank","reason":"file_app","title":null,"url":"https://blank.test/"},)"
        R"({"app_id":"path-only","reason":"document_url","title":null,"url":"https://path-only.test/"}],)"
        R"("status":"ok","tabs":[{"app_id":"ok","artifact":"ok.html","final_url":"https://ok.test/final",)"
        R"("note":"The page content is attached to the request as an HTML file.","status":"ok","title":"Article",)"
        R"("url":"https://ok.test/"},{"app_id":"gone","final_url":null,"reason":"The canvas tab is still being created",)"
        R"("status":"unavailable","title":null,"url":"https://gone.test/"},{"app_id":"missing",)"
        R"("final_url":"https://missing.test/","reason":"The page could not be attached to the request",)"
        R"("status":"unavailable","title":null,"url":"https://missing.test/"}],"truncated":true})");
    std::vector<std::string> lines;
    // Filters by target, so lines logged by other code do not disturb the comparison.
    for (const auto& r : logger->records()) {
        if (r.target == log_target) lines.push_back(r.message);
    }
    // The 2 unavailable are "gone" and "missing"; the 4 skipped are "late" and the three
    // classified apps.
    EXPECT_EQ(lines, (std::vector<std::string>{"[artifact_size] cannot stat \"" + (m_folder / "missing.html").string() +
                                                   "\": No such file or directory",
                                               "[assemble] 1 attached, 2 unavailable, 4 skipped"}));
    // Empty lists are valid input: nothing attached means "no_content", and no limit was hit.
    EXPECT_EQ(assemble(attacher(), {}, {}, {}, {}).dump(),
              R"({"skipped":[],"status":"no_content","tabs":[],"truncated":false})");
}

// Needs no files, hence no fixture. The notes are compared word for word because they are part of
// what the model gets.
TEST(PageOutputEarly, TheTwoEarlyResultsAreExact) {
    EXPECT_EQ(no_matching_ids().dump(),
              R"({"note":"None of the given app_ids exist on the current canvas.","skipped":[],"status":"no_content",)"
              R"("tabs":[],"truncated":false})");
    EXPECT_EQ(no_match().dump(),
              R"({"note":"No canvas app matched the query. No app on the canvas is about that topic.","skipped":[],)"
              R"("status":"no_content","tabs":[],"truncated":false})");
}

}  // namespace
}  // namespace bc::plugins::agent::tools::read_canvas_page_content::output
