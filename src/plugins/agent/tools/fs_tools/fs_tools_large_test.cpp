// The file tools on large inputs and a failing engine: a sparse 2 GiB copy,
// a search stopped inside a tree of a million entries, and an index pass
// that fails after the walk has found hits.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "plugins/agent/tools/fs_tools/testing_fs_scene.hpp"
#include "plugins/files/search/search_index.hpp"
#include "plugins/files/search/testing_index_heap.hpp"

namespace bc::plugins::agent::tools::fs_tools {
namespace {

using testing::temporaries;
using testing::write_text;
namespace stdfs = std::filesystem;
namespace search = files::search;

class FsLargeTest : public testing::FsToolsFixture {
protected:
    void TearDown() override {
        search::testing::set_checkpoint_hook({});
        FsToolsFixture::TearDown();
    }
    Json search_json(std::string_view arguments) {
        const std::string out = run("fs_search_files", arguments);
        auto parsed = json::parse(out);
        return parsed ? *parsed : Json(out);
    }
};

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string read_at(int fd, off_t offset, std::size_t length) {
    std::string out(length, '\0');
    const ssize_t n = ::pread(fd, out.data(), length, offset);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST_F(FsLargeTest, ASparseTwoGibFileIsCopiedByItsDataAlone) {
    constexpr off_t size = off_t{2} << 30;
    const std::vector<std::pair<off_t, std::string>> pieces{{0, "head of the file"},
                                                            {size / 2 + 12345, "in the middle"},
                                                            {(off_t{3} << 29) + 4096, std::string(70000, 'q')},
                                                            {size - 5, "tail!"}};
    {
        util::UniqueFd fd(::open((root / "sparse.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        for (const auto& [offset, text] : pieces) {
            ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
        }
    }
    struct stat source {};
    ASSERT_EQ(::stat((root / "sparse.bin").c_str(), &source), 0);
    const bool holes = source.st_blocks * 512 < (off_t{64} << 20);

    const long before = peak_kib();
    EXPECT_EQ(run("fs_copy_file", R"({"sourcePath":"sparse.bin","destinationPath":"copy/sparse.bin"})"),
              fmt::format(R"({{"bytesCopied":{},"destinationPath":"{}","sourcePath":"{}"}})", size,
                          (root / "copy/sparse.bin").string(), (root / "sparse.bin").string()));
    EXPECT_LT(peak_kib() - before, 16 * 1024);

    struct stat copied {};
    ASSERT_EQ(::stat((root / "copy/sparse.bin").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, size);
    EXPECT_EQ(copied.st_mode & 07777, 0600u);
    // Where the file system keeps holes, the copy keeps them: no 2 GiB of zeros written.
    if (holes) {
        EXPECT_LT(copied.st_blocks * 512, off_t{64} << 20);
    }
    util::UniqueFd in(::open((root / "sparse.bin").c_str(), O_RDONLY | O_CLOEXEC));
    util::UniqueFd out(::open((root / "copy/sparse.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(out.get(), 0);
    for (const auto& [offset, text] : pieces) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(read_at(out.get(), offset, text.size()), text);
        EXPECT_EQ(read_at(out.get(), offset + static_cast<off_t>(text.size()), 64),
                  read_at(in.get(), offset + static_cast<off_t>(text.size()), 64));
    }
    // Every extent the copy holds equals the source's bytes there; the rest
    // of it reads as zeros, as the source does outside the pieces above.
    off_t data_bytes = 0;
    for (off_t at = 0;;) {
        const off_t data = ::lseek(out.get(), at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = ::lseek(out.get(), data, SEEK_HOLE);
        ASSERT_GT(hole, data);
        if (holes) {
            data_bytes += hole - data;
            ASSERT_LT(data_bytes, off_t{64} << 20);
            EXPECT_EQ(read_at(out.get(), data, static_cast<std::size_t>(hole - data)),
                      read_at(in.get(), data, static_cast<std::size_t>(hole - data)));
        }
        at = hole;
    }
    EXPECT_TRUE(temporaries(root).empty());
}

// A thousand folders of a thousand hard links each (in memory where
// /dev/shm allows), by descriptor and short name so that a million stay
// cheap; the folder the walk enters after `hits_at` others holds sixty
// names that match "needle". Removed again by name, without a stat of each.
class MillionEntryTree {
public:
    static constexpr int folders = 1000;
    static constexpr int per_folder = 1000;
    static constexpr std::size_t hits_at = 100;

    explicit MillionEntryTree(const stdfs::path& fallback) {
        char pattern[] = "/dev/shm/bc-fs-tree-XXXXXX";
        m_where = ::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern) != nullptr ? stdfs::path(pattern)
                                                                                   : fallback / "million";
        stdfs::create_directories(m_where / "tree");
        stdfs::create_directories(m_where / "seeds");
        root = stdfs::canonical(m_where / "tree");
        m_tree_fd = util::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const util::UniqueFd seeds(::open((m_where / "seeds").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int f = 0; f < folders; ++f) (void)::mkdirat(m_tree_fd.get(), fmt::format("f{:04}", f).c_str(), 0700);
        // The walk takes folders in the listing's order.
        if (DIR* dir = ::fdopendir(::dup(m_tree_fd.get()))) {
            while (const dirent* e = ::readdir(dir)) {
                if (e->d_name[0] != '.') m_order.emplace_back(e->d_name);
            }
            ::closedir(dir);
        }
        for (std::size_t f = 0; f < m_order.size(); ++f) {
            util::UniqueFd(::openat(seeds.get(), m_order[f].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
        std::mutex failed;
        in_parallel([&](std::size_t f, int folder) {
            for (int i = 0; i < per_folder; ++i) {
                if (::linkat(seeds.get(), m_order[f].c_str(), folder, name(f, i).c_str(), 0) != 0) {
                    std::lock_guard lock(failed);
                    error = fmt::format("{}/{}: {}", m_order[f], name(f, i), std::strerror(errno));
                    return;
                }
            }
        });
        if (m_order.size() != static_cast<std::size_t>(folders)) error = "the folders were not all listed";
    }
    ~MillionEntryTree() {
        in_parallel([](std::size_t f, int folder) {
            for (int i = 0; i < per_folder; ++i) (void)::unlinkat(folder, name(f, i).c_str(), 0);
        });
        std::error_code ignored;
        stdfs::remove_all(m_where, ignored);
    }
    MillionEntryTree(const MillionEntryTree&) = delete;
    MillionEntryTree& operator=(const MillionEntryTree&) = delete;

    stdfs::path root;
    std::string error;

private:
    // Up to four threads, each a share of the folders: the kernel's time per
    // link is the cost here.
    void in_parallel(const std::function<void(std::size_t index, int folder_fd)>& work) const {
        const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < count; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t f = t; f < m_order.size(); f += count) {
                    const util::UniqueFd folder(
                        ::openat(m_tree_fd.get(), m_order[f].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    work(f, folder.get());
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    static std::string name(std::size_t folder, int i) {
        return folder == hits_at && i < 60 ? fmt::format("needle-{:02}", i) : fmt::format("e{:04}", i);
    }
    stdfs::path m_where;
    util::UniqueFd m_tree_fd;
    std::vector<std::string> m_order;
};

// The fiftieth hit sets the stop flag, and the engine must end at its very
// next look at it: it visits the entries before the hits' folder, that
// folder at most, and one more, never the other 899,000, and goes on to no
// content scan or index pass.
TEST_F(FsLargeTest, TheFiftiethHitEndsTheWalkOfAMillionEntriesAtOnce) {
    using Tree = MillionEntryTree;
    const Tree tree(base);
    ASSERT_EQ(tree.error, "");
    std::atomic<std::size_t> walked{0};
    std::mutex mutex;
    std::vector<std::string> others;
    search::testing::set_checkpoint_hook([&](std::string_view point) {
        if (point == "walk-entry") {
            walked.fetch_add(1, std::memory_order_relaxed);
        } else if (point != "entry") {
            std::lock_guard lock(mutex);
            others.emplace_back(point);
        }
    });
    answer_with([](const Json&) { return true; });
    const Json result = search_json(Json{{"query", "needle"}, {"rootPath", tree.root.string()}}.dump());
    search::testing::set_checkpoint_hook({});

    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result["results"].size(), 50u);
    EXPECT_EQ(result["truncated"], true);
    for (const auto& hit : result["results"]) {
        EXPECT_TRUE(hit["name"].get<std::string>().starts_with("needle-")) << hit.dump();
    }
    // The root, 100 whole folders, the hits' folder itself and at least up
    // to its 50th hit, at most all of it, and the look that saw the flag.
    const std::size_t before = 1 + Tree::hits_at * (1 + Tree::per_folder) + 1;
    EXPECT_GE(walked.load(), before + 50 + 1);
    EXPECT_LE(walked.load(), before + Tree::per_folder + 1);
    EXPECT_EQ(others, std::vector<std::string>{});
    EXPECT_EQ(asked().size(), 1u);
}

// The index pass's database overwritten on disk just before it is searched:
// the engine fails after the walk has reported its hits.
void spoil_index_files() {
    const std::string prefix = fmt::format("brindlecourt-search-{}-", ::getpid());
    for (const auto& entry : stdfs::directory_iterator(search::index_temp_parent())) {
        if (!entry.path().filename().native().starts_with(prefix)) continue;
        util::UniqueFd fd(::open((entry.path() / "index.sqlite").c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        const std::string junk(4096, 'j');
        (void)::pwrite(fd.get(), junk.data(), junk.size(), 0);
    }
}

TEST_F(FsLargeTest, AnEngineThatFailsAfterTwoHitsGivesThemWithItsErrorLogged) {
    // A budget that lets the index pass run.
    const search::testing::ScopedIndexHeap index_pass("50000000");
    write_text(root / "two-a.txt", "alpha");
    write_text(root / "sub/two-b.md", "beta");
    write_text(root / "other.txt", "gamma");
    search::testing::set_checkpoint_hook([](std::string_view point) {
        if (point == "index-search") spoil_index_files();
    });
    auto& capture = testing::log_capture();
    log::set_max_level(log::Level::Trace);
    capture.take();

    const Json result = search_json(R"({"query":"two"})");
    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result["truncated"], false);
    std::vector<std::string> paths;
    for (const auto& hit : result["results"]) paths.push_back(hit["path"].get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{(root / "sub/two-b.md").string(), (root / "two-a.txt").string()}));
    EXPECT_EQ(result["results"][1]["matchedBy"], Json::array({"filename"}));
    EXPECT_EQ(result["results"][1]["sizeBytes"], 5);
    const std::string engine_error = "searcher.search() failed: file is not a database";
    std::vector<std::string> logged;
    for (const auto& line : capture.take()) {
        if (line.find("[agent::fs_search_files] search_stream") != std::string::npos) logged.push_back(line);
    }
    const std::string target = "INFO brindlecourt_lib::plugins::agent::tools::fs_tools::fs_search_files ";
    EXPECT_EQ(logged, (std::vector<std::string>{
                          target + "[agent::fs_search_files] search_stream returned error after partial results: " +
                              engine_error,
                          target + "[agent::fs_search_files] search_stream finished: matches=2, truncated=false"}));

    // Nothing found before the failure: the failure is the answer.
    EXPECT_EQ(search_json(R"({"query":"delta"})"), Json("Error: File search failed: " + engine_error));
    EXPECT_EQ(search::testing::live_index_folders(), 0u);
}

}  // namespace
}  // namespace bc::plugins::agent::tools::fs_tools
