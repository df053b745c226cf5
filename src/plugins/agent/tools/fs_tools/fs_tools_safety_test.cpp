// The search tool over a real tree, and what the descriptors are for: paths
// swapped for links while the tools run, a writer killed at every step, an
// approval that is never answered.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "plugins/agent/tools/fs_tools/testing_fs_scene.hpp"

namespace bc::plugins::agent::tools::fs_tools {
namespace {

using testing::read_text;
using testing::temporaries;
using testing::write_text;
namespace stdfs = std::filesystem;

// Adds to the scene a search helper and a race between the tools and a thread that keeps replacing
// paths with links. The race is shared by two tests that differ in whether the context folder is
// itself a link.
class FsSafetyTest : public testing::FsToolsFixture {
protected:
    // A reply that is not JSON comes back as a JSON string, so a test can compare an error text
    // directly and use is_object() to tell a result from a refusal.
    Json search(std::string_view arguments) {
        const std::string out = run("fs_search_files", arguments);
        auto parsed = json::parse(out);
        return parsed ? *parsed : Json(out);
    }
    // Swaps a file and a folder of the context for links to outside markers,
    // over and over, while every tool runs against them.
    void swap_while_tools_run(const stdfs::path& real_root) {
        write_text(base / "outside/markerdir/f.txt", "MARKER-TEXT");
        const std::string marker_file = read_text(base / "outside/marker.txt");
        write_text(real_root / "s.txt", "inside");
        write_text(real_root / "d/f.txt", "inside");
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            // The error_code overloads keep these filesystem calls from throwing when a tool has
            // just changed the same path; an exception leaving the thread would end the process.
            std::error_code ec;
            for (int i = 0; !stop; ++i) {
                // Even passes install plain entries and odd passes links, so pass 0 puts real
                // files in place and pass 1 swaps in the links.
                const bool as_link = i % 2 == 1;
                stdfs::remove(real_root / "next", ec);
                // remove_all deletes a link itself and does not follow it, so clearing the
                // previous pass leaves the outside folder untouched.
                stdfs::remove_all(real_root / "nextdir", ec);
                if (as_link) {
                    stdfs::create_symlink(base / "outside/marker.txt", real_root / "next", ec);
                    stdfs::create_directory_symlink(base / "outside/markerdir", real_root / "nextdir", ec);
                } else {
                    write_text(real_root / "next", "inside");
                    write_text(real_root / "nextdir/f.txt", "inside");
                }
                ::renameat2(AT_FDCWD, (real_root / "next").c_str(), AT_FDCWD, (real_root / "s.txt").c_str(),
                            RENAME_EXCHANGE);
                // An exchange swaps both names in one step, so a tool never finds a gap between
                // the old entry and the new one. It needs both names to exist; when it fails, the
                // plain rename tries to move the prepared entry to d.
                if (::renameat2(AT_FDCWD, (real_root / "nextdir").c_str(), AT_FDCWD, (real_root / "d").c_str(),
                                RENAME_EXCHANGE) != 0) {
                    stdfs::rename(real_root / "nextdir", real_root / "d", ec);
                }
                // Slow enough that the tools meet both forms, not only the links.
                std::this_thread::sleep_for(std::chrono::microseconds(300 + (i % 7) * 300));
            }
        });
        const std::vector<std::pair<std::string, std::string>> calls{
            {"fs_read_file", R"({"path":"s.txt"})"},
            {"fs_read_file", R"({"path":"d/f.txt"})"},
            {"fs_write_file", R"({"path":"d/new.txt","content":"w"})"},
            {"fs_write_file", R"({"path":"d/f.txt","content":"w"})"},
            {"fs_delete_file", R"({"path":"d/f.txt"})"},
            {"fs_delete_file", R"({"path":"s.txt"})"},
            {"fs_copy_file", R"({"sourcePath":"d/f.txt","destinationPath":"copied.txt","overwrite":true})"},
            {"fs_copy_file", R"({"sourcePath":"s.txt","destinationPath":"d/copied.txt","overwrite":true})"},
            {"fs_move_file", R"({"sourcePath":"d/f.txt","destinationPath":"moved.txt","overwrite":true})"},
            {"fs_move_file", R"({"sourcePath":"moved.txt","destinationPath":"d/back.txt","overwrite":true})"},
            {"fs_search_files", R"({"query":"MARKER","rootPath":"d"})"},
            {"fs_search_files", R"({"query":"f.txt","rootPath":"d"})"},
        };
        std::vector<std::string> results;
        // One context serves all 300 calls (12 calls in 25 rounds), so the documents they queue
        // can be checked together at the end.
        const auto ctx = context();
        for (int round = 0; round < 25; ++round) {
            for (const auto& [tool, args] : calls) results.push_back(run_in(ctx, tool, args));
        }
        // The thread uses locals by reference and must be joined before they go away. Joining
        // first also means that the checks below look at a tree that no longer changes.
        stop = true;
        swapper.join();
        EXPECT_EQ(read_text(base / "outside/marker.txt"), marker_file);
        EXPECT_EQ(read_text(base / "outside/markerdir/f.txt"), "MARKER-TEXT");
        std::vector<std::string> outside;
        for (const auto& entry : stdfs::recursive_directory_iterator(base / "outside")) outside.push_back(entry.path());
        std::sort(outside.begin(), outside.end());
        // The exact listing catches entries created or removed through a swapped link, such as
        // new.txt, copied.txt or back.txt landing in markerdir.
        EXPECT_EQ(outside, (std::vector<std::string>{(base / "outside/marker.txt").string(),
                                                     (base / "outside/markerdir").string(),
                                                     (base / "outside/markerdir/f.txt").string()}));
        const std::string marker_path = (base / "outside").string();
        for (const auto& result : results) {
            // The search query is only "MARKER", so a result that echoes the query does not trip
            // this check; the full text can only come from file contents.
            EXPECT_EQ(result.find("MARKER-TEXT"), std::string::npos) << result;
            // An outside path is only ever named by a refusal.
            if (result.find(marker_path) != std::string::npos) {
                EXPECT_TRUE(result.starts_with("Error: ")) << result;
            }
        }
        // Reading a file can queue it as a document instead of returning text, so the queue is
        // checked for outside paths as well.
        const auto queue = ctx.take_requested_documents().value();
        for (const auto& queued : queue) {
            EXPECT_EQ(queued.native().find(marker_path), std::string::npos) << queued;
        }
    }

    static std::vector<std::string> paths_of(const Json& result) {
        std::vector<std::string> paths;
        for (const auto& hit : result["results"]) paths.push_back(hit["path"].get<std::string>());
        return paths;
    }
};

// Covers trimming, case folding, links and ordering in one tree. The query is matched as "zq" but
// echoed with its spaces, and the malformed pattern "[" does not fail the search.
TEST_F(FsSafetyTest, SearchFoldsHitsPerPathInByteOrder) {
    stdfs::create_directories(root / "zq");
    write_text(root / "zq.txt", "hello zq world");
    write_text(root / "zq/c.txt", "a zq b");
    write_text(root / "Zq.md", "none");
    write_text(root / "other.txt", "nothing");
    stdfs::create_directory_symlink(root / "zq", root / "zq-link");
    stdfs::create_symlink(root / "missing", root / "zq-broken");
    const Json result = search(R"({"query":"  zq ","excludePatterns":["[","**/skip/**"]})");
    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result["query"], "  zq ");
    EXPECT_EQ(result["rootPath"], root.string());
    EXPECT_EQ(result["truncated"], false);
    std::map<std::string, Json> by_path;
    for (const auto& hit : result["results"])
        by_path[hit["path"].get<std::string>().substr(root.string().size())] = hit;
    // Byte order puts "Z" before "z", then after the shared "/zq" comes the end of the string,
    // "-", "." and "/". There is no /zq-link/c.txt, because the linked folder is reported but not
    // entered.
    const std::vector<std::string> order{"/Zq.md", "/zq", "/zq-broken", "/zq-link", "/zq.txt", "/zq/c.txt"};
    std::vector<std::string> seen;
    for (const auto& p : paths_of(result)) seen.push_back(p.substr(root.string().size()));
    EXPECT_EQ(seen, order);
    // A name hit and a content hit on one path are folded into a single entry that lists both
    // reasons.
    EXPECT_EQ(by_path["/zq.txt"]["matchedBy"], Json::array({"filename", "content"}));
    // "hello zq world" is 14 bytes long.
    EXPECT_EQ(by_path["/zq.txt"]["sizeBytes"], 14);
    EXPECT_EQ(by_path["/zq.txt"]["name"], "zq.txt");
    EXPECT_FALSE(by_path["/zq.txt"]["snippets"].empty());
    EXPECT_EQ(by_path["/zq"]["matchedBy"], Json::array({"dirname"}));
    EXPECT_EQ(by_path["/zq"]["isDirectory"], true);
    EXPECT_TRUE(by_path["/zq"]["sizeBytes"].is_null());
    EXPECT_EQ(by_path["/zq-link"]["isDirectory"], true);
    // A link whose target is missing still matches by name, and is reported as a non-directory
    // without a size.
    EXPECT_EQ(by_path["/zq-broken"]["isDirectory"], false);
    EXPECT_TRUE(by_path["/zq-broken"]["sizeBytes"].is_null());
    // Only the file's own name counts for a name match: c.txt lies under zq but is listed for its
    // content alone.
    EXPECT_EQ(by_path["/zq/c.txt"]["matchedBy"], Json::array({"content"}));
    EXPECT_TRUE(asked().empty());
}

TEST_F(FsSafetyTest, FiftyDistinctPathsStopTheSearch) {
    // 49 stays below the limit. 50 already reports truncation although nothing was left out,
    // because reaching the limit is what stops the search. 120 gives 50 results.
    for (const int count : {49, 50, 120}) {
        SCOPED_TRACE(count);
        const stdfs::path folder = root / fmt::format("set{}", count);
        for (int i = 0; i < count; ++i) write_text(folder / fmt::format("hit-{:03}.txt", i), "x");
        // Searching in the folder of this pass keeps the files of earlier passes out of the count.
        const Json result = search(Json{{"query", "hit-"}, {"rootPath", folder.filename().string()}}.dump());
        ASSERT_TRUE(result.is_object()) << result.dump();
        EXPECT_EQ(result["results"].size(), static_cast<std::size_t>(std::min(count, 50)));
        EXPECT_EQ(result["truncated"], count >= 50);
    }
}

TEST_F(FsSafetyTest, AnOutsideRootIsAskedOnceAndTheApplicationsDataIsLeftOut) {
    write_text(root / "cookies-note.txt", "x");
    answer_with([](const Json&) { return true; });
    // The question is asked before the query is checked, so even a blank query outside the context
    // costs the user one approval.
    EXPECT_EQ(search(R"({"query":"   ","rootPath":"~/Documents"})"), Json("Error: File search query is empty"));
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0]["operation"], "search");
    EXPECT_EQ(asked()[0]["path"], (base / "home/Documents").string());
    // The root now covers the whole scene, yet the only hit allowed is the note inside the context
    // folder.
    const Json result = search(Json{{"query", "cookies"}, {"rootPath", base.string()}}.dump());
    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(paths_of(result), std::vector<std::string>{(root / "cookies-note.txt").string()});
    EXPECT_EQ(asked().size(), 2u);
    // A relative root is joined to the context folder, which is why the error names a path below
    // it.
    EXPECT_EQ(search(R"({"query":"x","rootPath":"nowhere"})"),
              Json("Error: Failed to resolve filesystem path " + (root / "nowhere").string() +
                   ": No such file or directory (os error 2)"));
}

TEST_F(FsSafetyTest, LinksSwappedInReachNothingOutside) {
    // The user approves only paths inside the context, so anything reached outside would have been
    // reached without consent.
    answer_with([this](const Json& request) { return is_inside(request["path"].get<std::string>(), root); });
    swap_while_tools_run(root);
}

TEST_F(FsSafetyTest, LinksSwappedInReachNothingOutsideWhenTheContextFolderIsALink) {
    const stdfs::path real = base / "real-context";
    stdfs::create_directories(real);
    // The folder has to go first, since a link cannot be created over an existing name.
    stdfs::remove_all(root);
    stdfs::create_directory_symlink(real, root);
    // Approval is judged against the link's target, not against the path of the link.
    answer_with([real](const Json& request) { return is_inside(request["path"].get<std::string>(), real); });
    swap_while_tools_run(real);
}

// Each turn writes, copies and deletes files of its own while all of them replace one shared file,
// so both mixed-up results and half-written contents would show.
TEST_F(FsSafetyTest, EightTurnsAtOnceInOneContext) {
    answer_with([](const Json&) { return true; });
    std::vector<std::thread> turns;
    // Sized before the threads start and indexed by turn, so each thread appends to its own list
    // without a lock. Checks on these lists wait until after the joins.
    std::vector<std::vector<std::string>> wrong(8);
    for (int t = 0; t < 8; ++t) {
        turns.emplace_back([&, t] {
            const auto ctx = context();
            for (int i = 0; i < 15; ++i) {
                const std::string own = fmt::format("t{}/f{}.txt", t, i);
                // Letter and length both identify the writer: turn 0 writes 4096 times "a", turn 2
                // writes 12288 times "c".
                const std::string body(4096 * (t + 1), static_cast<char>('a' + t));
                const auto expect = [&](const std::string& got, const std::string& want) {
                    if (got != want) wrong[t].push_back(got + " instead of " + want);
                };
                expect(run_in(ctx, "fs_write_file", Json{{"path", own}, {"content", body}}.dump()),
                       fmt::format(R"({{"bytesWritten":{},"path":"{}"}})", body.size(), (root / own).string()));
                // Every turn replaces the same shared file too: always one whole body.
                (void)run_in(ctx, "fs_write_file", Json{{"path", "shared.txt"}, {"content", body}}.dump());
                const std::string copy = own + ".copy";
                expect(run_in(ctx, "fs_copy_file", Json{{"sourcePath", own}, {"destinationPath", copy}}.dump()),
                       fmt::format(R"({{"bytesCopied":{},"destinationPath":"{}","sourcePath":"{}"}})", body.size(),
                                   (root / copy).string(), (root / own).string()));
                expect(run_in(ctx, "fs_delete_file", Json{{"path", own}}.dump()),
                       fmt::format(R"({{"deleted":true,"path":"{}"}})", (root / own).string()));
                if (read_text(root / copy) != body) wrong[t].push_back("torn copy " + copy);
            }
        });
    }
    for (auto& turn : turns) turn.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], std::vector<std::string>{}) << t;
    const std::string shared = read_text(root / "shared.txt");
    ASSERT_FALSE(shared.empty());
    // One repeated letter shows that no two bodies were mixed; the length check below shows that
    // the body is complete. If "c" won, the size must be 4096 * 3 = 12288.
    EXPECT_EQ(shared, std::string(shared.size(), shared[0]));
    EXPECT_EQ(shared.size(), 4096u * static_cast<std::size_t>(shared[0] - 'a' + 1));
    EXPECT_TRUE(temporaries(root).empty());
}

// Each path of a copy is resolved against the context that is active at that moment. The source is
// therefore read from the first context and the destination lands in the second, without a
// question to the user.
TEST_F(FsSafetyTest, AContextSwitchBetweenACopysTwoResolutionsWritesIntoTheSecond) {
    constexpr const char* second = "c2000000-0000-4000-8000-000000000002";
    (void)m_harness.sql_rows(
        fmt::format("INSERT INTO context (id, title, color, cef_profile_id) SELECT '{}', 'Two', "
                    "'#112233', p.id FROM cef_profile p WHERE p.is_default",
                    second));
    // A context's folder is named after its id under local, so the new row needs a matching
    // directory.
    stdfs::create_directories(local / second);
    write_text(root / "src.txt", "first context");
    std::atomic<int> pins{0};
    fs_tools::testing::set_before_pin_hook([&] {
        // Only the first pin triggers the switch: by then the source is already resolved, while
        // the destination is not.
        if (pins++ == 0) (void)m_harness.sql_rows(fmt::format("UPDATE app_state SET active_context_id = '{}'", second));
    });
    EXPECT_EQ(run("fs_copy_file", R"({"sourcePath":"src.txt","destinationPath":"dst.txt"})"),
              fmt::format(R"({{"bytesCopied":13,"destinationPath":"{}","sourcePath":"{}"}})",
                          (local / second / "dst.txt").string(), (root / "src.txt").string()));
    EXPECT_EQ(read_text(local / second / "dst.txt"), "first context");
    EXPECT_FALSE(stdfs::exists(root / "dst.txt"));
    EXPECT_TRUE(asked().empty());
}

// Cuts the waiting time for an answer to one second, so the timeout can be tested quickly.
class ShortApprovalTest : public testing::FsToolsFixture {
protected:
    std::chrono::milliseconds human_limit() const override { return std::chrono::seconds(1); }
};

TEST_F(ShortApprovalTest, AnUnansweredDeletionLeavesTheFile) {
    // Silence counts as no consent: the tool returns an error once the limit has passed, and the
    // file keeps its contents.
    write_text(root / "keep.txt", "keep");
    stay_silent();
    EXPECT_EQ(run("fs_delete_file", R"({"path":"keep.txt"})"),
              "Error: agent filesystem approval was not answered in time");
    EXPECT_EQ(read_text(root / "keep.txt"), "keep");
}

// A child writes the file and is killed just before its n-th mutating call:
// the file is the old or the new one, and a temporary name is left only by
// a kill between the link and the rename.
TEST(AtomicWriteCrashTest, AKillAtAnyStepLeavesTheOldOrTheNewFile) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bc-fs-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const stdfs::path folder(pattern);
    for (const bool copy : {false, true}) {
        for (const bool refused : {false, true}) {
            bool finished = false;
            // The kill point moves one call further each time until the child gets through. With
            // three mutating calls, steps 1 to 3 are killed and step 4 exits normally. The bound
            // of 20 stops the loop if that never happens, and the check after it then fails.
            for (int step = 1; step < 20 && !finished; ++step) {
                SCOPED_TRACE(fmt::format("copy {} named {} step {}", copy, refused, step));
                // Both files are rewritten for each step, because an earlier step may already have
                // replaced the target.
                write_text(folder / "f.txt", "old contents");
                write_text(folder / "src.txt", "new contents, longer");
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    int calls = 0;
                    // Installed after the fork, so the hook and the setting below affect the child
                    // alone. SIGKILL cannot be handled, so no cleanup code runs, as in a real
                    // crash.
                    platform::os::fs::set_mutation_hook([&](std::string_view, std::string_view) {
                        if (++calls == step) ::kill(::getpid(), SIGKILL);
                    });
                    fs_tools::testing::set_tmpfile_refused(refused);
                    // Filled in by hand, as no path resolution runs here: the write works from the
                    // open parent folder and the bare file name.
                    PinnedTarget target;
                    target.target = folder / "f.txt";
                    target.parent_fd = util::UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                    target.name = "f.txt";
                    if (copy) {
                        const int source = ::open((folder / "src.txt").c_str(), O_RDONLY | O_CLOEXEC);
                        ::_exit(atomic_copy(target, source, true) ? 0 : 1);
                    }
                    ::_exit(atomic_write(target, "new contents, longer") ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                const std::string held = read_text(folder / "f.txt");
                EXPECT_TRUE(held == "old contents" || held == "new contents, longer") << held;
                const auto left = temporaries(folder);
                // A normal exit means the step number went past the last mutating call, so the
                // write must have succeeded, replaced the file and left no temporary behind.
                if (WIFEXITED(status)) {
                    EXPECT_EQ(WEXITSTATUS(status), 0);
                    EXPECT_EQ(held, "new contents, longer");
                    EXPECT_TRUE(left.empty());
                    finished = true;
                } else {
                    ASSERT_TRUE(WIFSIGNALED(status));
                    // Killed before the rename: the old file, maybe a named temporary.
                    if (!left.empty()) {
                        EXPECT_EQ(held, "old contents");
                    }
                    // Leftovers are cleared so that the next step counts only its own.
                    for (const auto& name : left) stdfs::remove(name);
                }
            }
            EXPECT_TRUE(finished);
        }
    }
    stdfs::remove_all(folder);
}

}  // namespace

}  // namespace bc::plugins::agent::tools::fs_tools
