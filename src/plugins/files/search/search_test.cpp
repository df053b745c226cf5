/*
 * Checks file search from its pure helpers up to the commands that start and stop searches on a
 * runtime. Tables cover snippets, globs and the index settings; the fixtures build real temporary
 * trees, run search_stream over them and compare the records it hands to a callback. The command
 * tests go through start_search and stop_search instead and read the emitted events back from a
 * channel as text. Checkpoint hook, document hook, type lookup and environment variables outlive a
 * single call, so what a fixture or test installs must be undone before the next one runs. Tests
 * that need mounts work inside a private mount callback and report failures as a number.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/fs/testing_private_mounts.hpp"
#include "plugins/files/file_metadata/command.hpp"
#include "plugins/files/file_metadata/system_type.hpp"
#include "plugins/files/own_data/testing_own_data_scene.hpp"
#include "plugins/files/search/commands.hpp"
#include "plugins/files/search/glob.hpp"
#include "plugins/files/search/search.hpp"
#include "plugins/files/search/search_index.hpp"
#include "plugins/files/search/testing_index_heap.hpp"
#include "runtime/channel.hpp"

namespace bc::plugins::files::search {
namespace {

namespace stdfs = std::filesystem;
namespace fs_testing = platform::os::fs::testing;
using types::search::SearchEventData;
using namespace std::chrono_literals;

using testing::ScopedIndexHeap;

// An empty root is a placeholder that SearchTree::search replaces with the fixture's own tree.
// Tests that call search_stream or start_search directly must pass a root here, since nothing
// fills it in for them.
SearchRequest make_request(std::string query, std::optional<std::size_t> depth = std::nullopt,
                           std::vector<std::string> filters = {}, std::string root = {}) {
    SearchRequest request;
    request.root = std::move(root);
    request.query = std::move(query);
    request.max_depth = depth;
    request.filters = std::move(filters);
    // Copied from request.root, not from the parameter, which has been moved from by now.
    request.root_path_text = request.root;
    return request;
}

// Keeps the searched tree one level below the temporary folder, so a test can put files in m_base
// that lie outside the search root yet are still removed with it.
class SearchTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so the pattern must be a
        // writable string, and m_base takes it only after the call.
        std::string pattern = (stdfs::temp_directory_path() / "bc-search-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_base = pattern;
        m_root = m_base / "root";
        stdfs::create_directory(m_root);
        // Replaces the system type lookup with one derived from the path alone, so the expected
        // lines don't depend on the host. "/r/Alpha.txt" gives "kind of txt"; a path without a dot
        // gives the whole path, because npos + 1 wraps to 0.
        file_metadata::system_type::testing::reset([](std::string_view path) -> std::optional<std::string> {
            return "kind of " + std::string(path.substr(path.rfind('.') + 1));
        });
    }
    // Hooks set by a test capture its local variables by reference, and those are gone once the
    // test body returns. They must be cleared before anything else can run a search.
    void TearDown() override {
        testing::set_checkpoint_hook({});
        file_metadata::system_type::testing::reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        stdfs::remove_all(m_base, ec);
    }
    void write(const stdfs::path& path, const std::string& text) {
        stdfs::create_directories(path.parent_path());
        // Binary mode and a sized string write the bytes unchanged, including invalid UTF-8; the
        // temporary stream is flushed and closed at the end of the statement, so a search right
        // after sees the whole file.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string at(const std::string& relative) const { return (m_root / relative).string(); }

    struct Run {
        std::expected<void, std::string> outcome;
        std::vector<SearchEventData> records;
    };
    // Runs one search to its end and keeps both its outcome and the records sent before it, which
    // matters for runs that are cancelled or refused. The default argument is evaluated on each
    // call, so searches never share a cancel flag by accident.
    Run search(SearchRequest request, CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
        if (request.root.empty()) request.root = m_root.string();
        // Set again because the root may just have been filled in; it would otherwise still hold
        // the empty text from make_request.
        request.root_path_text = request.root;
        Run run;
        run.outcome = search_stream(
            request, [&](SearchEventData r) { run.records.push_back(std::move(r)); }, cancel);
        return run;
    }
    // "type path" of each record, for tables.
    static std::vector<std::string> lines(const Run& run, const std::string& strip) {
        // With strip "/tmp/r", a content record for "/tmp/r/sub/b.log" becomes "content
        // ~/sub/b.log [kind of log]", and the root itself becomes "~". Record kinds without a
        // path, such as "finished", print their type alone.
        std::vector<std::string> out;
        for (const auto& r : run.records) {
            std::string line(r.type());
            std::visit(
                [&](const auto& v) {
                    // The lambda is instantiated once for each record kind, and the requires test
                    // drops this branch where the kind has no path member, so one visitor serves
                    // them all.
                    if constexpr (requires { v.path; }) {
                        std::string path = v.path;
                        if (path.starts_with(strip)) path = "~" + path.substr(strip.size());
                        line += " " + path;
                    }
                    if constexpr (requires { v.system_type; }) line += v.system_type ? " [" + *v.system_type + "]" : "";
                },
                r.value());
            out.push_back(line);
        }
        return out;
    }

    stdfs::path m_base;
    stdfs::path m_root;
};

TEST(SearchSnippets, WindowsOfTwentyCharactersAroundTheFirstThreeMatches) {
    // A window reaches 20 characters to either side of the match and is clipped at the ends of the
    // text. In "12345needle-and-..." the match covers 5 to 11, so the window runs from 0 to 31.
    // Matches may overlap: "aa" occurs in "aaaa" at 0, 1 and 2, hence three snippets. Four "x"
    // still give three, and a line feed turns into a space while a carriage return stays.
    const struct {
        std::string text;
        std::string query;
        std::vector<std::string> snippets;
    } cases[] = {
        {"abc", "", {}},
        {"ab", "abc", {}},
        {"hello needle world", "NEEDLE", {"hello needle world"}},
        {"12345needle-and-then-some-more-text-after", "needle", {"12345needle-and-then-some-more-"}},
        {"x x x x", "x", {"x x x x", "x x x x", "x x x x"}},
        {"line\none\rtwo", "one", {"line one\rtwo"}},
        {std::string(30, 'a') + "Q" + std::string(30, 'b'), "q", {std::string(20, 'a') + "Q" + std::string(20, 'b')}},
        // "İ" lower-cases to two characters: the window shifts by one but
        // stays on character boundaries.
        {"\xC4\xB0stanbul key", "key", {"\xC4\xB0stanbul key"}},
        {"aaaa", "aa", {"aaaa", "aaaa", "aaaa"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_snippets(c.text, c.query), c.snippets);
    }
}

TEST(SearchGlobs, TheStatedDialect) {
    const struct {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"*.log", "/a/b/c.log", true},
        {"*.log", "/a/b/c.txt", false},
        {"/a/?/c", "/a/b/c", true},
        {"/a?b", "/a/b", true},
        {"/a/**/c", "/a/c", true},
        {"/a/**/c", "/a/x/y/c", true},
        {"**/c", "c", true},
        {"/a/**", "/a/x/y", true},
        {"*.[ch]", "/x/m.c", true},
        {"*.[!ch]", "/x/m.c", false},
        {"*.[a-d]", "/x/m.b", true},
        {"*.{png,jpg}", "/x/y.jpg", true},
        {"*.{png,jpg}", "/x/y.gif", false},
        {"/a/{b,c{d,e}}", "/a/ce", true},
        {"*\\*", "/x/a*", true},
        {"*\\*", "/x/ab", false},
        {"*.LOG", "/x/a.log", false},
        {"/é/*", "/é/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
        auto glob = Glob::compile(c.pattern);
        ASSERT_TRUE(glob.has_value()) << glob.error();
        GlobSet set;
        // Matching goes through a set even for one pattern, the form in which several filters are
        // tested together; the compiled glob is moved in and must not be used afterwards.
        set.add(std::move(*glob));
        EXPECT_EQ(set.matches(c.path), c.matches);
    }
    // Each of these patterns ends while a construct is still open, and the message tells which
    // one.
    EXPECT_EQ(Glob::compile("a[bc").error(), "unclosed character class");
    EXPECT_EQ(Glob::compile("a{b,c").error(), "unclosed alternatives");
    EXPECT_EQ(Glob::compile("a\\").error(), "dangling escape");
}

// One tree serves all cases: a name match, content matches at depths 2 and 3, a dot folder and a
// link. No file matches by both name and content, so each expected line has one cause.
TEST_F(SearchTree, RecordsForQueriesDepthsAndFilters) {
    write(m_root / "Alpha.txt", "nothing here");
    write(m_root / "sub/beta.log", "the ALPHA word");
    write(m_root / "sub/deep/gamma.txt", "alpha again");
    write(m_root / ".hidden/alpha-inside.txt", "x");
    // The target is relative and resolves against the link's own folder. The link is reported as
    // "dirname" but with a system type, which real folders here don't have.
    stdfs::create_symlink("Alpha.txt", m_root / "link-alpha.lnk");
    const struct {
        const char* name;
        SearchRequest request;
        // Multisets leave the order of folder entries open, since the file system decides it, but
        // still catch a record that is sent twice.
        std::multiset<std::string> names;
        std::multiset<std::string> contents;
    } cases[] = {
        {"empty query",
         make_request(""),
         {"dirname ~", "filename ~/Alpha.txt [kind of txt]", "dirname ~/sub", "filename ~/sub/beta.log [kind of log]",
          "dirname ~/sub/deep", "filename ~/sub/deep/gamma.txt [kind of txt]", "dirname ~/.hidden",
          "filename ~/.hidden/alpha-inside.txt [kind of txt]", "dirname ~/link-alpha.lnk [kind of lnk]"},
         {}},
        {"capitals",
         make_request("ALPHA"),
         {"filename ~/Alpha.txt [kind of txt]", "filename ~/.hidden/alpha-inside.txt [kind of txt]",
          "dirname ~/link-alpha.lnk [kind of lnk]"},
         {"content ~/sub/beta.log [kind of log]", "content ~/sub/deep/gamma.txt [kind of txt]"}},
        {"depth 0 is depth 1",
         make_request("a", 0),
         {"filename ~/Alpha.txt [kind of txt]", "dirname ~/link-alpha.lnk [kind of lnk]"},
         {}},
        {"depth 1",
         make_request("a", 1),
         {"filename ~/Alpha.txt [kind of txt]", "dirname ~/link-alpha.lnk [kind of lnk]"},
         {}},
        {"depth 2",
         make_request("alpha", 2),
         {"filename ~/Alpha.txt [kind of txt]", "filename ~/.hidden/alpha-inside.txt [kind of txt]",
          "dirname ~/link-alpha.lnk [kind of lnk]"},
         {"content ~/sub/beta.log [kind of log]"}},
        {"star extension hides at any depth, AppData ignored, a hidden folder's children walked",
         make_request("alpha", std::nullopt, {"*.txt", "/AppData/*", "*AppData/*", "", "*/.hidden"}),
         {"dirname ~/link-alpha.lnk [kind of lnk]"},
         {"content ~/sub/beta.log [kind of log]"}},
        {"a filter that is a folder hides only the folder",
         make_request("", std::nullopt, {"*/sub"}),
         {"dirname ~", "filename ~/Alpha.txt [kind of txt]", "filename ~/sub/beta.log [kind of log]",
          "dirname ~/sub/deep", "filename ~/sub/deep/gamma.txt [kind of txt]", "dirname ~/.hidden",
          "filename ~/.hidden/alpha-inside.txt [kind of txt]", "dirname ~/link-alpha.lnk [kind of lnk]"},
         {}},
    };
    // Depth 1 covers the direct children of the root, and 0 is treated the same. Depth 2 therefore
    // reaches sub/beta.log but not sub/deep/gamma.txt. An empty query lists every name, the root
    // included, and scans no content.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = search(c.request);
        ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
        std::multiset<std::string> names;
        std::multiset<std::string> contents;
        bool content_seen = false;
        for (const auto& line : lines(run, m_root.string())) {
            if (line.starts_with("content")) {
                content_seen = true;
                contents.insert(line);
            } else {
                // Once one content record has been seen, no name record may follow: the name walk
                // is complete before the content scan sends anything.
                EXPECT_FALSE(content_seen) << "name records come first: " << line;
                names.insert(line);
            }
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(contents, c.contents);
        // Records carry the root and the query as they were given; "ALPHA" comes back in capitals
        // although it is matched without regard to case.
        for (const auto& r : run.records) {
            EXPECT_EQ(r.root_path(), m_root.string());
            EXPECT_EQ(r.query(), c.request.query);
        }
    }
}

TEST_F(SearchTree, TheContentScanStopsAtTwoMebibytes) {
    // exact.bin has exactly the largest size that is scanned, and the replacement keeps that
    // length. over.bin has the same "needle" at offset 100 plus one byte more, so its absence
    // shows that a file over the limit is skipped whole instead of being read up to the limit. The
    // file with a stray 0xFF is left out too, although "needle" stands before that byte.
    std::string text(search_max_scanned_size, 'x');
    text.replace(100, 6, "needle");
    write(m_root / "exact.bin", text);
    write(m_root / "over.bin", text + "y");
    write(m_root / "bad-utf8.bin", "needle \xff");
    auto run = search(make_request("needle"));
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(lines(run, m_root.string()), (std::vector<std::string>{"content ~/exact.bin [kind of bin]"}));
}

// The content test is full lower-casing, whether the text is ASCII or not,
// and a file read after a longer one sees only its own bytes.
TEST_F(SearchTree, ContentMatchesIgnoreCaseInAnyText) {
    write(m_root / "ascii.txt", "A NeEdLe here");
    // The literal is split because a hex escape takes in every hex digit that follows: "\x9CBER"
    // would read B and E as part of the escape.
    write(m_root / "german.txt",
          "\xC3\x9C"
          "BER NEEDLE");
    // The Kelvin sign takes three bytes and its lower case "k" only one, so the lowered text is
    // shorter than the file and a byte-by-byte ASCII comparison would miss both matches.
    write(m_root / "kelvin.txt",
          "\xE2\x84\xAA"
          "ELVIN: NEEDL"
          "\xE2\x84\xAA");  // Kelvin sign, lower case "k"
    // Puts the match behind 100 KiB of filler, so a scan that looked only at the beginning of a
    // file would not find it.
    write(m_root / "late.txt", std::string(100 * 1024, 'x') + "NEEDLE");
    write(m_root / "short.txt", "x");
    // Ends in "eedl", which makes the query "eedlx" a probe: no file contains it, but bytes left
    // in a reused buffer from the longer late.txt, which is mostly "x", would complete it.
    write(m_root / "none.txt", std::string(70 * 1024, 'n') + "eedl");
    struct Case {
        std::string query;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {"needle", {"~/ascii.txt", "~/german.txt", "~/late.txt"}},
        {"NEEDLE", {"~/ascii.txt", "~/german.txt", "~/late.txt"}},
        {"kelvin", {"~/kelvin.txt"}},
        {"needlk", {"~/kelvin.txt"}},
        {"\xC3\xBC"
         "ber",
         {"~/german.txt"}},
        {"eedlx", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto run = search(make_request(c.query));
        ASSERT_TRUE(run.outcome.has_value());
        std::vector<std::string> found;
        for (const auto& line : lines(run, m_root.string())) {
            // "content " is 8 characters long, so the slice runs from there to the " [" before the
            // system type and leaves "~/ascii.txt". Name records are passed over, as "kelvin" also
            // matches the name kelvin.txt.
            if (line.starts_with("content ")) found.push_back(line.substr(8, line.find(" [") - 8));
        }
        // The order of the walk is not fixed, so the paths are sorted to match the tables, which
        // list them in alphabetical order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found);
    }
}

// The 0xFF byte appears as U+FFFD in the record, yet the content match proves that the file was
// opened by its real name: the replaced text would name no file.
TEST_F(SearchTree, NamesThatAreNotUtf8AreReportedLossily) {
    write(m_root / "odd-\xff.txt", "needle");
    auto run = search(make_request("needle"));
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(lines(run, m_root.string()), (std::vector<std::string>{"content ~/odd-\xEF\xBF\xBD.txt [kind of txt]"}));
}

// A first run lists the checkpoints that a search passes. The search is then repeated once for
// each of them with the flag raised exactly there, first with the index budget unset and then with
// one large enough for the index pass.
TEST_F(SearchTree, CancellingAtEveryCheckPointEndsWithCancelled) {
    write(m_root / "a.txt", "needle");
    write(m_root / "b/c.txt", "needle");
    write(m_root / "needle-name.txt", "nothing");
    // The cast gives both list elements the same type; a bare nullptr beside a string literal
    // would leave the list without a deducible element type.
    for (const char* heap : {static_cast<const char*>(nullptr), "50000000"}) {
        SCOPED_TRACE(heap ? heap : "unset");
        ScopedIndexHeap budget(heap);
        std::vector<std::string> points;
        testing::set_checkpoint_hook([&](std::string_view p) { points.emplace_back(p); });
        auto full = search(make_request("needle"));
        ASSERT_TRUE(full.outcome.has_value());
        const std::size_t count = points.size();
        // A floor on the number of checkpoints keeps the loop below from passing without having
        // tested anything.
        ASSERT_GE(count, 7u);
        if (heap) {
            EXPECT_NE(std::find(points.begin(), points.end(), "index-hit"), points.end());
        }
        bool scanned = false;
        for (std::size_t stop_at = 0; stop_at < count; ++stop_at) {
            SCOPED_TRACE(points[stop_at]);
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            std::size_t seen = 0;
            // Takes the place of the recording hook, so points no longer grows while the loop
            // indexes it. The counter starts at 0 for each run and matches stop_at once, at the
            // same position as in the full run.
            testing::set_checkpoint_hook([&](std::string_view) {
                if (seen++ == stop_at) cancel->store(true);
            });
            auto run = search(make_request("needle"), cancel);
            EXPECT_EQ(run.outcome, std::unexpected(std::string("Cancelled")));
            // What was sent before the stop is the start of the full run.
            ASSERT_LE(run.records.size(), full.records.size());
            EXPECT_TRUE(std::equal(run.records.begin(), run.records.end(), full.records.begin()));
            // Before this point a cancelled run must lack at least one record. From here on it may
            // already have sent them all, so the strict comparison is dropped and stays off for
            // the later checkpoints.
            if (points[stop_at] == "after-scan") scanned = true;
            if (!scanned) {
                EXPECT_LT(run.records.size(), full.records.size());
            }
            // The first checkpoint comes before any record is sent.
            if (stop_at == 0) {
                EXPECT_TRUE(run.records.empty());
            }
        }
    }
    // Each cancelled run must also have removed its temporary index folder, wherever in the index
    // pass it stopped.
    EXPECT_EQ(testing::live_index_folders(), 0u);
}

TEST_F(SearchTree, ANulInTheRootReadsNothing) {
    write(m_root / "needle.txt", "needle");
    // The length argument is needed: without it the literal would end at its leading NUL and add
    // nothing to the root. In the expected message the NUL shows as a backslash and a zero.
    auto run = search(make_request("needle", std::nullopt, {}, m_root.string() + std::string("\0/x", 3)));
    EXPECT_EQ(run.outcome, std::unexpected("path contains a NUL byte: \"" + m_root.string() + "\\0/x\""));
    EXPECT_TRUE(run.records.empty());
}

// Thirty names of 200 bytes plus slashes make 6030 bytes, more than the 4096 of Linux's PATH_MAX,
// while each single name stays below the 255 allowed.
TEST_F(SearchTree, ATreeDeeperThanPathMaxIsSearchedCompletely) {
    const std::string name(200, 'd');
    std::string relative;
    for (int i = 0; i < 30; ++i) relative += name + "/";
    int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 30; ++i) {
        // A path this long can't be passed to the kernel in one piece, so each folder is made
        // relative to the descriptor of its parent.
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        // The child is opened before the parent's descriptor is closed, as it can only be reached
        // through it. One descriptor at a time is held, whatever the depth.
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = child;
    }
    const int file = ::openat(fd, "needle.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(file, "a needle", 8), 8);
    ::close(file);
    ::close(fd);
    auto run = search(make_request("needle"));
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(lines(run, m_root.string()),
              (std::vector<std::string>{"filename ~/" + relative + "needle.txt [kind of txt]",
                                        "content ~/" + relative + "needle.txt [kind of txt]"}));
    // Removes the deep tree here and checks the result, because TearDown ignores errors and would
    // leave a remainder unnoticed. Its own remove_all then finds nothing, which is not an error.
    ASSERT_EQ(std::system(("rm -rf '" + m_base.string() + "'").c_str()), 0);
}

// A thread keeps swapping a file and a folder inside the tree for links to a
// marker outside it while searches run: nothing of the marker ever shows.
TEST_F(SearchTree, SwappedLinksNeverLeadOutsideTheRoot) {
    // The outside files contain "needle" as well, so following a link would produce a content
    // record whose snippet shows MARKER.
    write(m_base / "outside/marker.txt", "MARKER needle outside");
    write(m_base / "outside-file.txt", "MARKER needle outside");
    write(m_root / "inside.txt", "needle inside");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const auto file = m_root / "swap.txt";
        const auto folder = m_root / "swapdir";
        // The count limits the loop even if the flag is never raised.
        for (int i = 0; !done.load() && i < 200000; ++i) {
            // The non-throwing overloads are needed because these calls run against searches that
            // have the same entries open; an exception leaving the thread would end the process.
            std::error_code ec;
            stdfs::remove_all(file, ec);
            stdfs::remove_all(folder, ec);
            // Even rounds put a real file and a real folder under the two names, odd rounds put
            // links there, so a search can meet an entry as one kind and find the other when it
            // opens it.
            if (i % 2 == 0) {
                std::ofstream(file) << "needle swapped";
                stdfs::create_directory(folder, ec);
                std::ofstream(folder / "marker.txt") << "needle inner";
            } else {
                stdfs::create_symlink(m_base / "outside-file.txt", file, ec);
                stdfs::create_directory_symlink(m_base / "outside", folder, ec);
            }
        }
    });
    int content_records = 0;
    for (int i = 0; i < 150; ++i) {
        auto run = search(make_request(i % 3 == 0 ? "" : "needle"));
        for (const auto& r : run.records) {
            const std::string dump = types::search::write_json(r).dump();
            ASSERT_EQ(dump.find("MARKER"), std::string::npos) << dump;
            // The name of a link may be reported, but not where it points.
            ASSERT_EQ(dump.find("outside"), std::string::npos) << dump;
            if (r.type() == "content") ++content_records;
        }
    }
    done = true;
    swapper.join();
    // Of the 150 rounds, the 50 where i is a multiple of 3 use an empty query and scan no content.
    // The other 100 must each find inside.txt, which shows that the races don't make searches drop
    // unrelated files.
    EXPECT_GE(content_records, 100);  // inside.txt each time
}

TEST_F(SearchTree, ABindMountBelowItselfIsNotEnteredAgain) {
    write(m_root / "needle.txt", "needle");
    stdfs::create_directory(m_root / "loop");
    const int status = fs_testing::run_with_private_mounts([&] {
        // For a bind mount the kernel ignores the file system type and data, hence the null
        // arguments. Afterwards root/loop shows root itself, and a walk that entered it would
        // report needle.txt again.
        if (::mount(m_root.c_str(), (m_root / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return fs_testing::mounts_refused;
        }
        int failures = 0;
        std::vector<std::string> paths;
        auto outcome = search_stream(
            make_request("needle", std::nullopt, {}, m_root.string()),
            [&](SearchEventData r) { paths.push_back(types::search::write_json(r).dump()); }, nullptr);
        // needle.txt by name and by content; "loop" is the root again and
        // is not entered.
        if (!outcome || paths.size() != 2) {
            // Only a number leaves the callback, so the records are printed where they are known.
            for (const auto& p : paths) std::fprintf(stderr, "record: %s\n", p.c_str());
            failures += 1;
        }
        auto size = file_metadata::calculate_path_size(m_root.string());
        // "needle" is 6 bytes; any larger size would mean that the file was counted again through
        // the loop. The result is 1 for wrong records, 2 for a wrong size and 3 for both.
        if (!size || *size != 6) failures += 2;
        return failures;
    });
    if (status == fs_testing::mounts_refused) GTEST_SKIP() << "mounting in a private namespace is refused here";
    EXPECT_EQ(status, 0);
}

// ---- the index pass -----------------------------------------------------------

TEST(SearchIndexSettings, HeapBudgetWriterPlanAndQueryText) {
    // The whole text must be decimal digits with at most one plus in front; blanks, units,
    // exponents and signs beyond that fall back to 10,000,000. The largest 64-bit value is
    // accepted, and one more overflows and also gives the default instead of wrapping round.
    const struct {
        const char* value;
        std::uint64_t budget;
    } budgets[] = {
        {nullptr, 10'000'000},
        {"", 10'000'000},
        {"50000000", 50'000'000},
        {"+50000000", 50'000'000},
        {"+", 10'000'000},
        {"++5", 10'000'000},
        {"-1", 10'000'000},
        {"5e7", 10'000'000},
        {" 50000000", 10'000'000},
        {"50000000 ", 10'000'000},
        {"50MB", 10'000'000},
        {"18446744073709551615", 18'446'744'073'709'551'615ull},
        {"18446744073709551616", 10'000'000},
    };
    for (const auto& c : budgets) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EXPECT_EQ(index_heap_budget(c.value), c.budget);
    }
    // Each thread needs at least 15,000,000, and there are at most 8 threads. 50,000,000 on 8
    // processors allows 3, each with 16,666,666 after rounding down; 200,000,000 on 16 stops at 8
    // with 25,000,000 each. Below 15,000,000, or above 4,293,967,294 for one thread, there is no
    // plan. The default budget is therefore too small, and the index pass runs only when the
    // variable raises it.
    const struct {
        std::uint64_t budget;
        std::uint64_t processors;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> plan;
    } plans[] = {
        {50'000'000, 8, std::pair{3u, 16'666'666u}},
        {14'999'999, 8, std::nullopt},
        {10'000'000, 2, std::nullopt},
        {15'000'000, 1, std::pair{1u, 15'000'000u}},
        {200'000'000, 16, std::pair{8u, 25'000'000u}},
        {4'293'967'294, 1, std::pair{1u, 4'293'967'294u}},
        {4'293'967'295, 1, std::nullopt},
    };
    for (const auto& c : plans) {
        SCOPED_TRACE(std::to_string(c.budget) + " on " + std::to_string(c.processors));
        auto plan = index_writer_plan(c.budget, c.processors);
        ASSERT_EQ(plan.has_value(), c.plan.has_value());
        if (plan) {
            EXPECT_EQ(std::pair(plan->threads, plan->per_thread), *c.plan);
        }
    }
    // Typed text is split at white space, each word is quoted with inner quotes doubled, and the
    // words are joined with OR. The quotes keep NOT or a dot from being read as query syntax.
    // Blank input gives an empty query.
    const struct {
        const char* typed;
        const char* query;
    } queries[] = {
        {"", ""},
        {" \t ", ""},
        {"report.pdf", "\"report.pdf\""},
        {"  c++  notes ", "\"c++\" OR \"notes\""},
        {"a\"b", "\"a\"\"b\""},
        {"NOT", "\"NOT\""},
    };
    for (const auto& c : queries) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(index_query(c.typed), c.query);
    }
}

// Runs the tree tests with a budget that allows the index pass, so searches here send index
// records after those of the walk and the content scan.
class SearchIndexTree : public SearchTree {
protected:
    void SetUp() override {
        SearchTree::SetUp();
        m_budget.emplace("50000000");
    }
    void TearDown() override {
        // The document hook refers to variables of the finished test, so it goes first; then the
        // budget is released, and the base class removes the tree last.
        testing::set_document_hook({});
        m_budget.reset();
        SearchTree::TearDown();
    }
    // The records after the walk and the content scan.
    static std::vector<std::string> index_lines(const Run& run, const std::string& strip, std::size_t skip) {
        // The skip count is clamped to the number of records, so a search that sent too few gives
        // an empty tail for the test to report instead of an iterator past the end.
        auto all = lines(run, strip);
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())),
                                        all.end());
    }
    // An optional lets a test change the budget halfway: emplace destroys the old holder before it
    // builds the new one, so the two never overlap.
    std::optional<ScopedIndexHeap> m_budget;
};

TEST_F(SearchIndexTree, BatchesOfFiveThousandEachEndWithFinished) {
    for (int folder = 0; folder < 12; ++folder) {
        const auto dir = m_root / ("d" + std::to_string(folder));
        stdfs::create_directory(dir);
        // Eleven folders of 1000 files and one with a single file make 11,001 files. Batches of
        // 5000 then give 5000, 5000 and a remainder, hence three "finished"; the 13 folders don't
        // change that count. Neither names nor contents hold "zzz", so nothing else is reported.
        for (int i = 0; i < (folder == 11 ? 1 : 1000); ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "x";
    }
    auto run = search(make_request("zzz"));
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
    EXPECT_EQ(lines(run, m_root.string()), (std::vector<std::string>{"finished", "finished", "finished"}));
    EXPECT_EQ(testing::live_index_folders(), 0u);
    // Without the variable nothing of the pass shows.
    m_budget.emplace(nullptr);
    run = search(make_request("zzz"));
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_TRUE(run.records.empty());
}

TEST_F(SearchIndexTree, LargeFilesAreIndexedInChunksThatAreUtf8ByThemselves) {
    // The chunk size in bytes, 256 KiB.
    const std::size_t piece = 262'144;
    write(m_root / "ascii.txt", std::string(300 * 1024, 'a'));
    std::string cut(600 * 1024, 'b');
    // The two bytes of the character fall on offsets 262,143 and 262,144, so the first chunk ends
    // and the second begins with half a character. Neither is valid UTF-8 by itself.
    cut.replace(piece - 1, 2, "\xC3\xA9");  // "é" across the first boundary
    write(m_root / "cut.txt", cut);
    write(m_root / "small.txt", "small");
    write(m_root / "latin1.txt", "caf\xE9");
    // One byte more than 50 MiB, which is enough for the whole file to be left out.
    write(m_root / "huge.txt", std::string(52'428'801, 'h'));
    std::map<std::string, std::vector<std::size_t>> documents;
    // Collects the size of each document under its file name, in the order of indexing, so a file
    // cut into chunks has several entries.
    testing::set_document_hook([&](std::string_view path, std::size_t bytes) {
        documents[stdfs::path(path).filename().string()].push_back(bytes);
    });
    auto run = search(make_request("zzz"));
    ASSERT_TRUE(run.outcome.has_value());
    // 307,200 bytes split into 262,144 and 45,056. Of cut.txt only the third chunk is left,
    // 614,400 - 524,288 = 90,112 bytes, because the two that share the split character are
    // dropped.
    EXPECT_EQ(documents["ascii.txt"], (std::vector<std::size_t>{piece, 300 * 1024 - piece}));
    EXPECT_EQ(documents["cut.txt"], (std::vector<std::size_t>{600 * 1024 - 2 * piece}));
    EXPECT_EQ(documents["small.txt"], (std::vector<std::size_t>{5}));
    // contains is used for the files that must be absent, since operator[] would add an empty
    // entry for them.
    EXPECT_FALSE(documents.contains("latin1.txt"));
    EXPECT_FALSE(documents.contains("huge.txt"));
    // The root's folder document lists its children.
    EXPECT_EQ(documents[m_root.filename().string()].size(), 1u);
}

TEST_F(SearchIndexTree, HitsWhoseNameHoldsTheQueryAreReportedOnceMore) {
    write(m_root / "needle-name.txt", "nothing");
    write(m_root / "needle-content.txt", "a needle inside");
    write(m_root / "other.txt", "needle");
    stdfs::create_directory(m_root / "needle-dir");
    auto run = search(make_request("needle"));
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
    const std::size_t walked = 3;  // the two names and the folder
    // needle-content.txt and other.txt, the two files whose text holds the query.
    // needle-content.txt is thus reported by name and by content before the index pass starts.
    const std::size_t scanned = 2;
    auto tail = index_lines(run, m_root.string(), walked + scanned);
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), "finished");
    tail.pop_back();
    // The content scan's files are not reported again; a file whose name
    // holds the query is, and so is the folder by its listing document.
    EXPECT_EQ(std::multiset<std::string>(tail.begin(), tail.end()),
              (std::multiset<std::string>{"filename ~/needle-name.txt [kind of txt]", "filename ~/needle-dir"}));
}

TEST_F(SearchIndexTree, TwoSearchesOfOneRootKeepTheirOwnIndexes) {
    write(m_root / "needle.txt", "x");
    std::mutex mutex;
    std::condition_variable cv;
    int at_search = 0;
    std::size_t live_at_once = 0;
    // Holds whichever search reaches "index-search" first until the other one is there too, so
    // both index folders must exist at the same time. The wait gives up the mutex, which lets the
    // second search in, and its time limit turns a missing second search into a failed check
    // instead of a hang.
    testing::set_checkpoint_hook([&](std::string_view point) {
        if (point != "index-search") return;
        std::unique_lock lock(mutex);
        ++at_search;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return at_search >= 2; });
        // The maximum is kept because the search that wakes later may count only after the other
        // has already removed its folder.
        live_at_once = std::max(live_at_once, testing::live_index_folders());
    });
    Run runs[2];
    std::thread first([&] { runs[0] = search(make_request("needle")); });
    runs[1] = search(make_request("needle"));
    // Also makes runs[0] readable here, as the other thread writes it.
    first.join();
    EXPECT_EQ(live_at_once, 2u);
    for (const auto& run : runs) {
        ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
        // The walk reports the name once and the index pass once more. A search that shared or
        // lost its index would break this sequence.
        EXPECT_EQ(lines(run, m_root.string()),
                  (std::vector<std::string>{"filename ~/needle.txt [kind of txt]",
                                            "filename ~/needle.txt [kind of txt]", "finished"}));
    }
    EXPECT_EQ(testing::live_index_folders(), 0u);
}

TEST_F(SearchIndexTree, FoldersOfDeadProcessesAreSwept) {
    // Provides a process id that surely belonged to a process and now belongs to none.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    // _exit leaves the child at once, without running exit handlers or flushing the test output it
    // inherited.
    if (dead == 0) ::_exit(0);
    // Until it is waited for, an ended child remains as a zombie and its id still counts as
    // existing.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string own = std::to_string(::getpid());
    const auto tmp = m_base / "tmp";
    stdfs::create_directory(tmp);
    // Only a folder with the right prefix and the number of a dead process may go. The other rows
    // each break one condition: a living owner, a plain file, an owner that is no number or is
    // empty, or a foreign prefix.
    const struct {
        std::string name;
        bool folder;
        bool swept;
    } cases[] = {
        {"brindlecourt-search-" + std::to_string(dead) + "-aaaaaa", true, true},
        {"brindlecourt-search-" + own + "-bbbbbb", true, false},
        {"brindlecourt-search-1-cccccc", true, false},  // init still runs
        {"brindlecourt-search-" + std::to_string(dead) + "-file", false, false},
        {"brindlecourt-search-x-dddddd", true, false},
        {"brindlecourt-search--eeeeee", true, false},
        {"other-" + std::to_string(dead) + "-ffffff", true, false},
    };
    for (const auto& c : cases) {
        if (c.folder) {
            // A file inside means that the sweep has to remove the folder with its contents.
            write(tmp / c.name / "index.sqlite", "x");
        } else {
            write(tmp / c.name, "x");
        }
    }
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned. An unset
    // variable is remembered as such and unset again below.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_EQ(index_temp_parent(), tmp);
    // Non-fatal checks are used up to the restore, since an ASSERT would leave the function with
    // TMPDIR still changed for later tests.
    EXPECT_EQ(sweep_index_folders(), 1u);
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stdfs::exists(tmp / c.name), !c.swept);
    }
}

// TMPDIR on a full tmpfs: every batch is skipped and the search still ends
// well. Needs a private mount namespace; skipped where mounting is refused.
TEST_F(SearchIndexTree, AFullTemporaryFolderSkipsTheBatches) {
    write(m_root / "needle.txt", "x");
    const auto tmp = m_base / "full";
    stdfs::create_directory(tmp);
    const int status = fs_testing::run_with_private_mounts([&] {
        if (!fs_testing::mount_tmpfs(tmp.string(), "1m")) return fs_testing::mounts_refused;
        {
            std::ofstream filler(tmp / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            // Offers 4 MiB to a mount of 1 MiB; the stream fails when the space runs out, and that
            // ends the loop. The block around it closes the file before the search begins.
            for (int i = 0; i < 1024 && filler; ++i) filler.write(block.data(), block.size());
        }
        ::setenv("TMPDIR", tmp.c_str(), 1);
        std::vector<std::string> types;
        auto outcome = search_stream(
            make_request("needle", std::nullopt, {}, m_root.string()),
            [&](SearchEventData r) { types.emplace_back(r.type()); }, nullptr);
        int failures = 0;
        // The walk's single name record is all that remains: a batch that can't be written sends
        // no "finished", and the outcome is still a success. The values 1, 2 and 4 can be
        // combined, so the status tells which checks failed.
        if (!outcome || types != std::vector<std::string>{"filename"}) failures |= 1;
        if (testing::live_index_folders() != 0) failures |= 2;
        std::size_t left = 0;
        // Counts whatever else lies in the folder, so a half-made index that was left behind shows
        // up.
        for (const auto& e : stdfs::directory_iterator(tmp)) left += e.path().filename() != "filler";
        if (left != 0) failures |= 4;
        return failures;
    });
    if (status == fs_testing::mounts_refused) GTEST_SKIP() << "mounting in a private namespace is refused here";
    EXPECT_EQ(status, 0);
}

// ---- the store ---------------------------------------------------------------

class SearchCommands : public SearchTree {
protected:
    // Each emitter owns a copy of the sender, so it can move into a task and outlive the call that
    // made it. Events become text such as "started" or "error " with the message, which the tests
    // compare in order.
    SearchEmitter emitter() {
        return [tx = m_channel.sender](const SearchEventData& r) mutable {
            (void)tx.try_send(std::string(r.type()) + message(r));
        };
    }
    static std::string message(const SearchEventData& r) {
        if (const auto* e = std::get_if<SearchEventData::Error>(&r.value())) return " " + e->message;
        return "";
    }
    // A missing event gives "nothing" after 30 seconds, which fails the comparison instead of
    // blocking the test.
    std::string next() { return m_channel.receiver.recv_for(30s).value_or("nothing"); }

    runtime::Runtime m_rt{{.name = "t-search"}};
    runtime::Channel<std::string> m_channel = runtime::unbounded_channel<std::string>();
};

// Holds each search at its first check point until its turn is released
// (searches are numbered in the order they arrive).
class SearchGate {
public:
    SearchGate() {
        testing::set_checkpoint_hook([this](std::string_view point) {
            // Later checkpoints pass freely; a search is held just once, at its entry.
            if (point != "entry") return;
            std::unique_lock lock(m_mutex);
            // Numbers start at 0 and are handed out under the mutex, so two searches that arrive
            // together still get different ones.
            const int mine = m_inside++;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_all || m_released.contains(mine); });
        });
    }
    ~SearchGate() {
        // Searches waiting in the hook use this object's mutex and condition, so they are let go
        // before the hook is removed.
        release_all();
        testing::set_checkpoint_hook({});
    }
    // Takes a count, while release takes a number: wait_inside(3) returns once searches 0, 1 and 2
    // have arrived. The count never goes down, so released searches still belong to it.
    void wait_inside(int n) {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, 30s, [&] { return m_inside >= n; }));
    }
    void release(int n) {
        std::lock_guard lock(m_mutex);
        // Released numbers are remembered, so a release that comes before its search arrives is
        // not lost.
        m_released.insert(n);
        m_cv.notify_all();
    }
    void release_all() {
        std::lock_guard lock(m_mutex);
        m_all = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_inside = 0;
    std::set<int> m_released;
    bool m_all = false;
};

TEST_F(SearchCommands, DuplicatesAreRefusedAndStopsFindTheirSearch) {
    const std::string root = m_root.string();
    SearchGate gate;
    // Runs start_search in a task of the runtime and brings its reply back through a oneshot. The
    // reply comes while the search itself is still held at the gate, so starting doesn't wait for
    // the result.
    const auto start = [&](std::string query) {
        auto [tx, rx] = runtime::oneshot<SearchEventData>();
        (void)m_rt.spawn([this, root, query, tx = std::move(tx)]() mutable {
            (void)std::move(tx).send(start_search(emitter(), make_request(query, std::nullopt, {}, root)));
        });
        return *rx.wait_for(30s);
    };
    EXPECT_EQ(start("q"), SearchEventData(SearchEventData::Started{root, "q"}));
    gate.wait_inside(1);
    EXPECT_EQ(next(), "started");
    // The reply is the same "started" record as for a search that was accepted; only the emitted
    // error tells that it was refused. The refused search never reaches the gate, so "other" gets
    // number 1.
    EXPECT_EQ(start("q"), SearchEventData(SearchEventData::Started{root, "q"}));
    EXPECT_EQ(next(), "error Поиск уже выполняется для '" + root + "::q'");
    // Another query of the same root runs beside it.
    (void)start("other");
    gate.wait_inside(2);
    EXPECT_EQ(next(), "started");
    EXPECT_EQ(testing::running_searches(), 2u);

    // A stop without a search sends "finished".
    EXPECT_EQ(stop_search(emitter(), root, "none"), SearchEventData(SearchEventData::Cancelled{root, "none"}));
    EXPECT_EQ(next(), "finished");

    // Stop "q" and start it again at once: the old task ends while the new
    // one runs, and must leave the new entry in place.
    EXPECT_EQ(stop_search(emitter(), root, "q"), SearchEventData(SearchEventData::Cancelled{root, "q"}));
    // Sent by the stop itself, as search 0 is still held at the gate and can't have seen its flag
    // yet.
    EXPECT_EQ(next(), "cancelled");
    (void)start("q");
    // The restarted "q" is the third arrival and thus has number 2.
    gate.wait_inside(3);
    EXPECT_EQ(next(), "started");
    gate.release(0);
    EXPECT_EQ(next(), "cancelled");  // the stopped task saw its flag
    gate.release(1);
    EXPECT_EQ(next(), "finished");  // "other"
    // The final event can be read before the task has removed its entry, so the count is polled
    // for about three seconds instead of being checked once.
    for (int i = 0; i < 3000 && testing::running_searches() != 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(testing::running_searches(), 1u);
    EXPECT_EQ(stop_search(emitter(), root, "q"), SearchEventData(SearchEventData::Cancelled{root, "q"}));
    EXPECT_EQ(next(), "cancelled");  // found: the new search was still stoppable
    gate.release(2);
    EXPECT_EQ(next(), "cancelled");
    for (int i = 0; i < 3000 && testing::running_searches() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(testing::running_searches(), 0u);
}

// ---- the application's own data ------------------------------------------------

const std::string own_refusal =
    "the application's own data (its database, browser profiles and logs) is out of reach of file commands";

// Adds a scene with the application's data beside the user's files. The scene has its own base
// folder apart from m_root, so each of these searches must name its root.
class OwnDataSearch : public SearchCommands {
protected:
    void SetUp() override {
        SearchCommands::SetUp();
        ASSERT_TRUE(scene.ready());
    }
    // Every record's path and snippets, for a check that none is ours.
    static std::string everything(const Run& run) {
        std::string out;
        // Whole records are dumped because lines() leaves the snippets out, and a secret could
        // show up there as well as in a path.
        for (const auto& r : run.records) out += types::search::write_json(r).dump() + "\n";
        return out;
    }
    files::own_data::testing::OwnDataScene scene;
};

TEST_F(OwnDataSearch, ARootInOurDataEndsWithTheRefusalAndReadsNothing) {
    for (const auto& hostile : scene.hostile_paths()) {
        SCOPED_TRACE(hostile.name);
        // The empty query matters too: it reads no content but would list every name.
        for (const std::string query : {"SECRET", ""}) {
            const auto run = search(make_request(query, std::nullopt, {}, hostile.path));
            EXPECT_EQ(run.outcome, std::unexpected(own_refusal));
            EXPECT_TRUE(run.records.empty()) << everything(run);
        }
    }
    // As the file browser sees it: "error" with the rule, then "finished".
    const std::string root = scene.data.string();
    (void)m_rt.spawn([this, root] { (void)start_search(emitter(), make_request("SECRET", std::nullopt, {}, root)); });
    EXPECT_EQ(next(), "started");
    EXPECT_EQ(next(), "error " + own_refusal);
    EXPECT_EQ(next(), "finished");
}

TEST_F(OwnDataSearch, AWalkOverOurFoldersFindsTheUsersFilesOnly) {
    const std::string base = scene.base.string();
    // Every name and every text holding the secret lies in our data.
    const auto secret_run = search(make_request(std::string(files::own_data::testing::secret), std::nullopt, {}, base));
    EXPECT_TRUE(secret_run.outcome.has_value());
    EXPECT_EQ(lines(secret_run, base), std::vector<std::string>{});
    // A search of the whole tree still finds the user's files, context folders included.
    const std::string notes_path = "~/share/" + std::string(context::app_identifier) + "/" +
                                   std::string(files::own_data::testing::context_id) + "/notes.txt [kind of txt]";
    const auto notes = search(make_request("notes", std::nullopt, {}, base));
    EXPECT_EQ(lines(notes, base), (std::vector<std::string>{"filename " + notes_path, "content " + notes_path}));
    // The data folder has a "db" entry whose name matches, so an empty result shows that the walk
    // doesn't list what lies below that folder.
    const auto db = search(make_request("db", std::nullopt, {}, base));
    EXPECT_EQ(lines(db, base), std::vector<std::string>{});
    // The data root's own name is an entry of a user's folder (the scene's
    // folder is "bc-own-data").
    const auto data = search(make_request("data", std::nullopt, {}, base));
    EXPECT_EQ(lines(data, base),
              (std::vector<std::string>{"dirname ~", "dirname ~/data", "dirname ~/outside/to-data"}));
}

TEST_F(OwnDataSearch, AFolderSwappedForALinkToOurDataIsNeverSearched) {
    const auto swapped = scene.outside / "swapped";
    // The user's text also begins with "SECRET", so a search that meets the real folder has
    // something to find, while the check below looks for the scene's own secret.
    files::own_data::testing::OwnDataScene::write(swapped / "mine.txt", "mine SECRET-OF-THE-USER");
    std::optional<files::own_data::testing::FolderSwapper> swapper(std::in_place, swapped, scene.data);
    int refusals = 0;
    for (int round = 0; round < 200; ++round) {
        const auto run = search(make_request("SECRET", std::nullopt, {}, swapped.string()));
        EXPECT_EQ(everything(run).find(files::own_data::testing::secret), std::string::npos) << everything(run);
        // Adds 1 for each round in which the root was recognised as the application's data. Rounds
        // that meet the real folder end normally, and both results are accepted.
        refusals += run.outcome == std::unexpected(own_refusal);
    }
    // Ends the swapping while the folders it works on still exist.
    swapper.reset();
    // Without a single refusal the link was never met, and the rounds above would have proved
    // nothing.
    EXPECT_GT(refusals, 0);
}

TEST_F(OwnDataSearch, ABindMountOfOurDataIsNeitherARootNorWalked) {
    stdfs::create_directories(scene.outside / "view");
    stdfs::create_directories(scene.outside / "tree/inner");
    write(scene.outside / "tree/plain.txt", "SECRET-OF-THE-USER");
    const int status = fs_testing::run_with_private_mounts([&] {
        // A bind mount has no link to resolve: its path reads like any folder of the user, so
        // comparing path texts can't reveal that the data lies behind it. One mount serves as a
        // root, the other lies inside a tree that is walked.
        if (::mount(scene.data.c_str(), (scene.outside / "view").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((scene.data / "db").c_str(), (scene.outside / "tree/inner").c_str(), nullptr, MS_BIND, nullptr) !=
                0) {
            return fs_testing::mounts_refused;
        }
        int failures = 0;
        if (search(make_request("SECRET", std::nullopt, {}, (scene.outside / "view").string())).outcome !=
            std::unexpected(own_refusal)) {
            failures |= 1;
        }
        const auto tree = search(make_request("SECRET", std::nullopt, {}, (scene.outside / "tree").string()));
        if (!tree.outcome || everything(tree).find(files::own_data::testing::secret) != std::string::npos)
            failures |= 2;
        // Guards the check before it: a search that found nothing at all would also be free of the
        // secret, so the user's file beside the mount has to be there.
        if (everything(tree).find("plain.txt") == std::string::npos) failures |= 4;
        return failures;
    });
    if (status == fs_testing::mounts_refused) GTEST_SKIP() << "bind mounts are refused here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace bc::plugins::files::search
