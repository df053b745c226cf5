/*
 * Runs the image cache against real files in a fresh folder under /tmp and compares what is left
 * on disk and which warnings were logged. File ages are set by hand, so the age and count limits
 * of a prune can be tested without waiting. Full and read-only disks are imitated with small tmpfs
 * mounts, and those tests are skipped where mounting is refused. Tests of the prune rhythm depend
 * on the fixture's cache starting at zero stores.
 */
#include "plugins/notifications/image_cache.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

namespace bc::plugins::notifications::image_cache {
namespace {

namespace fs = std::filesystem;

class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(logs, log::Level::Trace);
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/bc-image-cache-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
    }
    void TearDown() override {
        wait_for_prune();
        std::error_code ignored;
        // A test that ends early on a failed assertion can leave the root without write
        // permission, and remove_all could then not empty it. Errors are ignored because cleaning
        // up must not throw.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
        log::testing::replace_logger(nullptr, log::Level::Off);
    }
    // Returns at once when no prune is running. The five-second limit lets a stuck prune show up
    // as a failed expectation instead of a hanging test.
    void wait_for_prune() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (cache.prune_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Taking the lines also empties the capture, so a second call in one test returns only what
    // was logged since the first. Lines below warning level are dropped along the way.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : logs->take()) {
            if (line.starts_with("WARN")) out.push_back(line);
        }
        return out;
    }
    // Lists one level only, sub-folders included by name. The folder must exist, as the iterator
    // throws otherwise.
    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
        return out;
    }
    // The inner braces close the stream before the time is set; a write flushed later would make
    // the file new again. A negative age puts the time in the future.
    static void write_aged(const fs::path& path, std::chrono::seconds age) {
        { std::ofstream(path, std::ios::binary) << "x"; }
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    }

    std::shared_ptr<log::testing::CaptureLogger> logs;
    fs::path root;
    // A new fixture object is made for each test, so the store count starts at zero and the first
    // store of a test is one that prunes.
    ImageCache cache;
};

// The extension is not part of the digest: the same content as a gif changes only the ending. The
// digest's 32 bytes are 256 bits, which take 43 characters of 6 bits, and with the 4 of ".gif" the
// name has 47.
TEST_F(ImageCacheTest, NamesAreTheUrlSafeDigestOfTheContent) {
    const ImageKey key{"avatars", "abc", "png"};
    // SHA-256("abc") in URL-safe base64 without padding.
    EXPECT_EQ(path_under("/data", key),
              fs::path("/data/notifications/avatars/ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0.png"));
    EXPECT_EQ(path_under("/data", {"avatars", "abc", "gif"}).filename().string().size(), 47u);
}

// All threads aim at one path, but each store writes a temporary with its own sequence number and
// renames it over the target, so none sees another's partial bytes. Eight threads with 20 stores
// each make 160. Stores 1, 33, 65, 97 and 129 also prune, which spares the other threads'
// temporaries because they are younger than 60 seconds.
TEST_F(ImageCacheTest, EightThreadsStoringOneContentLeaveOneWholeFileAndNoTemporary) {
    const fs::path path = path_under(root, {"avatars", "same", "png"});
    const std::string bytes(64 * 1024, 'p');
    std::vector<std::thread> threads;
    std::atomic<int> stored{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) stored += cache.store(path, bytes) ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    wait_for_prune();
    EXPECT_EQ(stored.load(), 160);
    EXPECT_EQ(names_in(path.parent_path()), (std::set<std::string>{path.filename().string()}));
    EXPECT_EQ(fs::file_size(path), bytes.size());
    EXPECT_TRUE(warnings().empty());
}

// A small tmpfs at `folder`, unmounted when the guard goes; false where
// mounting is refused (not root, no CAP_SYS_ADMIN).
class TmpfsMount {
public:
    TmpfsMount(const fs::path& folder, const char* options, unsigned long flags) : m_folder(folder) {
        // The mount point is made before mounting, on the ordinary file system, so this works for
        // a read-only mount too.
        fs::create_directories(folder);
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", flags, options) == 0;
    }
    // Runs when the test body ends, before TearDown, so remove_all finds a plain folder.
    // MNT_DETACH takes the mount out of the tree even while something still uses it.
    ~TmpfsMount() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    fs::path m_folder;
    bool m_mounted = false;
};

TEST_F(ImageCacheTest, AFullDiskFailsTheStoreAndLeavesNoHalfFileAtTheFinalPath) {
    const fs::path folder = root / "small";
    TmpfsMount small(folder, "size=64k", 0);
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    const fs::path path = folder / "avatars" / "big.png";
    // 256 KiB cannot fit into 64 KiB, so the write loop stops with ENOSPC. The store returns
    // before the rename, which is why nothing appears under the final name.
    EXPECT_FALSE(cache.store(path, std::string(256 * 1024, 'b')));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARN brindlecourt_lib::plugins::notifications::image_cache "
                                                    "[store] Failed to write image: No space left on device"}));
    EXPECT_FALSE(fs::exists(path));
    // A small image still fits once the failed temporary is gone.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) fs::remove(entry.path());
    EXPECT_TRUE(cache.store(path, "small"));
}

TEST_F(ImageCacheTest, AReadOnlyFileSystemFailsWithTheWarningAndLeavesNothing) {
    const fs::path folder = root / "readonly";
    TmpfsMount readonly(folder, "size=64k", MS_RDONLY);
    if (!readonly.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    // The parent already exists, so creating folders succeeds and the failure comes from opening
    // the temporary. The next store needs a new folder and so fails one step earlier, with the
    // other warning.
    EXPECT_FALSE(cache.store(folder / "a.png", "bytes"));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARN brindlecourt_lib::plugins::notifications::image_cache "
                                                    "[store] Failed to write image: Read-only file system"}));
    EXPECT_FALSE(cache.store(folder / "avatars" / "a.png", "bytes"));
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"WARN brindlecourt_lib::plugins::notifications::image_cache "
                                        "[store] Failed to create image cache dir: Read-only file system"}));
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(ImageCacheTest, AReadOnlyFolderFailsWithTheWarningAndLeavesNothing) {
    // The kernel lets root bypass the permission bits, so the stores below would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders (see the read-only file system)";
    const fs::path folder = root / "notifications" / "avatars";
    fs::create_directories(folder);
    // Without the write bit no file can be created in the folder; the execute bit stays so that
    // paths through it still resolve.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(cache.store(folder / "a.png", "bytes"));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARN brindlecourt_lib::plugins::notifications::image_cache "
                                                    "[store] Failed to write image: Permission denied"}));
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(cache.store(root / "other" / "a.png", "bytes"));
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is compared, which leaves the system's reason open.
    EXPECT_TRUE(
        lines[0].starts_with("WARN brindlecourt_lib::plugins::notifications::image_cache "
                             "[store] Failed to create image cache dir: "))
        << lines[0];
    // The root comes first, then the folder inside it; both need their rights back for the listing
    // and the cleanup.
    fs::permissions(root, fs::perms::owner_all);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(names_in(folder).empty());
}

// Image i is 1000 - i seconds old, from 1000 for img0 to 745 for img255, and upper.TMP is newer
// than all of them. With 257 images and room for 256, exactly img0 goes. The extension check is
// case-sensitive, which is what makes upper.TMP an image.
TEST_F(ImageCacheTest, APruneKeepsTheNewest256ImagesAndOnlyFreshTemporaries) {
    const fs::path folder = root / "avatars";
    fs::create_directories(folder / "sub");
    // 257 images, image 0 the oldest; a "TMP" file counts as an image.
    for (int i = 0; i < 256; ++i)
        write_aged(folder / ("img" + std::to_string(i) + ".png"), std::chrono::seconds(1000 - i));
    write_aged(folder / "upper.TMP", std::chrono::seconds(100));
    write_aged(folder / "old.png.77-0.tmp", std::chrono::seconds(61));
    // One second below the limit, so the prune has to come within about a second of this line for
    // the file to survive.
    write_aged(folder / "young.png.77-1.tmp", std::chrono::seconds(59));
    // Its age comes out negative, which is never above the limit, so a clock set back does not
    // cost a store its temporary.
    write_aged(folder / "future.png.77-2.tmp", std::chrono::seconds(-3600));
    write_aged(folder / "sub" / "inside.png", std::chrono::seconds(5000));
    prune(folder);
    auto names = names_in(folder);
    EXPECT_FALSE(names.contains("img0.png"));
    EXPECT_TRUE(names.contains("img1.png"));
    EXPECT_TRUE(names.contains("upper.TMP"));
    EXPECT_FALSE(names.contains("old.png.77-0.tmp"));
    EXPECT_TRUE(names.contains("young.png.77-1.tmp"));
    EXPECT_TRUE(names.contains("future.png.77-2.tmp"));
    EXPECT_TRUE(names.contains("sub"));
    EXPECT_TRUE(fs::exists(folder / "sub" / "inside.png"));
    // The 256 images are joined by the two fresh temporaries and the sub-folder, which is not a
    // regular file and so is neither counted nor entered.
    EXPECT_EQ(names.size(), 256u + 3u);
    // 256 images lose none.
    prune(folder);
    EXPECT_EQ(names_in(folder), names);
    EXPECT_TRUE(warnings().empty());
}

// A stale temporary serves as the detector: at 120 seconds it is past the limit, and nothing but a
// prune removes it. The cache prunes when the count before a store divides by 32, so at 0 (store
// 1) and 32 (store 33), but not at 1 to 31.
TEST_F(ImageCacheTest, TheFirstAndEveryThirtySecondStoreStartAPrune) {
    const fs::path folder = root / "avatars";
    fs::create_directories(folder);
    auto stale = [&] { write_aged(folder / "stale.png.1-0.tmp", std::chrono::seconds(120)); };
    auto stale_removed = [&] {
        wait_for_prune();
        return !fs::exists(folder / "stale.png.1-0.tmp");
    };
    stale();
    ASSERT_TRUE(cache.store(folder / "s0.png", "x"));  // store 1
    EXPECT_TRUE(stale_removed());
    for (int i = 1; i < 32; ++i) {
        stale();
        ASSERT_TRUE(cache.store(folder / ("s" + std::to_string(i) + ".png"), "x"));  // stores 2..32
        ASSERT_FALSE(stale_removed()) << "store " << i + 1;
    }
    ASSERT_TRUE(cache.store(folder / "s32.png", "x"));  // store 33
    EXPECT_TRUE(stale_removed());
}

// A prune that comes due while a long one runs follows it instead of being
// lost: stores racing a prune of a crowded folder leave the newest 256.
TEST_F(ImageCacheTest, APruneDueWhileAnotherRunsFollowsIt) {
    const fs::path folder = root / "avatars";
    fs::create_directories(folder);
    // An old crowd makes the first prune take a while.
    for (int i = 0; i < 4000; ++i)
        write_aged(folder / ("old" + std::to_string(i) + ".png"), std::chrono::seconds(3600));
    // Store 1 cuts the 4000 old images to 255 and adds its own, making 256. Stores 2 to 32 bring
    // the folder to 287. Store 33 prunes to 255 again, dropping 32 old images, and its own image
    // makes 256 with all 33 new ones present.
    for (int i = 0; i < 33; ++i)
        ASSERT_TRUE(cache.store(folder / ("new" + std::to_string(i) + ".png"), "x"));  // stores 1..33
    const bool overlapped = cache.prune_running();
    wait_for_prune();
    EXPECT_EQ(names_in(folder).size(), max_images_per_folder) << (overlapped ? "" : "(the first prune ended early)");
    for (int i = 0; i < 33; ++i) EXPECT_TRUE(fs::exists(folder / ("new" + std::to_string(i) + ".png"))) << i;
}

// One thread storing a thousand images, as the toast thread does: after each
// store the folder holds the newest 256 plus those stored since the last
// prune (at most 287), and the image just stored is among them.
TEST_F(ImageCacheTest, AFolderHoldsTheNewest256PlusTheImagesStoredSinceItsLastPrune) {
    const fs::path folder = root / "avatars";
    for (std::size_t i = 1; i <= 1000; ++i) {
        const fs::path path = folder / ("image" + std::to_string(i) + ".png");
        ASSERT_TRUE(cache.store(path, "x"));
        // Up to 256 images nothing is removed. Store 257 prunes to 255 and lands as number 256;
        // store 288 reaches 256 + 31 = 287, and store 289 falls back to 256.
        ASSERT_EQ(names_in(folder).size(), std::min<std::size_t>(i, 256 + (i - 1) % 32)) << "after store " << i;
        // The prune runs before the new image is renamed into place, so it cannot pick that image
        // for removal.
        ASSERT_TRUE(fs::exists(path)) << "after store " << i;
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ImageCacheTest, AFailedRenameRemovesItsTemporary) {
    // A folder where the image should go: the rename cannot replace it.
    const fs::path path = root / "avatars" / "taken.png";
    fs::create_directories(path / "inside");
    EXPECT_FALSE(cache.store(path, "bytes"));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARN brindlecourt_lib::plugins::notifications::image_cache "
                                                    "[store] Failed to publish image: Is a directory"}));
    EXPECT_EQ(names_in(path.parent_path()), (std::set<std::string>{"taken.png"}));
}

// A missing folder is reported and left missing; prune does not create it and returns without
// throwing.
TEST_F(ImageCacheTest, AFolderThatCannotBeListedSkipsTheCleanup) {
    prune(root / "missing");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARN brindlecourt_lib::plugins::notifications::image_cache "
                                                    "[prune] Failed to read image cache dir; skipping cleanup"}));
}

}  // namespace
}  // namespace bc::plugins::notifications::image_cache
