/*
 * Runs the folder listing, names listing, tree children, existence and size commands against real
 * temporary folders and compares whole replies with values worked out by hand or read straight
 * from the kernel. A fixture makes one root folder and one runtime per test; its helpers start an
 * asynchronous command on that runtime, block until the answer arrives and parse the reply text.
 * Derived fixtures add the process-wide cache of kept listings and a scene holding the
 * application's own data. The cache, the walk hook, the two semaphores and the count of platform
 * questions outlive a single test, so tests reset them or wait for them to return to rest. Tests
 * that need other credentials or private mounts call the blocking functions in a child and read
 * its status.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/files/file_metadata/command.hpp"
#include "util/failure.hpp"
#include "plugins/files/file_metadata/error_rule.hpp"
#include "plugins/files/file_metadata/folder_names.hpp"
#include "plugins/files/file_metadata/system_type.hpp"
#include "plugins/files/own_data/testing_own_data_scene.hpp"
#include "platform/os/fs/testing_private_mounts.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::files::file_metadata {
namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::os::fs;
using namespace std::chrono_literals;
using types::error::Error;

// The four errors that file failures are told as. 501 takes every errno in the rule's table below
// that has no error of its own.
const Error e501{501, "Os Error"};
const Error e502{502, "Path not exist"};
const Error e503{503, "Path not dir"};
const Error e504{504, "Access denied by macOS privacy settings"};

// googletest builds a new fixture for each test, so the folder and the runtime are not shared.
// Counters and hooks behind the testing functions are shared, which is why SetUp and TearDown
// touch them.
class MetadataTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's inside this very string, so it must be a writable buffer;
        // afterwards it holds the real path. The folder comes with mode 0700, which matters to the
        // test that drops its privileges.
        std::string pattern = (stdfs::temp_directory_path() / "bc-meta-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        // Starts the count of platform questions afresh. Tests below expect exact counts such as 4
        // and 5, which would otherwise depend on what ran before them.
        system_type::testing::reset();
    }
    void TearDown() override {
        // Clears the hook even when a test stopped at a failed assertion, so the next test's walks
        // do not call into it.
        testing::set_walk_hook({});
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not turn into a failure of the test.
        std::error_code ec;
        stdfs::remove_all(m_root, ec);
    }
    // Makes missing parents first, so write("tree/sub/c", ...) also creates tree and tree/sub. The
    // length of the text is the file's size, which the expected values below count on; an existing
    // file is overwritten.
    void write(const std::string& relative, const std::string& text) {
        stdfs::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative, std::ios::binary) << text;
    }
    // at("") ends in a slash, because joining an empty path adds the separator. The overlong path
    // in the failure test is built on that.
    std::string at(const std::string& relative) const { return (m_root / relative).string(); }
    // One entry of every kind the listing tells apart.
    void make_mixed_folder() {
        // The lengths of the texts written here return as the expected sizes, for instance 5 for
        // Report.PDF and 0 for "notes.".
        write(".hidden", "h");
        stdfs::create_directory(m_root / ".git");
        write("Report.PDF", "12345");
        write("notes.pdf", "123");
        write("archive.tar.gz", "gz");
        write("notes.", "");
        write("old.txt", "o");
        write("stamped.txt", "s");
        // The byte 0xFF occurs nowhere in UTF-8, yet Linux takes it in a file name. JSON text
        // cannot carry such a name, so this entry is expected to be absent from replies.
        write(std::string("bad-\xff.txt"), "x");
        // The target does not exist. The link's own size is the length of its target text, 11
        // bytes for "missing.txt".
        stdfs::create_symlink("missing.txt", m_root / "broken.txt");
        stdfs::create_directory(m_root / "folder");
        // The target is an absolute path here, so this link's size changes with the temporary
        // folder's name and the test has to compute it.
        stdfs::create_directory_symlink(m_root / "folder", m_root / "dirlink");
        // Opening a FIFO to read blocks until a writer comes, so a listing that opened its entries
        // would hang on this one.
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
        // UTIME_OMIT leaves the access time alone. -86400 seconds is one day before the epoch, a
        // modification time the listing is expected to tell as null.
        const timespec old_times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at("old.txt").c_str(), old_times, 0), 0);
        // The largest nanosecond part tells cutting from rounding: 1,700,000,000 s and 999,999,999
        // ns must come out as 1,700,000,000,999 ms and not as the next full second.
        const timespec stamp[2] = {{0, UTIME_OMIT}, {1'700'000'000, 999'999'999}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at("stamped.txt").c_str(), stamp, 0), 0);
    }

    // Runs one asynchronous command inside a private runtime and waits for
    // its answer.
    template <class Outcome = CommandOutcome, class Start>
    Outcome run(Start start) {
        // The command answers through a callback on the runtime's side, while the test thread
        // waits on the receiving end. Outcome is the parsed kind by default and TextOutcome for
        // commands that reply with text.
        auto [tx, rx] = runtime::oneshot<Outcome>();
        // Shared between the task and the callback, so the sender is still there when the command
        // answers after the task that started it has returned.
        auto sender = std::make_shared<runtime::OneShotSender<Outcome>>(std::move(tx));
        (void)m_rt.spawn([start, sender]() mutable {
            // Sending moves out of the sender, so the callback is good for one answer.
            start([sender](Outcome outcome) { (void)std::move(*sender).send(std::move(outcome)); });
        });
        auto got = rx.wait_for(30s);
        // A command that stays silent for 30 seconds yields code -1. None of the expected errors
        // has that code, so a lost answer shows up as a failed comparison instead of a run that
        // hangs.
        if (!got) return std::unexpected(Error{-1, "no answer"});
        return std::move(*got);
    }

    // get_files_metadata's reply text as it is.
    TextOutcome listing_text(const std::string& folder) {
        // The folder is captured by value because the lambda is moved into a task on another
        // thread.
        return run<TextOutcome>([folder](TextAnswer answer) { get_files_metadata(folder, std::move(answer)); });
    }
    // The same reply parsed, which also checks that the text is JSON.
    CommandOutcome listing(const std::string& folder) {
        // A failed reply is handed on with its own error, so tests can compare it with e501 to
        // e503 directly; text that does not parse gets code -1 instead.
        auto text = BC_TRY(listing_text(folder));
        auto tree = text.tree();
        if (!tree) return std::unexpected(Error{-1, "not JSON: " + tree.error().to_string()});
        return std::move(*tree);
    }

    // list_folder_entries's reply, parsed.
    CommandOutcome names_listing(const std::string& folder) {
        // nullopt asks for no order: the reply then holds names and kinds as they were read.
        auto text = run<TextOutcome>(
            [folder](TextAnswer answer) { list_folder_entries(folder, std::nullopt, std::move(answer)); });
        if (!text) return std::unexpected(text.error());
        auto tree = text->tree();
        if (!tree) return std::unexpected(Error{-1, "not JSON: " + tree.error().to_string()});
        return std::move(*tree);
    }
    // The full listing as the names listing tells it: names, and a kind each.
    static Json as_names(const Json& listed) {
        // Turns a full listing into the value the names listing should have: one letter in kinds
        // for each name, at the same index. A file, a folder, a link to a folder and a FIFO in
        // that order give "fdlo".
        Json names = Json::array();
        std::string kinds;
        for (const auto& f : listed["files"]) {
            names.push_back(f["name"]);
            // The flags are tried in turn and 'o' is left for an entry with none of them set, such
            // as the FIFO.
            kinds += f["isFile"].get<bool>()        ? 'f'
                     : f["isDirectory"].get<bool>() ? 'd'
                     : f["isSymlink"].get<bool>()   ? 'l'
                                                    : 'o';
        }
        return Json{{"names", names}, {"kinds", kinds}};
    }

    // The test's temporary folder; every path a test creates on disk through the helpers lies
    // under it.
    stdfs::path m_root;
    // A runtime for this test alone, so the thread count read in the probe test includes no other
    // test's work.
    runtime::Runtime m_rt{{.name = "t-meta"}};
};

TEST(MetadataErrorRule, MapsErrnoValuesAndTheNulCase) {
    // EPERM and EACCES part ways here: the first is told as the privacy error 504, the second as
    // the plain 501. Code 0, which is no error at all to the system, also falls to 501.
    const struct {
        int code;
        Error expected;
    } cases[] = {
        {EPERM, e504}, {ENOENT, e502},       {ENOTDIR, e503}, {EINVAL, e503}, {EACCES, e501},
        {ELOOP, e501}, {ENAMETOOLONG, e501}, {EIO, e501},     {0, e501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(metadata_error(fs::OsError{c.code, "x"}), c.expected);
    }
    // A path with a NUL inside has no errno, so it is a separate case; it is told with the same
    // error as ENOTDIR and EINVAL.
    EXPECT_EQ(metadata_error(fs::OsError::nul_in_path()), e503);
}

TEST(MetadataSaturatingSum, StopsAtTheLargestValue) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The rows sit on both sides of the limit. max - 1 plus 1 reaches the largest value exactly,
    // while max - 1 plus 2 would wrap round to 0 in plain unsigned arithmetic and must stay at the
    // largest value.
    const struct {
        std::uint64_t a, b, sum;
    } cases[] = {{0, 0, 0}, {10, 25, 35}, {max - 1, 1, max}, {max - 1, 2, max}, {max, max, max}, {max, 0, max}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
    }
}

TEST(MetadataSystemType, KeysByLowerCasedExtension) {
    // The key is what follows the last dot of the last path part, so the dot in the folder x.y
    // does not count. A name whose single dot comes first has no key, while a name ending in a dot
    // has an empty one; the two are different answers. Lower-casing works on characters, not
    // bytes: C3 89 becomes C3 A9.
    const struct {
        const char* path;
        std::optional<std::string> key;
    } cases[] = {
        {"/a/Report.PDF", "pdf"},
        {"/a/archive.tar.gz", "gz"},
        {"/a/notes.", ""},
        {"/a/.git", std::nullopt},
        {"/a/.DS_Store", std::nullopt},
        {"/a/x.y/README", std::nullopt},
        {"/a/.bashrc.bak", "bak"},
        {"/a/f.\xC3\x89", "\xC3\xA9"},
        {"/a/f.\xC4\xB0", "i\xCC\x87"},  // İ lower-cases to two characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The optional is compared whole, which keeps a missing key apart from an empty key.
        EXPECT_EQ(system_type::extension_key(c.path), c.key);
    }
    // Shared-mime-info knows PDF by name alone; an unknown extension has no
    // description.
    EXPECT_EQ(system_type::query_system_file_type("/nowhere/x.pdf"), "PDF document");
    // Types GIO would confirm from the content are still named by the name.
    EXPECT_EQ(system_type::query_system_file_type("/nowhere/index.html"), "HTML document");
    // Nothing exists at these paths, so an answer here cannot depend on opening the file.
    EXPECT_EQ(system_type::query_system_file_type("/nowhere/x.json"), "JSON document");
    EXPECT_EQ(system_type::query_system_file_type("/nowhere/x.zz-none"), std::nullopt);
    // The length of 8 is given so that the string keeps its embedded NUL and the text behind it.
    // The name ends in .pdf, but a path holding a NUL gets no description.
    EXPECT_EQ(system_type::query_system_file_type(std::string("/a\0b.pdf", 8)), std::nullopt);
}

TEST_F(MetadataTree, ListsEveryEntryAsItselfWithExactFields) {
    make_mixed_folder();

    auto listed = read_files_metadata(m_root.string());
    ASSERT_TRUE(listed.has_value());
    // Keyed by name because the order readdir gives is up to the filesystem.
    std::map<std::string, Json> by_name;
    for (const auto& file : listed->files) {
        Json j = json::write(file);
        // Birth and change times are the test's own moment: only their presence is fixed.
        ASSERT_TRUE(j["birthtime"].is_number()) << j.dump();
        // The moments that cannot be foretold are replaced with a fixed word, so the rest of the
        // record can be compared exactly.
        j["birthtime"] = "now";
        // These two files had their modification times set, so their values stay in place and are
        // compared as they are. old.txt would also fail the number check, since its time is null.
        if (file.name != "old.txt" && file.name != "stamped.txt") {
            ASSERT_TRUE(j["modifiedTime"].is_number()) << j.dump();
            j["modifiedTime"] = "now";
        }
        by_name[file.name] = j;
    }
    // Builds a whole record, so a field that is missing, extra or of another type fails the
    // comparison too. nullptr stands for a JSON null.
    const auto entry = [](const char* name, Json type, bool file, bool dir, bool link, bool hidden, Json mtime,
                          Json size) {
        return Json{{"name", name},       {"systemType", type},    {"isFile", file},
                    {"isDirectory", dir}, {"isSymlink", link},     {"isHidden", hidden},
                    {"birthtime", "now"}, {"modifiedTime", mtime}, {"size", size}};
    };
    const std::string pdf = "PDF document";
    // Two descriptions are copied from the result and pinned by separate checks after the
    // comparison; stamped.txt and broken.txt borrow old.txt's, so all three must agree. Folders
    // have a null size, a link has the length of its target and the FIFO has 0. broken.txt is
    // described by its name although its target is missing.
    const std::map<std::string, Json> expected = {
        {".hidden", entry(".hidden", nullptr, true, false, false, true, "now", 1)},
        {".git", entry(".git", nullptr, false, true, false, true, "now", nullptr)},
        {"Report.PDF", entry("Report.PDF", pdf, true, false, false, false, "now", 5)},
        {"notes.pdf", entry("notes.pdf", pdf, true, false, false, false, "now", 3)},
        {"archive.tar.gz",
         entry("archive.tar.gz", by_name["archive.tar.gz"]["systemType"], true, false, false, false, "now", 2)},
        {"notes.", entry("notes.", nullptr, true, false, false, false, "now", 0)},
        {"old.txt", entry("old.txt", by_name["old.txt"]["systemType"], true, false, false, false, nullptr, 1)},
        {"stamped.txt",
         entry("stamped.txt", by_name["old.txt"]["systemType"], true, false, false, false, 1'700'000'000'999ull, 1)},
        {"broken.txt", entry("broken.txt", by_name["old.txt"]["systemType"], false, false, true, false, "now", 11)},
        {"folder", entry("folder", nullptr, false, true, false, false, "now", nullptr)},
        {"dirlink", entry("dirlink", nullptr, false, false, true, false, "now",
                          static_cast<std::uint64_t>((m_root / "folder").string().size()))},
        {"fifo", entry("fifo", nullptr, false, false, false, false, "now", 0)},
    };
    EXPECT_EQ(by_name, expected);
    // Without these two checks, any description at all would pass for archive.tar.gz and old.txt,
    // because the expected records took theirs from the result.
    EXPECT_EQ(by_name["archive.tar.gz"]["systemType"], Json("Tar archive (gzip-compressed)"));
    EXPECT_EQ(by_name["old.txt"]["systemType"], Json("plain text document"));
    // pdf, gz, txt (the first answer is kept for the extension) and the empty key.
    EXPECT_EQ(system_type::testing::platform_questions(), 4u);
    // The map would hide an entry that was listed twice; the length of the list does not.
    EXPECT_EQ(listed->files.size(), expected.size());  // the name that is not UTF-8 is left out
}

// The command writes its reply text straight from the listing; the bytes must
// be those of the listing's records written as FilesMetadata and dumped, odd
// names included.
TEST_F(MetadataTree, TheCommandsReplyIsTheListingByteForByte) {
    make_mixed_folder();
    // Each name strains one part of the writer: quotes, backslashes, control bytes, characters of
    // two, three and four bytes, sequences cut short, and a name of 255 bytes.
    for (const std::string& name :
         std::vector<std::string>{"say \"hi\".txt", "back\\slash\\", "tab\tnew\nline\x01\x1f\x7f.md",
                                  "\xF0\x9F\x98\x80 smile.png", "caf\xC3\xA9 \xE2\x82\xAC", "cut-\xE2\x82.txt",
                                  "lone-\x80", std::string(255, 'n')}) {
        write("odd/" + name, "x");
    }
    // Sizes run from 0 to 599, so numbers of one, two and three digits are written, and the two
    // extensions alternate.
    for (int i = 0; i < 600; ++i) write("many/f-" + std::to_string(i) + (i % 2 ? ".txt" : ".PDF"), std::string(i, 'x'));
    for (const auto& folder : {m_root.string(), at("odd"), at("many")}) {
        SCOPED_TRACE(folder);
        auto reply = listing_text(folder);
        ASSERT_TRUE(reply.has_value());
        // This is a second read of the folder. The two can be compared byte for byte because
        // nothing changes the folder in between and the order of its entries stays the same.
        auto records = read_files_metadata(folder);
        ASSERT_TRUE(records.has_value());
        // Comparing the text catches differences in escapes, spacing and field order that parsing
        // would hide.
        EXPECT_EQ(reply->str(), json::dump(json::write(*records)));
        EXPECT_EQ(reply->tree(), json::write(*records));
        // The names listing drawn first: the same entries, kinds and order.
        EXPECT_EQ(names_listing(folder), as_names(json::write(*records)));
    }
    // The names that are valid UTF-8 are all there; the others are left out.
    auto odd = read_files_metadata(at("odd"));
    ASSERT_TRUE(odd.has_value());
    // Eight names were written. One ends a three-byte character early and one holds a lone
    // continuation byte, which leaves 8 - 2 = 6.
    EXPECT_EQ(odd->files.size(), 6u);
    EXPECT_EQ(listing_text(at("missing")), TextOutcome(std::unexpected(e502)));
}

// A folder of 100,000 entries (the reply far past its first guess, names
// that need escapes, a name that is not UTF-8, folders and links among them)
// is named whole: every entry readdir gives, in its order, with its kind,
// the text exactly that of the same value dumped.
TEST_F(MetadataTree, AFolderOfAHundredThousandEntriesIsNamedWholeInReaddirsOrder) {
    constexpr int count = 100'000;
    stdfs::create_directory(m_root / "big");
    // Creating entries relative to an open folder spares the kernel from resolving the whole path
    // 100,000 times.
    const int dir = ::open(at("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < count; ++i) {
        // Number 0 gives a name with quotes, a backslash and a tab, 991 gives one with an accented
        // letter, and 1 gives the plain entry-1.txt. The number is part of each name, so no two
        // are the same.
        const std::string name = i % 997 == 0   ? "say \"" + std::to_string(i) + "\"\\\t.txt"
                                 : i % 991 == 0 ? "caf\xC3\xA9-" + std::to_string(i)
                                                : "entry-" + std::to_string(i) + ".txt";
        // One entry in a thousand is a folder and one in a thousand a link, 100 of each, so the
        // kinds text is not a single repeated letter.
        if (i % 1000 == 1) {
            ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0);
        } else if (i % 1000 == 2) {
            // The number 0 takes the quoted form above, so nothing is called entry-0.txt and these
            // links point at nothing. They must still be listed, as 'l'.
            ASSERT_EQ(::symlinkat("entry-0.txt", dir, name.c_str()), 0);
        } else {
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << name;
            ::close(fd);
        }
    }
    // One entry beyond the count, which the reply has to leave out.
    const int bad = ::openat(dir, "bad-\xff", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(bad, 0);
    ::close(bad);
    ::close(dir);

    // What readdir itself says, read apart from the reader under test.
    Json names = Json::array();
    std::string kinds;
    DIR* listing = ::opendir(at("big").c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        // This view points into the record readdir returned and holds until the next call, so the
        // name is copied when it is kept.
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == "bad-\xff") continue;
        names.push_back(std::string(name));
        // The kind comes from d_type, so the filesystem below the temporary folder has to fill it
        // in; what is neither a folder nor a link counts as a file, which fits the entries made
        // above.
        kinds += entry->d_type == DT_DIR ? 'd' : entry->d_type == DT_LNK ? 'l' : 'f';
    }
    ::closedir(listing);
    // Checks the test's own preparation: without ".", ".." and the name that is not UTF-8, exactly
    // the 100,000 made entries remain.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(count));

    auto text = run<TextOutcome>(
        [folder = at("big")](TextAnswer answer) { list_folder_entries(folder, std::nullopt, std::move(answer)); });
    ASSERT_TRUE(text.has_value());
    // A single comparison of the text covers the names, their order, their escapes and their
    // kinds.
    EXPECT_EQ(text->str(), json::dump(Json{{"names", names}, {"kinds", kinds}}));
}

// A collator's places for the printable characters as en gives them at base
// strength: punctuation, then digits, then letters with each case equal.
std::vector<std::int32_t> base_strength_ranks() {
    // 33 signs and 10 digits take the places 0 to 42, and the 26 letters follow with 43 to 68.
    // Together with the capitals this covers the 95 characters from 0x20 to 0x7E.
    const std::string first = " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$0123456789";
    // -1 marks a character without a place. The ordering test checks that none is left, since a
    // negative place would be refused.
    std::vector<std::int32_t> ranks(name_rank_count, -1);
    std::int32_t next = 0;
    for (const char c : first) ranks[static_cast<std::size_t>(c - 0x20)] = next++;
    for (char c = 'a'; c <= 'z'; ++c) {
        ranks[static_cast<std::size_t>(c - 0x20)] = next;
        // The step to the next place comes after the capital has been written, so 'a' and 'A'
        // share 43, and 'z' and 'Z' share 68.
        ranks[static_cast<std::size_t>(c - 'a' + 'A' - 0x20)] = next++;
    }
    return ranks;
}

// The ordered listing: folders first, numbers by value, case and leading
// zeros equal (then readdir's order), a prefix first, names that are not
// plain printable ASCII left for the page, and the same descending with
// equal names still in readdir's order.
TEST_F(MetadataTree, AnOrderedListingPlacesItsPlainNamesAsTheBrowserDrawsThem) {
    ASSERT_EQ(base_strength_ranks().size(), name_rank_count);
    ASSERT_EQ(std::ranges::count(base_strength_ranks(), -1), 0);
    // Groups in the drawn order; names within a group are equal.
    using Groups = std::vector<std::vector<std::string>>;
    // The two long numbers have 20 and 21 digits and do not fit in 64 bits, so they can be ordered
    // only as digits. "link to zeta" stands among the others, because a link to a folder is not
    // sorted as a folder. left_for_the_page holds names the reply's order must not mention.
    const struct {
        std::string folder;
        Groups folders;
        Groups others;
        std::set<std::string> left_for_the_page;
    } cases[] = {
        {"mixed",
         {{"Alpha"}, {"beta 9"}, {"beta 10"}, {"zeta"}},
         {{"a"},
          {"a b"},
          {"big 99999999999999999999"},
          {"big 100000000000000000000"},
          {"file 2.txt", "File 2.txt"},
          {"file 10.txt", "file 010.txt"},
          {"link to zeta"},
          {"z"}},
         {"caf\xC3\xA9.txt", "tab\there"}},
        // Every name starts alike, some end there or soon after, some run long.
        {"one start",
         {},
         {{"entry-"},
          {"entry-1", "Entry-1"},
          {"entry-1x"},
          {"entry-02", "entry-2"},
          {"entry-002.txt", "entry-2.txt"},
          {"entry-2.txt.a"},
          {"entry-2.txt.bak", "entry-2.txt.BAK"},
          {"entry-2.txt.bak2"},
          {"entry-2.txt.c"},
          {"entry-10"}},
         {"entry-\xC3\xA9"}},
        // Nothing left for the page: asked in order, the names come in order.
        {"plain only",
         {{"docs"}, {"Docs 2", "docs 2"}, {"docs 10"}, {"zeta"}},
         {{"a 2"}, {"A 10", "a 010"}, {"a 10 b"}, {"b"}, {"link to zeta"}},
         {}},
    };
    // Each case gets its own subfolder, so names from one do not appear in another.
    for (const auto& c : cases) {
        const stdfs::path folder = m_root / c.folder;
        stdfs::create_directory(folder);
        for (const auto& group : c.folders) {
            for (const auto& name : group) stdfs::create_directory(folder / name);
        }
        for (const auto& group : c.others) {
            for (const auto& name : group) {
                if (name == "link to zeta") {
                    // The folders were created first, so zeta exists in both cases that use this
                    // name. The link must keep its own kind although it leads to a folder.
                    stdfs::create_directory_symlink(folder / "zeta", folder / name);
                } else {
                    std::ofstream(folder / name) << 'x';
                }
            }
        }
        for (const auto& name : c.left_for_the_page) std::ofstream(folder / name) << 'x';
        for (const bool descending : {false, true}) {
            SCOPED_TRACE(c.folder + (descending ? ", descending" : ", ascending"));
            auto order = read_name_order(base_strength_ranks(), descending);
            ASSERT_TRUE(order.has_value());
            auto text = run<TextOutcome>([folder = folder.string(), order = *order](TextAnswer answer) {
                list_folder_entries(folder, order, std::move(answer));
            });
            ASSERT_TRUE(text.has_value()) << text.error().message;
            auto reply = text->tree();
            ASSERT_TRUE(reply.has_value());
            const Json& names = (*reply)["names"];
            // Where each name stands in the reply. Equal names are expected in this order, which
            // cannot be written into the table because it depends on the filesystem.
            std::map<std::string, std::size_t> place;
            for (std::size_t i = 0; i < names.size(); ++i) place[names[i].get<std::string>()] = i;
            // The names and kinds are the unordered listing's, untouched.
            auto plain = names_listing(folder.string());
            ASSERT_TRUE(plain.has_value());
            EXPECT_EQ(names, (*plain)["names"]);
            EXPECT_EQ((*reply)["kinds"], (*plain)["kinds"]);

            std::vector<std::string> expected;
            for (const Groups* part : {&c.folders, &c.others}) {
                Groups groups = *part;
                // The groups are reversed but not the names inside them, and the folders remain a
                // part of their own. Descending, "plain only" starts with zeta, docs 10, then both
                // spellings of docs 2 as they were read.
                if (descending) std::ranges::reverse(groups);
                for (auto group : groups) {
                    std::ranges::sort(group, [&](const auto& a, const auto& b) { return place.at(a) < place.at(b); });
                    expected.insert(expected.end(), group.begin(), group.end());
                }
            }
            std::vector<std::string> drawn;
            // order holds indexes into names, not the names themselves. Names the page has to
            // place itself are missing from it.
            for (const auto& at : (*reply)["order"]) {
                drawn.push_back(names.at(at.get<std::size_t>()).get<std::string>());
            }
            EXPECT_EQ(drawn, expected);
            // What order did not mention must be exactly the names with characters outside the
            // printable ASCII range, neither more nor fewer.
            std::set<std::string> left;
            for (const auto& name : names) {
                if (std::ranges::find(drawn, name.get<std::string>()) == drawn.end())
                    left.insert(name.get<std::string>());
            }
            EXPECT_EQ(left, c.left_for_the_page);

            // Asked for the names in order: in the drawn order with their
            // kinds when every one is placed, else the reply above as it is.
            auto in_order = *order;
            // The same request with this flag wants the names already rearranged, which is
            // possible when no name is left over.
            in_order.names_in_order = true;
            auto ordered_text = run<TextOutcome>([folder = folder.string(), in_order](TextAnswer answer) {
                list_folder_entries(folder, in_order, std::move(answer));
            });
            ASSERT_TRUE(ordered_text.has_value()) << ordered_text.error().message;
            // With a single name left over the page needs the full list and the indexes, so the
            // flag changes nothing and the text is that of the plain ordered request.
            if (!c.left_for_the_page.empty()) {
                EXPECT_EQ(ordered_text->str(), text->str());
                // Nor are the first names cut from a listing the page must order itself.
                auto cut = in_order;
                // Even a cut to one name must give the whole reply here.
                cut.first = 1;
                auto cut_text = run<TextOutcome>([folder = folder.string(), cut](TextAnswer answer) {
                    list_folder_entries(folder, cut, std::move(answer));
                });
                ASSERT_TRUE(cut_text.has_value()) << cut_text.error().message;
                EXPECT_EQ(cut_text->str(), text->str());
                // The checks further down assume that every name has a place, so a case with names
                // left over ends here.
                continue;
            }
            auto ordered = ordered_text->tree();
            ASSERT_TRUE(ordered.has_value());
            std::vector<std::string> in_turn;
            std::string kinds_in_turn;
            for (const auto& at : (*reply)["order"]) {
                in_turn.push_back(names.at(at.get<std::size_t>()).get<std::string>());
                kinds_in_turn += (*reply)["kinds"].get<std::string>().at(at.get<std::size_t>());
            }
            // The whole object is compared, so the reply must not carry an order member any more;
            // placed equals the number of names in it.
            EXPECT_EQ(*ordered, (Json{{"names", in_turn}, {"kinds", kinds_in_turn}, {"placed", in_turn.size()}}));
            EXPECT_NE(kinds_in_turn.find('l'), std::string::npos);
            // "plain only" is the case that gets here, and its five folders, docs, Docs 2, docs 2,
            // docs 10 and zeta, lead in both directions.
            EXPECT_EQ(kinds_in_turn.substr(0, 5), "ddddd");

            // The first names only, for a first draw: the start of that
            // order, and the count of all.
            for (const std::uint64_t first : {0, 3, 5, 7, 100000}) {
                SCOPED_TRACE(first);
                auto cut = in_order;
                cut.first = first;
                auto cut_text = run<TextOutcome>([folder = folder.string(), cut](TextAnswer answer) {
                    list_folder_entries(folder, cut, std::move(answer));
                });
                ASSERT_TRUE(cut_text.has_value()) << cut_text.error().message;
                auto cut_reply = cut_text->tree();
                ASSERT_TRUE(cut_reply.has_value());
                // This case has 11 names: 0 gives none, 3 stops inside the folders, 5 right after
                // them, 7 takes two of the others and 100000 is capped at 11. total stays 11
                // throughout.
                const std::size_t shown = std::min<std::size_t>(first, in_turn.size());
                EXPECT_EQ(*cut_reply, (Json{{"names", std::vector(in_turn.begin(), in_turn.begin() + shown)},
                                            {"kinds", kinds_in_turn.substr(0, shown)},
                                            {"placed", shown},
                                            {"total", in_turn.size()}}));
            }
        }
    }
}

// A large folder's listing is kept between reads once its times have
// settled, and every change of its entries is seen at the next read.
class KeptListings : public MetadataTree {
protected:
    // The cache belongs to the whole process, so its settle time is remembered and its listings
    // are dropped before the test begins.
    void SetUp() override {
        MetadataTree::SetUp();
        m_settle = cache().settle();
        cache().clear();
        // Longer than the kernel's timestamp tick, short enough to wait out.
        cache().set_settle(40ms);
    }
    // The old settle time returns and nothing kept here remains for a later test. The base class
    // then removes the folder.
    void TearDown() override {
        cache().set_settle(m_settle);
        cache().clear();
        MetadataTree::TearDown();
    }
    static FolderNamesCache& cache() { return FolderNamesCache::instance(); }
    // 60 ms is longer than the 40 ms set above, so folders last changed before the sleep count as
    // settled afterwards.
    static void wait_out_the_settle() { std::this_thread::sleep_for(60ms); }
    // Numbers 7, 507, 1007 and so on become folders and the rest files of one byte. extra adds one
    // more file beyond the count.
    void make_large(const std::string& name, int count, const std::string& extra = "") {
        stdfs::create_directory(m_root / name);
        for (int i = 0; i < count; ++i) {
            if (i % 500 == 7) {
                stdfs::create_directory(m_root / name / ("folder " + std::to_string(i)));
            } else {
                std::ofstream(m_root / name / ("file " + std::to_string(i) + ".txt")) << 'x';
            }
        }
        if (!extra.empty()) std::ofstream(m_root / name / extra) << 'x';
    }
    // A failure becomes text as well, so two replies can be compared as strings and a failed
    // command shows its message in the output.
    std::string entries(const std::string& folder, std::optional<NameOrder> order = std::nullopt) {
        auto text = run<TextOutcome>(
            [folder, order](TextAnswer answer) { list_folder_entries(folder, order, std::move(answer)); });
        return text ? text->str() : "error: " + text.error().message;
    }
    // What readdir says now, as the plain listing writes it.
    static std::string readdir_now(const std::string& folder) {
        // Builds the expected reply from the kernel's own answer, without going through the cache
        // or the reader under test.
        Json names = Json::array();
        std::string kinds;
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) return "no folder";
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.push_back(std::string(name));
            kinds += entry->d_type == DT_DIR   ? 'd'
                     : entry->d_type == DT_LNK ? 'l'
                     : entry->d_type == DT_REG ? 'f'
                                               : 'o';
        }
        ::closedir(listing);
        return json::dump(Json{{"names", names}, {"kinds", kinds}});
    }
    // The settle time that was in force before the test.
    std::chrono::milliseconds m_settle{};
};

TEST_F(KeptListings, EveryChangeOfAKeptFolderIsSeenAtTheNextRead) {
    make_large("big", 2500);
    const std::string big = at("big");
    // Uses EXPECT because the ASSERT macros return nothing, and this lambda has a value to return.
    const auto timestamp_of = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mtim;
    };
    // The changes follow one another on the same folder, so each touches names the earlier ones
    // left alone, and the swap comes last because it replaces the whole folder.
    const struct {
        std::string what;
        std::function<void()> change;
    } changes[] = {
        {"a file made", [&] { std::ofstream(m_root / "big" / "new.txt") << 'x'; }},
        {"a file removed", [&] { stdfs::remove(m_root / "big" / "file 3.txt"); }},
        {"a file renamed", [&] { stdfs::rename(m_root / "big" / "file 4.txt", m_root / "big" / "file 4b.txt"); }},
        {"a file replaced by a folder of its name",
         [&] {
             // The set of names is the same afterwards; the kind is what tells the listings apart.
             stdfs::remove(m_root / "big" / "file 5.txt");
             stdfs::create_directory(m_root / "big" / "file 5.txt");
         }},
        {"a link made", [&] { stdfs::create_symlink("file 6.txt", m_root / "big" / "link"); }},
        // The modification time can be set back; the change time cannot.
        {"a file made and the folder's modification time set back",
         [&] {
             // The time is read before the file is made and written back after it, so the
             // modification time alone would claim that nothing happened. Setting it moves the
             // change time forward.
             const timespec was = timestamp_of(big);
             std::ofstream(m_root / "big" / "hidden by the time.txt") << 'x';
             const timespec times[2] = {{0, UTIME_OMIT}, was};
             ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
         }},
        {"the folder swapped for another",
         [&] {
             // The path stays the same but leads to a different folder. The extra file exists in
             // the new one alone, so an answer from the old listing would stand out.
             stdfs::rename(m_root / "big", m_root / "big-old");
             make_large("big", 2400, "only in the new one.txt");
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        wait_out_the_settle();
        // This read finds settled times, so its listing is kept. The counter is taken after it and
        // therefore measures the following reads alone.
        const std::string before = entries(big);
        EXPECT_EQ(before, readdir_now(big));
        const std::uint64_t served = cache().served();
        EXPECT_EQ(entries(big), before);
        // An equal text could also come from a second real read; the counter shows that the kept
        // listing gave it.
        EXPECT_EQ(cache().served(), served + 1) << "the settled folder was read again";
        c.change();
        const std::string after = entries(big);
        // The counter has not moved since the change, so the folder was truly read again.
        EXPECT_EQ(cache().served(), served + 1) << "the changed folder was answered from its kept listing";
        EXPECT_EQ(after, readdir_now(big));
        EXPECT_NE(after, before);
    }
}

TEST_F(KeptListings, FoldersThatAreSmallJustChangedOrBeyondTheCountAreReadEachTime) {
    // 1500 entries lie below the size from which a listing is kept, while the 2100 of the others
    // lie above it.
    make_large("small", 1500);
    for (int i = 0; i < 5; ++i) make_large("large " + std::to_string(i), 2100);
    wait_out_the_settle();
    // Gives the number of answers the cache served during one read: 1 when the listing was kept, 0
    // when the folder had to be read.
    const auto served_again = [&](const std::string& folder) {
        const std::uint64_t was = cache().served();
        (void)entries(folder);
        return cache().served() - was;
    };
    EXPECT_EQ(served_again(at("small")), 0u);
    // The first read would find nothing kept in either case; the second shows that the first did
    // not keep its listing.
    EXPECT_EQ(served_again(at("small")), 0u);
    // Four folders are kept at most: the least recently read goes first.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(served_again(at("large " + std::to_string(i))), 0u);
    // Reading 0 to 4 in turn leaves 1, 2, 3 and 4 kept, with 0 pushed out by 4. So 4 and 1 are
    // served and 0 has to be read again.
    EXPECT_EQ(served_again(at("large 4")), 1u);
    EXPECT_EQ(served_again(at("large 1")), 1u);
    EXPECT_EQ(served_again(at("large 0")), 0u);
    // A folder whose times lie within the settle time of the read is not kept.
    cache().set_settle(std::chrono::hours(24));
    // Made a moment ago, which is well within a settle time of 24 hours, so both reads go to the
    // folder although it is large enough to keep.
    make_large("fresh", 2100);
    EXPECT_EQ(served_again(at("fresh")), 0u);
    EXPECT_EQ(served_again(at("fresh")), 0u);
}

// A kept listing answers every form of the request as a fresh read does,
// in each order, with or without names the page must order itself.
TEST_F(KeptListings, AKeptListingAnswersEveryOrderAsAFreshReadDoes) {
    make_large("plain", 2300);
    make_large("mixed", 2300, "caf\xC3\xA9.txt");
    auto ascending = read_name_order(base_strength_ranks(), false);
    auto descending = read_name_order(base_strength_ranks(), true);
    ASSERT_TRUE(ascending && descending);
    // Ends up with nine requests: the plain one, then for each direction the first names, the
    // indexes, the names in order, and the first names once more.
    std::vector<std::optional<NameOrder>> asks = {std::nullopt};
    for (const NameOrder& sort : {*ascending, *descending}) {
        NameOrder in_order = sort;
        in_order.names_in_order = true;
        NameOrder first = in_order;
        first.first = 100;
        // The first names before and after the whole order, which is kept.
        for (const NameOrder& ask : {first, sort, in_order, first}) asks.push_back(ask);
    }
    for (const std::string& folder : {at("plain"), at("mixed")}) {
        SCOPED_TRACE(folder);
        // Nothing is kept while the settle time outlasts the test.
        cache().set_settle(std::chrono::hours(24));
        // Every expected text comes from a real read, because these folders are far younger than
        // the 24 hours in force.
        std::vector<std::string> expected;
        for (const auto& ask : asks) expected.push_back(entries(folder, ask));
        cache().set_settle(40ms);
        wait_out_the_settle();
        const std::uint64_t served = cache().served();
        for (std::size_t i = 0; i < asks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries(folder, asks[i]), expected[i]);
        }
        // The first of the nine requests reads the folder and keeps it; the other eight must be
        // served from that listing, whatever order they ask for.
        EXPECT_EQ(cache().served(), served + asks.size() - 1);
    }
}

// Thousands of names, most sharing long starts, some ending where others go
// on, equal but for case or leading zeros, folders among them: ordered as
// their keys compare byte by byte (folders first, equal keys by place).
TEST(MetadataNameOrder, ALargeFolderIsOrderedAsItsKeysCompare) {
    std::vector<std::string> names;
    // A fixed seed gives the same names on each run of a build, so a failure can be repeated.
    std::mt19937 random(7);
    // The two long starts agree for 39 characters and differ in the fortieth, a space against an
    // exclamation mark, so a comparison that looks at a short beginning alone cannot order them.
    const std::vector<std::string> starts = {
        "", "IMG_", "entry-", "a very long start that many names share ", "a very long start that many names share!",
        "Z"};
    for (int i = 0; i < 6000; ++i) {
        const std::string& start = starts[random() % starts.size()];
        switch (random() % 5) {
            case 0: names.push_back(start + std::to_string(random() % 3000)); break;
            case 1:
                // Up to two zeros go before the number, so 7.jpg, 07.jpg and 007.jpg may all occur
                // after one start and must count as equal.
                names.push_back(start + std::string(random() % 3, '0') + std::to_string(random() % 50) + ".jpg");
                break;
            case 2:
                names.push_back(start + (random() % 2 ? "Photo " : "photo ") + std::to_string(random() % 40));
                break;
            // Cuts a start anywhere from nothing to its full length, which gives empty names and
            // names that are the beginning of others.
            case 3: names.push_back(start.substr(0, random() % (start.size() + 1))); break;
            default: names.push_back(start + std::string(1 + random() % 30, static_cast<char>('a' + random() % 3)));
        }
    }
    // The one name that has no key. It is given to the sorter like the rest and must be missing
    // from its places.
    names.push_back("caf\xC3\xA9");
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        auto order = read_name_order(base_strength_ranks(), descending);
        ASSERT_TRUE(order.has_value());
        // Of the 6001 names, those at 0, 7, 14 and so on up to 5999 act as folders, 858 in all.
        const auto folder = [](std::size_t i) { return i % 7 == 0; };
        NameSorter sorter(*order);
        std::vector<std::string> keys(names.size());
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < names.size(); ++i) {
            sorter.add(names[i], folder(i));
            // The key function reports whether the name can have a key. Names without one are left
            // out of the expected places but keep their index, so the places of later names do not
            // shift.
            if (append_name_key(keys[i], names[i], *order)) expected.push_back(static_cast<std::uint32_t>(i));
        }
        // The plain way to the result: a stable sort of rising indexes keeps equal names in the
        // order they were added. Descending swaps the two keys instead of reversing the result,
        // which would turn equal names round as well.
        std::ranges::stable_sort(expected, [&](std::uint32_t a, std::uint32_t b) {
            if (folder(a) != folder(b)) return folder(a);
            return descending ? keys[b] < keys[a] : keys[a] < keys[b];
        });
        // 6000 of the 6001 names have a key.
        ASSERT_EQ(expected.size(), names.size() - 1);
        EXPECT_EQ(sorter.places(), expected);
        // The first of them alone, inside the folders, past them, and more than there are.
        for (const std::size_t first : {0, 1, 100, 600, 2500, 100000}) {
            SCOPED_TRACE(first);
            // 600 ends inside the 858 folders, 2500 goes past them, and 100000 is cut to the 6000
            // there are, so the iterator stays within the list.
            const auto till = expected.begin() + static_cast<std::ptrdiff_t>(std::min(first, expected.size()));
            // Called repeatedly on the same sorter and after the full order was taken, so neither
            // call may use up or disturb what the sorter holds.
            EXPECT_EQ(sorter.first_places(first), std::vector<std::uint32_t>(expected.begin(), till));
        }
        EXPECT_FALSE(sorter.placed_all());
    }
}

// The places come from the page: anything but one from 0 to 94 for each
// printable character is refused, naming what was wrong.
TEST(MetadataNameOrder, PlacesOtherThanOneForEachPrintableCharacterAreRefused) {
    // All zeros are accepted: places may repeat, as they must when both cases of a letter are
    // equal.
    std::vector<std::int32_t> fine(name_rank_count, 0);
    // Copies the valid list and changes a single place, so a refusal can only come from that
    // value.
    const auto with = [&](std::size_t at, std::int32_t value) {
        auto ranks = fine;
        ranks[at] = value;
        return ranks;
    };
    const struct {
        std::vector<std::int32_t> ranks;
        std::string text;
    } cases[] = {
        {{}, "nameRanks holds a place for each of the 95 printable characters, not 0"},
        {std::vector<std::int32_t>(94, 0), "nameRanks holds a place for each of the 95 printable characters, not 94"},
        {std::vector<std::int32_t>(100'000, 0),
         "nameRanks holds a place for each of the 95 printable characters, not 100000"},
        {with(3, -1), "a place in nameRanks is from 0 to 94, not -1"},
        {with(94, 95), "a place in nameRanks is from 0 to 94, not 95"},
        {with(0, std::numeric_limits<std::int32_t>::max()), "a place in nameRanks is from 0 to 94, not 2147483647"},
    };
    for (const auto& c : cases) {
        auto read = read_name_order(c.ranks, false);
        ASSERT_FALSE(read.has_value()) << c.text;
        // The code is 503 as for a path that is not a folder, but the message names the count or
        // the value that was wrong.
        EXPECT_EQ(read.error().code, 503);
        EXPECT_EQ(read.error().message, c.text);
    }
    // The largest allowed value at the last index must pass, which fixes both limits at 94 from
    // the inside.
    auto read = read_name_order(with(94, 94), true);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->ranks[94], 94);
    EXPECT_TRUE(read->descending);
}

// A large folder's metadata asked a page of names at a time: each page holds
// the listing's own records of its names, in the order asked, and a page
// asked after the folder changed tells what is there now.
TEST_F(MetadataTree, NamedPagesHoldTheListingsRecordsAndWhatIsThereNow) {
    make_mixed_folder();
    // mutable lets the lambda move its own copy of the names into the command.
    const auto named = [&](std::vector<std::string> names) -> CommandOutcome {
        auto text = run<TextOutcome>([folder = m_root.string(), names](TextAnswer answer) mutable {
            get_named_files_metadata(folder, std::move(names), std::move(answer));
        });
        if (!text) return std::unexpected(text.error());
        auto tree = text->tree();
        if (!tree) return std::unexpected(Error{-1, "not JSON: " + tree.error().to_string()});
        return std::move(*tree);
    };
    auto records = read_files_metadata(m_root.string());
    ASSERT_TRUE(records.has_value());
    std::vector<std::string> names;
    std::map<std::string, Json> by_name;
    for (const auto& file : records->files) {
        names.push_back(file.name);
        by_name[file.name] = json::write(file);
    }
    // Reversed, so that a reply which simply followed the folder's order would not match.
    std::reverse(names.begin(), names.end());
    // The mixed folder lists 12 names, which makes pages of 5, 5 and 2.
    for (std::size_t from = 0; from < names.size(); from += 5) {
        const std::vector<std::string> page(names.begin() + from, names.begin() + std::min(names.size(), from + 5));
        Json expected = Json::array();
        for (const auto& name : page) expected.push_back(by_name[name]);
        EXPECT_EQ(named(page), (Json{{"files", expected}})) << from;
    }

    // Between pages a file goes and another becomes a folder.
    stdfs::remove(m_root / "notes.pdf");
    stdfs::remove(m_root / "old.txt");
    // The name stays but its kind changes, so a record remembered from the first listing would be
    // wrong.
    stdfs::create_directory(m_root / "old.txt");
    auto now = named({"notes.pdf", "old.txt", "folder"});
    ASSERT_TRUE(now.has_value());
    // Three names were asked and two come back: a name that is gone is left out without an error,
    // and the others keep the order asked.
    ASSERT_EQ((*now)["files"].size(), 2u) << now->dump();
    EXPECT_EQ((*now)["files"][0]["name"], "old.txt");
    EXPECT_EQ((*now)["files"][0]["isDirectory"], true);
    EXPECT_EQ((*now)["files"][0]["size"], nullptr);
    // Nothing inside folder was changed, so its record, times included, equals the one from the
    // first listing.
    EXPECT_EQ((*now)["files"][1], by_name["folder"]);
    // Asking for no names is a valid request with an empty answer.
    EXPECT_EQ(named({}), (Json{{"files", Json::array()}}));

    // Names that are not one entry's, and too many, are refused before any read.
    struct Case {
        std::vector<std::string> names;
        std::string message;
    };
    const std::string one_entry = "a name must name an entry";
    // One bad name refuses the whole call, even beside a good one. "folder/../old.txt" would lead
    // to an entry of this folder but is refused for its slash. 256 bytes is one more than allowed,
    // and 4097 names are one more than named_metadata_max.
    const std::vector<Case> refused = {
        {{"folder", ""}, one_entry},
        {{"."}, one_entry},
        {{".."}, one_entry},
        {{"folder/../old.txt"}, "a name holds no '/' and no NUL"},
        {{std::string("fo\0lder", 7)}, "a name holds no '/' and no NUL"},
        {{std::string(256, 'n')}, "a name has at most 255 bytes"},
        {{std::string("bad-\xff.txt")}, "a name must be UTF-8"},
        {std::vector<std::string>(named_metadata_max + 1, "folder"), "at most 4096 names a call, 4097 asked"},
    };
    for (const auto& c : refused) EXPECT_EQ(named(c.names), CommandOutcome(std::unexpected(Error{503, c.message})));
    // The name is acceptable here, so the error is the one for the missing folder.
    auto gone = run<TextOutcome>(
        [folder = at("missing")](TextAnswer answer) { get_named_files_metadata(folder, {"a"}, std::move(answer)); });
    EXPECT_EQ(gone, TextOutcome(std::unexpected(e502)));
}

// An extension without a description is remembered as such: a folder full
// of them asks the platform once.
TEST_F(MetadataTree, AnExtensionWithoutADescriptionIsAskedOncePerListingAndNeverCached) {
    for (const char* name : {"a.zz-none", "b.ZZ-None", "c.zz-none"}) write(name, "x");
    // The second round has to ask the platform again: a missing description is remembered during
    // one listing and not from one to the next.
    for (int round = 0; round < 2; ++round) {
        auto listed = read_files_metadata(m_root.string());
        ASSERT_TRUE(listed.has_value());
        ASSERT_EQ(listed->files.size(), 3u);
        for (const auto& file : listed->files) EXPECT_EQ(file.system_type, std::nullopt) << file.name;
    }
    // This file does not exist. The name is enough for the question, and the question counts.
    EXPECT_EQ(system_type::query(at("d.zz-none")), std::nullopt);
    // Two spellings of the extension in each of two listings, then one more.
    EXPECT_EQ(system_type::testing::platform_questions(), 5u);
}

// More extensions than one listing keeps for itself: each entry still gets
// the answer for its own extension; described ones are asked once, the five
// undescribed ones at most once per file.
TEST_F(MetadataTree, EveryExtensionOfABusyFolderGetsItsOwnDescription) {
    // Puts a made-up platform behind the questions: extensions ending in 0 have no description,
    // and every other answer contains its extension, so a mix-up between two of them would show.
    system_type::testing::reset([](std::string_view path) -> std::optional<std::string> {
        const auto extension = path.substr(path.rfind('.') + 1);
        if (extension.ends_with('0')) return std::nullopt;
        return "kind " + std::string(extension);
    });
    // Nine more than one listing remembers, so some extensions must be answered after that memory
    // is full.
    const std::size_t extensions = system_type::ListingTypes::max_seen + 9;
    for (std::size_t i = 0; i < extensions; ++i) {
        // Two files per extension give each one a second chance to be asked.
        write("a" + std::to_string(i) + ".e" + std::to_string(i), "x");
        write("b" + std::to_string(i) + ".e" + std::to_string(i), "x");
    }
    auto listed = read_files_metadata(m_root.string());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->files.size(), 2 * extensions);
    for (const auto& file : listed->files) {
        const std::string extension = file.name.substr(file.name.rfind('.') + 1);
        const std::optional<std::string> expected =
            extension.ends_with('0') ? std::nullopt : std::optional<std::string>("kind " + extension);
        EXPECT_EQ(file.system_type, expected) << file.name;
    }
    EXPECT_GE(system_type::testing::platform_questions(), extensions);
    // Described extensions cost one question each. The five ending in 0 (e0, e10, e20, e30 and
    // e40) may cost one more for their second file, so this bound has to be worked out again if
    // max_seen changes.
    EXPECT_LE(system_type::testing::platform_questions(), extensions + 5);
    // Puts the real platform back. Tests without this fixture do not reset it and expect real
    // descriptions.
    system_type::testing::reset();
}

TEST_F(MetadataTree, ListingFailuresFollowTheErrorRule) {
    write("a.txt", "x");
    stdfs::create_directory(m_root / "empty");
    // Longer than a name or a path may be on Linux, so the system refuses it with ENAMETOOLONG,
    // which the rule tells as 501.
    const std::string long_path = at("") + std::string(5000, 'p');
    // Existence has a rule of its own: a missing path is the answer false, and other failures are
    // told as 501. So a path below a file is 503 for the listings but 501 here.
    const struct {
        std::string path;
        std::optional<Error> listing;
        CommandOutcome exists;
    } cases[] = {
        {at("missing"), e502, Json(false)},
        {at("a.txt"), e503, Json(true)},
        {at("a.txt/below"), e503, std::unexpected(e501)},
        {at("a.txt") + std::string("\0", 1), e503, std::unexpected(e501)},
        {long_path, e501, std::unexpected(e501)},
        {at("empty"), std::nullopt, Json(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 200));
        auto listed = listing(c.path);
        auto names = names_listing(c.path);
        // Unlimited and limited requests are both tried, since limited ones go through a
        // semaphore; both must tell a failure alike.
        auto children = run([&](Answer a) { list_tree_children(c.path, std::nullopt, std::move(a)); });
        auto limited = run([&](Answer a) { list_tree_children(c.path, 3, std::move(a)); });
        if (c.listing) {
            EXPECT_EQ(listed, std::unexpected(*c.listing));
            EXPECT_EQ(names, std::unexpected(*c.listing));
            EXPECT_EQ(children, std::unexpected(*c.listing));
            EXPECT_EQ(limited, std::unexpected(*c.listing));
        } else {
            EXPECT_EQ(listed, Json::parse(R"({"files":[]})"));
            EXPECT_EQ(names, Json::parse(R"({"names":[],"kinds":""})"));
            EXPECT_EQ(children, Json::array());
        }
        EXPECT_EQ(run([&](Answer a) { path_entry_exists(c.path, std::move(a)); }), c.exists);
    }
    // A broken link exists.
    stdfs::create_symlink("nothing", m_root / "broken");
    // The question is about the link itself. Following it would find nothing and answer false.
    EXPECT_EQ(run([&](Answer a) { path_entry_exists(at("broken"), std::move(a)); }), Json(true));
}

TEST_F(MetadataTree, TreeChildrenAreVisibleFoldersUpToTheLimit) {
    // Five plain folders, a hidden one and one whose name is not UTF-8; together with the file and
    // the link to a folder below, just the five should remain.
    for (const char* name : {"d1", "d2", "d3", "d4", "d5", ".dot", "\xff-bad"}) stdfs::create_directory(m_root / name);
    write("file.txt", "x");
    stdfs::create_directory_symlink(m_root / "d1", m_root / "link-to-d1");
    std::vector<std::string> all;
    const auto listed = read_tree_children(m_root.string(), std::nullopt);
    ASSERT_TRUE(listed.has_value());
    for (const auto& child : *listed) all.push_back(child.name);
    // A sorted copy checks which folders were found, while the list itself keeps the order they
    // were read in for the limit checks below.
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5"}));
    // A limit above the number of folders gives all five, and a limit of 0 still gives one.
    const struct {
        std::uint64_t limit;
        std::size_t count;
    } cases[] = {{2, 2}, {10, 5}, {5, 5}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const auto read = read_tree_children(m_root.string(), c.limit);
        ASSERT_TRUE(read.has_value());
        const auto& limited = *read;
        ASSERT_EQ(limited.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(limited[i].name, all[i]);  // the first ones read
    }
}

// Holds every walk in the hook until released.
class WalkGate {
public:
    // The hook holds a pointer to this object, so the gate must stay where it is and remove the
    // hook when it goes.
    WalkGate() {
        testing::set_walk_hook([this](std::string_view) {
            std::unique_lock lock(m_mutex);
            // Counts walks that have entered and is not lowered when they leave, so after five
            // held walks a sixth shows as 6.
            ++m_inside;
            m_cv.notify_all();
            // Waiting gives the mutex up, so further walks can enter and be counted while the
            // first ones are held.
            m_cv.wait(lock, [this] { return m_open; });
        });
    }
    // Opening comes first, otherwise walks already held would go on waiting; removing the hook
    // then lets later walks pass without it.
    ~WalkGate() {
        open();
        testing::set_walk_hook({});
    }
    // Returns as soon as at least n walks have entered. The limit of 30 seconds turns a walk that
    // does not come into a failure.
    void wait_inside(int n) {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, 30s, [&] { return m_inside >= n; }));
    }
    int inside() {
        std::lock_guard lock(m_mutex);
        return m_inside;
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_inside = 0;
    // Once set it stays set, so walks that enter late pass straight through.
    bool m_open = false;
};

TEST_F(MetadataTree, LimitedProbesRunFiveAtOnceAndWaitersHoldNoThread) {
    stdfs::create_directory(m_root / "child");
    auto [tx, rx] = runtime::unbounded_channel<CommandOutcome>();
    // Each probe carries its own copy of the sending end, so answers may arrive from any thread
    // and in any order.
    auto probe = [&, tx = tx](std::optional<std::uint64_t> limit) mutable {
        (void)m_rt.spawn([this, limit, tx]() mutable {
            list_tree_children(m_root.string(), limit,
                               [tx](CommandOutcome o) mutable { (void)tx.try_send(std::move(o)); });
        });
    };
    // Kept in an optional so that the walks can be released in the middle of the test.
    std::optional<WalkGate> gate(std::in_place);
    for (int i = 0; i < 500; ++i) probe(1);
    gate->wait_inside(5);
    // Wait until every probe is queued on the semaphore.
    for (int i = 0; i < 3000 && tree_probe_semaphore().waiting() < 495; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(tree_probe_semaphore().waiting(), 495u);
    // 500 probes were started, five hold the permits inside the gate and 495 wait, so the two
    // numbers must add up to all of them.
    EXPECT_EQ(gate->inside(), 5);
    // The waiting probes must not occupy blocking threads. At this point the five held walks are
    // the only ones that may need one.
    EXPECT_LE(m_rt.blocking_stats().threads, 5u);
    // An unlimited listing is not throttled: it enters the gate too.
    probe(std::nullopt);
    gate->wait_inside(6);
    // The unlimited listing took no permit and did not join the queue, so the number of waiters is
    // unchanged.
    EXPECT_EQ(tree_probe_semaphore().waiting(), 495u);
    gate.reset();
    // 500 limited probes and the one unlimited listing answer alike, because the folder has a
    // single child.
    for (int i = 0; i < 501; ++i) {
        auto got = rx.recv_for(30s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, Json::parse(R"([{"name":"child"}])"));
    }
    // The last permit goes back right after its answer.
    for (int i = 0; i < 3000 && tree_probe_semaphore().available() < 5; ++i) std::this_thread::sleep_for(1ms);
    // The semaphore outlives this test, so all five permits must be back before another test uses
    // it.
    EXPECT_EQ(tree_probe_semaphore().available(), 5u);
}

TEST_F(MetadataTree, FolderSizesCountRegularFilesOnly) {
    write("tree/a", std::string(10, 'a'));
    write("tree/b", std::string(20, 'b'));
    write("tree/sub/c", std::string(5, 'c'));
    write("big", std::string(1000, 'x'));
    // Following this link would add 1000 bytes to the tree.
    stdfs::create_symlink(m_root / "big", m_root / "tree/link-file");
    // Points at the folder above the tree, so a walk that followed it would run in a circle.
    stdfs::create_directory_symlink(m_root, m_root / "tree/link-dir");
    stdfs::create_symlink("missing", m_root / "tree/link-missing");
    ASSERT_EQ(::mkfifo(at("tree/fifo").c_str(), 0600), 0);
    // A second name for the ten bytes of a. Each name is counted, so the tree comes to 10 + 20 + 5
    // + 10 = 45.
    stdfs::create_hard_link(m_root / "tree/a", m_root / "tree/sub/a-again");
    stdfs::create_directory(m_root / "empty");
    stdfs::create_directory_symlink(m_root / "tree", m_root / "tree-link");
    // A name that is not UTF-8 is missing from listings, but its bytes still count towards the
    // size.
    write(std::string("odd/\xff-name"), std::string(7, 'o'));
    write("long/" + std::string(255, 'n'), std::string(3, 'l'));
    // A link to a folder gives 0 even when it is the path asked for, as links are not followed.
    // Here a path below a file or with a NUL is 503, unlike the existence command's 501.
    const struct {
        std::string path;
        CommandOutcome size;
    } cases[] = {
        {at("big"), Json(1000)},
        {at("empty"), Json(0)},
        {at("tree"), Json(45)},  // 10 + 20 + 5 + the hard link's 10
        {at("tree-link"), Json(0)},
        {at("odd"), Json(7)},
        {at("long"), Json(3)},
        {at("long/" + std::string(255, 'n')), Json(3)},
        {at("missing"), std::unexpected(e502)},
        {at("big/below"), std::unexpected(e503)},
        {at("tree") + std::string("\0", 1), std::unexpected(e503)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(run([&](Answer a) { get_folder_size(c.path, std::move(a)); }), c.size);
    }
}

TEST_F(MetadataTree, FiveFolderSizesRunFourAtOnce) {
    write("f", "12");
    // Holds the running walks so that the queue can be looked at while it stands still.
    std::optional<WalkGate> gate(std::in_place);
    auto [tx, rx] = runtime::unbounded_channel<CommandOutcome>();
    for (int i = 0; i < 5; ++i) {
        (void)m_rt.spawn([this, tx]() mutable {
            get_folder_size(m_root.string(), [tx](CommandOutcome o) mutable { (void)tx.try_send(std::move(o)); });
        });
    }
    gate->wait_inside(4);
    for (int i = 0; i < 3000 && folder_size_semaphore().waiting() < 1; ++i) std::this_thread::sleep_for(1ms);
    // Four permits are taken and the fifth request waits for one.
    EXPECT_EQ(folder_size_semaphore().waiting(), 1u);
    EXPECT_EQ(gate->inside(), 4);
    gate.reset();
    // The file holds two bytes, so each of the five answers is 2, including the one that had to
    // wait.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv_for(30s), Json(2));
}

// EACCES cannot happen as root: the case runs in a child that dropped to
// nobody.
TEST_F(MetadataTree, PermissionDeniedIsOsErrorAndUnreadableSubfoldersAreSkipped) {
    write("tree/ok", std::string(4, 'k'));
    write("tree/closed/secret", std::string(100, 's'));
    // Only the owner may enter this folder, so the child meets EACCES there once it has given up
    // its identity.
    ASSERT_EQ(::chmod(at("tree/closed").c_str(), 0700), 0);
    // mkdtemp made the root with mode 0700. Without opening it and the tree, the child could not
    // even reach the folders it is meant to read.
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(at("tree").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(at("tree/ok").c_str(), 0644), 0);
    // Only the calling thread lives on in the child, so the runtime has no workers there; the
    // child therefore calls the blocking functions directly.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because a process that has already given up its user id may no
        // longer change its groups. Where the change is refused the child ends with 2 and the test
        // fails.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        // A failed expectation in the child would not reach the parent's test result, so failures
        // are counted and handed back as the exit status.
        int failures = 0;
        // The 100 bytes behind the closed folder are skipped without an error, which leaves the 4
        // of ok.
        if (calculate_path_size(at("tree")) != 4u) ++failures;
        // The same folder asked for directly is an error: skipping applies to what a walk meets
        // below its start.
        auto closed = calculate_path_size(at("tree/closed"));
        if (closed || closed.error() != e501) ++failures;
        auto listed = read_files_metadata(at("tree/closed"));
        if (listed || listed.error() != e501) ++failures;
        if (entry_exists(at("tree/closed/secret")) != std::unexpected(e501)) ++failures;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that ended by itself from one stopped by a signal, whose exit status would
    // mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the application's own data ------------------------------------------------

const Error refused{
    504, "the application's own data (its database, browser profiles and logs) is out of reach of file commands"};

// Adds a scene with the application's own data, folders of the user beside it, and paths that lead
// from one to the other.
class OwnDataCommands : public MetadataTree {
protected:
    void SetUp() override {
        MetadataTree::SetUp();
        ASSERT_TRUE(scene.ready());
    }
    // The answers of the six commands for one path, in a fixed order.
    std::vector<CommandOutcome> every_command(const std::string& path) {
        // The order is full listing, names, unlimited children, limited children, existence, size.
        // Callers compare or search all six together.
        std::vector<CommandOutcome> out;
        out.push_back(listing(path));
        out.push_back(names_listing(path));
        out.push_back(run([&](Answer a) { list_tree_children(path, std::nullopt, std::move(a)); }));
        out.push_back(run([&](Answer a) { list_tree_children(path, 2, std::move(a)); }));
        out.push_back(run([&](Answer a) { path_entry_exists(path, std::move(a)); }));
        out.push_back(run([&](Answer a) { get_folder_size(path, std::move(a)); }));
        return out;
    }
    // Built together with the fixture, before SetUp asks whether it is ready.
    own_data::testing::OwnDataScene scene;
};

TEST_F(OwnDataCommands, EveryCommandRefusesOurDataWhateverNamesIt) {
    // Comparing the six answers at once means that no command may answer, or fail in a different
    // way, for any of these paths.
    const std::vector<CommandOutcome> all_refused(6, std::unexpected(refused));
    for (const auto& hostile : scene.hostile_paths()) {
        SCOPED_TRACE(hostile.name);
        EXPECT_EQ(every_command(hostile.path), all_refused);
    }
}

TEST_F(OwnDataCommands, TheUsersFoldersAnswerAsBefore) {
    const std::string context = scene.context.string();
    const std::string outside = scene.outside.string();
    // An error becomes a single entry such as "error 504", so a refused listing shows its code in
    // the failed comparison.
    auto names = [](const CommandOutcome& listed) {
        std::vector<std::string> out;
        if (!listed) return std::vector<std::string>{"error " + std::to_string(listed.error().code)};
        for (const auto& file : (*listed)["files"]) out.push_back(file["name"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(listing(context)), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(names_listing(context), Json::parse(R"({"names":["notes.txt"],"kinds":"f"})"));
    // Listing follows a link given as the path when it leads to the user's folder, while the size
    // of the same link below is 0.
    EXPECT_EQ(names(listing(scene.outside / "to-context")), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(names(listing(outside)),
              (std::vector<std::string>{"readme.txt", "to-context", "to-data", "to-pg-version"}));
    // A folder that holds ours lists our folders' names, as any listing would.
    EXPECT_EQ(names(listing(scene.base)), (std::vector<std::string>{"data", "outside", "share", "state"}));
    EXPECT_EQ(run([&](Answer a) { list_tree_children(scene.base / "share", std::nullopt, std::move(a)); }),
              Json::parse(R"([{"name":")" + std::string(context::app_identifier) + R"("}])"));
    // notes.txt and readme.txt hold 13 bytes each, so the base folder comes to 26 and the share
    // folder to 13. The state folder holds nothing that may be counted.
    const struct {
        std::string path;
        CommandOutcome exists;
        CommandOutcome size;
    } cases[] = {
        {context + "/notes.txt", Json(true), Json(13)},
        {context, Json(true), Json(13)},
        {outside + "/readme.txt", Json(true), Json(13)},
        {outside + "/missing", Json(false), std::unexpected(e502)},
        {outside + "/to-context", Json(true), Json(0)},  // a link adds nothing
        // Walks leave our data out: the user's files alone are counted.
        {scene.base.string(), Json(true), Json(26)},
        {(scene.base / "share").string(), Json(true), Json(13)},
        {(scene.base / "state").string(), Json(true), Json(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(run([&](Answer a) { path_entry_exists(c.path, std::move(a)); }), c.exists);
        EXPECT_EQ(run([&](Answer a) { get_folder_size(c.path, std::move(a)); }), c.size);
    }
}

TEST_F(OwnDataCommands, AFolderSwappedForALinkToOurDataIsNeverReadThrough) {
    const auto swapped = scene.outside / "swapped";
    // Four bytes of the user's own, which is why 4 is the size expected while the real folder is
    // in place.
    own_data::testing::OwnDataScene::write(swapped / "mine.txt", "mine");
    // Keeps exchanging the folder with a link to the data while the commands run; the optional
    // lets it be stopped before the last check.
    std::optional<own_data::testing::FolderSwapper> swapper(std::in_place, swapped, scene.data);
    int refusals = 0;
    for (int round = 0; round < 300; ++round) {
        const auto answers = every_command(swapped.string());
        for (const auto& answer : answers) {
            // Two failures are acceptable at any moment: the refusal, and the missing path.
            if (!answer) {
                // Between the two renames the name is missing for a moment.
                EXPECT_TRUE(answer.error() == refused || answer.error() == e502) << answer.error().message;
                refusals += answer.error() == refused;
                continue;
            }
            const std::string text = answer->dump();
            // db and User Data are folders inside the data and do not occur in the user's folder,
            // so either text in an answer would mean that the data was read.
            EXPECT_EQ(text.find("db"), std::string::npos) << text;
            EXPECT_EQ(text.find("User Data"), std::string::npos) << text;
            // The folder's size, or 0 when the name was the link (a link adds nothing).
            if (answer->is_number()) {
                EXPECT_TRUE(*answer == Json(4) || *answer == Json(0)) << text;
            }
        }
    }
    swapper.reset();
    // At least one refusal proves that the commands met the link during the 300 rounds; without it
    // the checks above would have shown nothing.
    EXPECT_GT(refusals, 0);
}

// Bind mounts need a private mount namespace: the blocking halves of the
// commands run in the child.
TEST_F(OwnDataCommands, BindMountsOfOurDataAreRefusedAndLeftOutOfWalks) {
    // The mount points are created before the child starts, and one lies inside a tree so that a
    // walk has to come across it.
    for (const char* folder : {"view", "db-view", "tree/inner"}) stdfs::create_directories(scene.outside / folder);
    const int status = fs::testing::run_with_private_mounts([&] {
        // A bind mount ignores the filesystem type and options, so both are null.
        const auto bind = [](const stdfs::path& from, const stdfs::path& to) {
            return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        // The data as a whole, a folder deep inside it, and its User Data folder: a mount need not
        // start at the top of the data to belong to it.
        if (!bind(scene.data, scene.outside / "view") || !bind(scene.data / "db/data", scene.outside / "db-view") ||
            !bind(scene.data / "User Data", scene.outside / "tree/inner")) {
            return fs::testing::mounts_refused;
        }
        // Each kind of failure has its own bit, so the status tells which checks failed: 5 means
        // the listing and the existence check. All six together make 63, which fits in an exit
        // status.
        int failures = 0;
        // Covers the mount points themselves, a folder below one and a single file reached through
        // one.
        for (const char* path : {"view", "view/db/data", "db-view", "db-view/PG_VERSION"}) {
            const std::string p = (scene.outside / path).string();
            if (read_files_metadata(p) != std::unexpected(refused)) failures |= 1;
            if (read_tree_children(p, std::nullopt) != std::unexpected(refused)) failures |= 2;
            if (entry_exists(p) != std::unexpected(refused)) failures |= 4;
            if (calculate_path_size(p) != std::unexpected(refused)) failures |= 8;
        }
        // The user's tree is sized without the mount inside it.
        if (calculate_path_size((scene.outside / "tree").string()) != 0u) failures |= 16;
        // Only readme.txt counts, with 13 bytes: the links add nothing and the three mounts are
        // left out.
        if (calculate_path_size(scene.outside.string()) != 13u) failures |= 32;
        return failures;
    });
    // Making mounts takes rights that not every machine grants, so the test is skipped there
    // instead of failing.
    if (status == fs::testing::mounts_refused) GTEST_SKIP() << "bind mounts are refused here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace bc::plugins::files::file_metadata
