#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/files/get_icon_for_file/cache.hpp"
#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/testing_private_mounts.hpp"
#include "plugins/files/get_icon_for_file/manifest.hpp"

namespace bc::plugins::files::get_icon_for_file {
namespace {

namespace stdfs = std::filesystem;
using types::error::Error;

// The platform's refusal, compared as a whole value so that both code and message are pinned.
const Error not_supported{300, "Not Supported yet"};

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Gives each test its own folders, clock and cleared process-wide state. The manifest code keeps
// its temporary-name counter and its clean-up flag for the whole process, so without the resets
// here results would depend on the order of the tests.
class IconCache : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and holds the real folder name afterwards.
        std::string pattern = (stdfs::temp_directory_path() / "bc-icons-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_base = pattern;
        ::setenv("APP_DATA_DIR", (m_base / "data").c_str(), 1);
        // Neither this folder nor the data folder above it exists yet. A test that needs one
        // before the first manifest write creates it itself.
        m_icons = m_base / "data/app_icons";
        m_app = m_base / "Tool.app";
        // Six bytes: the expected source_size of 6 in the tests comes from this text. The
        // temporary stream closes at the end of the statement, so the bytes are on disk before any
        // fingerprint is taken.
        std::ofstream(m_app) << "binary";
        // Makes the next write count as the first one of a process: it gets temporary number 0 and
        // runs the clean-up.
        testing::reset_write_state();
        reset();
    }
    void TearDown() override {
        reset();
        ::unsetenv("APP_DATA_DIR");
        std::error_code ec;
        // Restores the owner's rights first, since a folder without them could not be emptied.
        // Both calls report through an error code, so a data folder that was never created does
        // not throw.
        stdfs::permissions(m_base / "data", stdfs::perms::owner_all, ec);
        stdfs::remove_all(m_base, ec);
    }
    // Each call drops the loaded manifest and the memory cache, so the next request must start
    // from disk. An empty generator selects the platform's own one.
    void reset(testing::Generator generator = {}) {
        testing::reset(std::move(generator), [this] { return m_now.load(); });
    }
    // Reads from disk, not from the cache's memory. An absent or unreadable manifest becomes
    // version 0 without entries, and a following at() then throws and fails the test.
    IconManifest manifest() const {
        return parse_manifest(read_file(m_icons / "manifest.json")).value_or(IconManifest{0, {}});
    }
    // A generator that writes one 16x16 icon for the key.
    testing::Generator writing_generator(std::atomic<int>* calls = nullptr) {
        // Holds the counter by pointer, so the caller's counter must outlive the installed
        // generator. The same counter can be handed to several generators to count across resets.
        return [calls](const stdfs::path& folder, std::string_view, std::string_view key) -> IconResult {
            if (calls) ++*calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets a second caller queue up
            // The generator runs before the manifest is written, and SetUp leaves this folder out.
            stdfs::create_directories(folder);
            // The name must come from icon_final_path, because validate_ready_entry rebuilds it
            // from key and size when it looks for the file after a restart.
            const auto path = icon_final_path(folder, key, 16, 16);
            // The content only has to be non-empty: an icon file of size 0 fails validation.
            std::ofstream(path) << "png";
            return std::vector<Icon>{{path.string(), 16, 16}};
        };
    }

    stdfs::path m_base;
    stdfs::path m_icons;
    stdfs::path m_app;
    // Milliseconds, advanced by hand. Atomic because the cache reads it from two threads in the
    // simultaneous-call test.
    std::atomic<std::uint64_t> m_now{1'000'000'000'000};
};

// The pinned keys catch a change in trimming, normalisation, hashing, encoding or prefix. Any of
// these would leave stored entries and icon files under names that are no longer looked up.
TEST(IconKeys, GoldenKeysAndNormalisation) {
    EXPECT_EQ(app_key_for_path(""), "v4_47DEQpj8HBSa-_TImW-5JC");
    EXPECT_EQ(app_key_for_path("/Applications/Calculator.app"), "v4_TEJnbGHa_n3u1D9xTYeDGE");
    const std::string foo = app_key_for_path("/Applications/Foo.app");
    // One key for five spellings: trailing slash, doubled slash, inner dot, quotes inside spaces,
    // and a three-byte Unicode space (U+2003) in front with a tab behind.
    for (const char* same : {"/Applications/Foo.app/", "/Applications//Foo.app", "/Applications/./Foo.app",
                             "  \"/Applications/Foo.app\"  ", "\xE2\x80\x83/Applications/Foo.app\t"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(app_key_for_path(same), foo);
    }
    // Normalisation works on the text alone: letter case is kept and ".." is not resolved, so
    // these spellings get keys of their own.
    for (const char* other : {"/applications/foo.app", "/Applications/../Applications/Foo.app"}) {
        SCOPED_TRACE(other);
        EXPECT_NE(app_key_for_path(other), foo);
    }
    // A leading "." survives in a relative path, but later ones go. For the quoted blank, trimming
    // leaves the two quotes, dropping them leaves one space, and the second trim leaves nothing.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},     {"./a/./b", "./a/b"}, {"a//b/", "a/b"},      {"/", "/"},
                 {"///", "/"}, {" \" \" ", ""},      {"../x/..", "../x/.."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_app_path_for_key(c.in), c.out);
    }
    // The bits 11111011 11111111 split into 62, 63 and a padded 60, which are "-", "_" and "8" in
    // the URL alphabet. No "=" padding follows.
    EXPECT_EQ(base64_url("\xfb\xff"), "-_8");
}

TEST_F(IconCache, FingerprintsAndIconNormalisation) {
    stdfs::create_directory(m_base / "folder.app");
    stdfs::create_symlink(m_app, m_base / "link.app");
    stdfs::create_symlink("nothing", m_base / "broken.app");
    EXPECT_TRUE(source_metadata(m_app.string()).has_value());
    // The link is followed: 6 is the size of the target, not the length of the link text.
    EXPECT_EQ(source_metadata((m_base / "link.app").string())->size, 6u);
    for (const char* none : {"folder.app", "broken.app", "missing.app"}) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(source_metadata((m_base / none).string()).has_value());
    }
    const auto current = source_metadata(m_app.string());
    // An entry without a recorded size never matches, even when the time is equal.
    EXPECT_FALSE(fingerprint_matches(current->modified_ms, std::nullopt, current));
    EXPECT_TRUE(fingerprint_matches(current->modified_ms, 6, current));
    // The icon with zero width is dropped, the first of two equal sizes wins ("a" over "a2"), and
    // the rest is sorted by size.
    EXPECT_EQ(normalize_icon_list({{"a", 32, 32}, {"b", 0, 16}, {"c", 16, 16}, {"a2", 32, 32}}),
              (std::vector<Icon>{{"c", 16, 16}, {"a", 32, 32}}));
}

// A refused file yields an empty manifest of the current version, not an error. One bad entry is
// enough to refuse the whole file.
TEST_F(IconCache, ManifestReadCases) {
    stdfs::create_directories(m_icons);
    const auto path = m_icons / "manifest.json";
    const std::string entry_without_optionals =
        R"({"app_path":"/a","normalized_app_path":"/a","status":"failed","icons":[]})";
    // The case with an entry has to stay last: the checks after the loop read the file it leaves
    // behind.
    const struct {
        const char* name;
        std::string text;
        std::size_t entries;
    } cases[] = {
        {"other version", R"({"version":3,"entries":{}})", 0},
        {"missing entries", R"({"version":4})", 0},
        {"trailing text", R"({"version":4,"entries":{}} x)", 0},
        {"not UTF-8", "{\"version\":4,\"entries\":{\"\xff\":1}}", 0},
        {"entry without icons",
         R"({"version":4,"entries":{"k":{"app_path":"/a","normalized_app_path":"/a","status":"ready"}}})", 0},
        {"optional fields missing", R"({"version":4,"entries":{"k":)" + entry_without_optionals + "}}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::trunc) << c.text;
        const IconManifest loaded = load_manifest_from_disk(path);
        // Holds for the version 3 file too, since what comes back is a default manifest rather
        // than the parsed one.
        EXPECT_EQ(loaded.version, 4u);
        EXPECT_EQ(loaded.entries.size(), c.entries);
        EXPECT_EQ(read_file(path), c.text);  // never rewritten by a read
    }
    const auto entry = load_manifest_from_disk(path).entries.at("k");
    EXPECT_EQ(entry.source_size, std::nullopt);
    EXPECT_EQ(entry.last_error, std::nullopt);
    EXPECT_EQ(load_manifest_from_disk(m_icons / "none.json"), IconManifest{});
}

// Uses the platform generator, so each generation fails and what is tested is when the stored
// failure stops being the answer.
TEST_F(IconCache, WithoutAGeneratorTheFailureIsStoredForADay) {
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()), std::unexpected(not_supported));
    EXPECT_EQ(testing::generations(), 1u);
    const auto stored = manifest().entries.at(app_key_for_path(m_app.string()));
    EXPECT_EQ(stored.status, IconManifestStatus::Failed);
    // The attempt time comes from the test clock; the 24 hours are counted from it.
    EXPECT_EQ(stored.last_error, (IconManifestError{300, "Not Supported yet", m_now.load()}));
    EXPECT_EQ(stored.source_size, 6u);
    // Within 24 h, also after a restart: the stored answer, no generation.
    m_now += 86'399'999;
    // The failure is now 86,399,999 ms old, one short of 24 h (86,400,000). Forgetting memory
    // leaves the manifest as the one source of the answer, and also sets the generation count back
    // to 0.
    reset();
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()), std::unexpected(not_supported));
    EXPECT_EQ(testing::generations(), 0u);
    // At exactly 86,400,000 ms the stored failure has expired, so the limit itself belongs to the
    // new attempt.
    m_now += 1;
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()), std::unexpected(not_supported));
    EXPECT_EQ(testing::generations(), 1u);
    // A changed application file generates again at once.
    std::ofstream(m_app, std::ios::app) << "more";
    // Appending four bytes takes the size from 6 to 10, so the fingerprint differs even if the
    // modification time falls in the same millisecond.
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()), std::unexpected(not_supported));
    EXPECT_EQ(testing::generations(), 2u);
    EXPECT_EQ(get_or_create_icon_for_file(m_app.string()), std::unexpected(not_supported));
    EXPECT_EQ(get_app_for_path(""), std::unexpected(not_supported));
}

TEST_F(IconCache, PathsThatAreNotRegularFilesAreRefusedWithoutAnEntry) {
    stdfs::create_directory(m_base / "Bundle.app");
    // The last path holds a NUL byte followed by "x"; the explicit length 2 keeps both. Cut at the
    // NUL it would name the existing application file, so this checks that the whole string is
    // judged.
    for (const std::string& path : std::vector<std::string>{
             (m_base / "Bundle.app").string(), (m_base / "missing").string(), m_app.string() + std::string("\0x", 2)}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get_or_create_icon_for_app(path), std::unexpected(Error{503, "Invalid application path: " + path}));
    }
    // The refusal comes before generation and before any write, so a mistyped path leaves no
    // failure stored for a day.
    EXPECT_EQ(testing::generations(), 0u);
    EXPECT_FALSE(stdfs::exists(m_icons / "manifest.json"));
}

TEST_F(IconCache, TwoSimultaneousCallsGenerateOnceAndMemoryAnswersFor30Seconds) {
    std::atomic<int> calls{0};
    reset(writing_generator(&calls));
    IconResult first;
    IconResult second;
    std::thread a([&] { first = get_or_create_icon_for_app(m_app.string()); });
    std::thread b([&] { second = get_or_create_icon_for_app(m_app.string()); });
    a.join();
    b.join();
    // The caller that comes second waits for the first and takes over its result instead of
    // generating again.
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, second);
    const auto icon = icon_final_path(m_icons, app_key_for_path(m_app.string()), 16, 16);
    EXPECT_EQ(*first, (std::vector<Icon>{{icon.string(), 16, 16}}));
    // Inside 30 s memory answers even with the file gone; afterwards only the
    // application's fingerprint is compared.
    stdfs::remove(icon);
    // One millisecond inside the 30 s window that began with the generation.
    m_now += 29'999;
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()), first);
    // Now 59,999 ms after the generation, so memory is revalidated. The application file is
    // unchanged, and the deleted icon goes unnoticed.
    m_now += 30'000;
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()), first);
    // After a restart the manifest hit checks every icon file.
    reset(writing_generator(&calls));
    // The icon file deleted above makes the ready entry invalid, so the generator runs a second
    // time and writes the file again.
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()), first);
    EXPECT_EQ(calls.load(), 2);
    reset(writing_generator(&calls));
    EXPECT_EQ(warm_icon_cache({}), 0u);
    // Only the first path has a ready entry; the other adds nothing to the count. Repeating the
    // call gives the same number.
    EXPECT_EQ(warm_icon_cache({m_app.string(), (m_base / "other").string()}), 1u);
    EXPECT_EQ(warm_icon_cache({m_app.string(), (m_base / "other").string()}), 1u);
}

TEST_F(IconCache, AFailedCommitStillAnswersTheIcons) {
    stdfs::create_directories(m_base / "data");
    std::ofstream(m_icons) << "a file where the folder should be";
    // Both icons are 16x16 on purpose: normalising would keep just the first, so getting both back
    // shows that the generator's own list is the answer when the commit fails.
    reset([](const stdfs::path&, std::string_view, std::string_view) -> IconResult {
        return std::vector<Icon>{{"/x/a.png", 16, 16}, {"/x/b.png", 16, 16}};
    });
    EXPECT_EQ(get_or_create_icon_for_app(m_app.string()),
              (std::vector<Icon>{{"/x/a.png", 16, 16}, {"/x/b.png", 16, 16}}));
}

TEST_F(IconCache, WritesAreAtomicAndTheFirstOneCleansUp) {
    stdfs::create_directories(m_icons);
    const std::string key22 = "ABCDEFGHIJKLMNOPQRSTUV";
    const std::string own = std::to_string(::getpid());
    // A process id that is not running: a reaped child's.
    const pid_t dead = ::fork();
    // _exit skips exit handlers and buffered output inherited from the test process. The wait that
    // follows matters as well: an unreaped child still counts as an existing process.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // A PNG stays when its name parses as a current key and a non-zero size; "+32" parses, 21 key
    // characters do not. A temporary file stays when its name gives no process id, when the id is
    // this process's own, or, for the manifest, when that process still runs.
    const struct {
        std::string name;
        bool stays;
    } files[] = {
        {"v3_" + key22 + "_32x32.png", false},
        {"foo.png", false},
        {"v4_" + key22 + "_32x32.png", true},
        {"v4_" + key22 + "_+32x32.png", true},
        {"v4_" + key22 + "_0x32.png", false},
        {"v4_" + key22.substr(1) + "_32x32.png", false},
        {".tmp_icon_x_" + std::to_string(dead) + "_y.tmp", false},
        {".tmp_icon_x_" + own + "_y.tmp", true},
        {".tmp_icon_nofields.tmp", true},
        {"manifest.json.tmp_" + std::to_string(dead) + "_3", false},
        {"manifest.json.tmp_" + own + "_9", true},
        {"manifest.json.tmp_1_0", true},  // init never ends
        {"notes.txt", true},
    };
    for (const auto& f : files) std::ofstream(m_icons / f.name) << "x";
    // The first write since SetUp, so it ends with the clean-up.
    ASSERT_TRUE(write_manifest_bytes(m_icons / "manifest.json", "{}"));
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(stdfs::exists(m_icons / f.name), f.stays);
    }
    // A second write deletes nothing.
    std::ofstream(m_icons / "foo.png") << "x";
    ASSERT_TRUE(write_manifest_bytes(m_icons / "manifest.json", "{\"b\":1}"));
    EXPECT_TRUE(stdfs::exists(m_icons / "foo.png"));
    EXPECT_EQ(read_file(m_icons / "manifest.json"), "{\"b\":1}");
    // The two writes above used numbers 0 and 1.
    EXPECT_EQ(manifest_temp_path(m_icons).filename(), "manifest.json.tmp_" + own + "_2");
}

TEST_F(IconCache, TemporaryNamesCountFromZeroAndAFailedWriteLeavesNoTrace) {
    const std::string own = std::to_string(::getpid());
    EXPECT_EQ(manifest_temp_path(m_icons).filename(), "manifest.json.tmp_" + own + "_0");
    EXPECT_EQ(manifest_temp_path(m_icons).filename(), "manifest.json.tmp_" + own + "_1");
    // A bare file name has no parent folder, and this is refused before anything is created.
    EXPECT_EQ(write_manifest_bytes("manifest.json", "{}"), std::unexpected(Error{502, "Manifest path has no parent"}));
    // The folder cannot be created where a file stands.
    stdfs::create_directories(m_base / "data");
    std::ofstream(m_icons) << "x";
    auto failed = write_manifest_bytes(m_icons / "manifest.json", "{}");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, 501);
    EXPECT_TRUE(failed.error().message.starts_with("Failed to create icon dir: ")) << failed.error().message;
    stdfs::remove(m_icons);
    // A manifest path that is a folder: the rename fails, the temporary goes.
    stdfs::create_directories(m_icons / "manifest.json");
    // The bytes are written and flushed before the rename fails, so this covers the removal of a
    // finished temporary file.
    failed = write_manifest_bytes(m_icons / "manifest.json", "{}");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Replace icon manifest failed: Is a directory (os error 21)");
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(m_icons)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"manifest.json"});
}

// A writer killed at each mutating step leaves the old or the new manifest,
// never a torn one, and the next process's first write removes its
// temporary file.
TEST_F(IconCache, AWriterKilledAtAnyStepLeavesAWholeManifest) {
    stdfs::create_directories(m_icons);
    const auto path = m_icons / "manifest.json";
    const std::string old_text = R"({"version":4,"entries":{}})";
    const std::string new_text = std::string(R"({"version":4,"entries":{},"pad":")") + std::string(100000, 'p') + "\"}";
    std::set<std::string> outcomes;
    // A write announces six steps: mkdir, create, write, fsync, rename and the folder's fsync. The
    // hook fires before each, so a kill at 0 to 4 leaves the old text and at 5 the new one. From 6
    // on the child finishes.
    for (int step = 0; step < 10; ++step) {
        SCOPED_TRACE(step);
        std::ofstream(path, std::ios::trunc) << old_text;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int seen = 0;
            // Installed in the child alone, so the parent's own writes below are not interrupted.
            platform::os::fs::set_mutation_hook([&](std::string_view, std::string_view) {
                // SIGKILL cannot be caught: no destructor and no clean-up code runs, as in a real
                // crash.
                if (seen++ == step) ::kill(::getpid(), SIGKILL);
            });
            (void)write_manifest_bytes(path, new_text);
            ::_exit(0);
        }
        int status = 0;
        // Reaping comes before the sweep below, which keeps the temporary file of any process id
        // that still exists.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = read_file(path);
        ASSERT_TRUE(text == old_text || text == new_text) << text.substr(0, 80);
        outcomes.insert(text == old_text ? "old" : "new");
        // This process's first write sweeps the dead writer's temporary.
        testing::reset_write_state();
        ASSERT_TRUE(write_manifest_bytes(path, old_text));
        for (const auto& e : stdfs::directory_iterator(m_icons)) {
            EXPECT_EQ(e.path().filename(), "manifest.json");
        }
    }
    // Seeing both outcomes proves that the loop reached steps on either side of the rename.
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
}

// The data root on a 1 MiB tmpfs, filled after a first manifest write: the
// next write fails with 502 and the write's text, and the old manifest stays
// with no temporary file beside it. Needs a private mount namespace; skipped
// where mounting is refused.
TEST_F(IconCache, AFullDiskKeepsTheOldManifest) {
    const auto data = m_base / "data";
    stdfs::create_directories(data);
    const int status = platform::os::fs::testing::run_with_private_mounts([&] {
        // Mounted over the data folder, so the icon folder and the filler share the 1 MiB.
        if (!platform::os::fs::testing::mount_tmpfs(data.string(), "1m")) {
            return platform::os::fs::testing::mounts_refused;
        }
        const auto path = m_icons / "manifest.json";
        const std::string old_text = R"({"version":4,"entries":{}})";
        // This write also uses up the one clean-up, so the failing write below has to remove its
        // temporary file itself.
        if (!write_manifest_bytes(path, old_text)) return 1;
        {
            // Up to 1024 blocks of 4096 bytes, 4 MiB against a 1 MiB mount; the loop stops once
            // the stream fails. The inner scope closes the file before the next write.
            std::ofstream filler(data / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            for (int i = 0; i < 1024 && filler; ++i) filler.write(block.data(), block.size());
        }
        auto failed = write_manifest_bytes(path, std::string(64 * 1024, ' ') + old_text);
        // The result is a set of bits: 2 for a wrong error, 4 for a changed manifest, 8 for
        // leftover files. A failed first write returns 1.
        int failures = 0;
        // A full disk may be reported by the write or by the flush, so either message is accepted.
        if (failed.has_value() || failed.error().code != 502 ||
            (failed.error().message != "Write manifest temp failed: No space left on device (os error 28)" &&
             failed.error().message != "Flush manifest temp failed: No space left on device (os error 28)")) {
            std::fprintf(stderr, "write: %s\n", failed ? "succeeded" : failed.error().message.c_str());
            failures |= 2;
        }
        if (read_file(path) != old_text) failures |= 4;
        std::vector<std::string> left;
        for (const auto& e : stdfs::directory_iterator(m_icons)) left.push_back(e.path().filename().string());
        if (left != std::vector<std::string>{"manifest.json"}) failures |= 8;
        return failures;
    });
    if (status == platform::os::fs::testing::mounts_refused) {
        GTEST_SKIP() << "mounting in a private namespace is refused here";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace bc::plugins::files::get_icon_for_file
