/*
 * Pins how names from outside become file names and how a file enters a folder without overwriting
 * anything there. The first tests are string tables for cleaning a name, taking one from a URL and
 * splitting it; the later ones fill real folders and check the free-name search and the move
 * against them. Two of the move tests need a small file system of their own, so they run in a
 * forked child and hand failures back as exit codes. The lengths rest on one budget: a cleaned
 * name stops at 248 bytes, leaving seven for a counter such as " (9999)".
 */
#include "platform/os/fs/names.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/fs/testing_private_mounts.hpp"
#include "util/text.hpp"

namespace bc::platform::os::fs {
namespace {

namespace sfs = std::filesystem;

// Owns one fresh folder for the length of a test; everything below it goes when the object leaves
// scope, also after a failed ASSERT returns early.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the generated letters over the X's in place, so the pattern has to be a
        // writable string and not a literal.
        std::string pattern = (sfs::temp_directory_path() / "bc-names-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error_code overload reports a failed removal through ec, where the other overload
        // would throw out of a destructor.
        std::error_code ec;
        sfs::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string at(std::string_view name) const { return m_path + "/" + std::string(name); }

private:
    std::string m_path;
};

void write_file(const std::string& path, std::string_view bytes) {
    // The stream closes at the end of the function, so the bytes are in the file before a caller
    // moves or reads it.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string read_file(const std::string& path) {
    // A path that cannot be opened reads as an empty string, with no failure of its own; compare
    // with known content to tell the two apart.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // directory_iterator gives no order, so the names are sorted to be comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SafeFileName, EveryNameFromOutsideBecomesOneComponent) {
    const std::string long_ascii(300, 'a');
    std::string long_cyrillic;
    for (int i = 0; i < 150; ++i) long_cyrillic += "ж";  // 300 bytes
    struct Case {
        std::string in;
        std::string out;
    };
    // Each refused character becomes one underscore whatever its byte length: the three bytes of
    // U+202E in the "evil" row give a single "_". The lone byte \xFF is not UTF-8 and turns into
    // U+FFFD instead. Percent escapes stay undecoded, so "%2F" never becomes a separator. The long
    // rows show that the suffix counts towards the budget: 244 letters and ".pdf" make 248 bytes.
    const std::vector<Case> cases = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"%2F..%2F", "%2F..%2F"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there\x7f", "tab_here_"},
        {"evil\xE2\x80\xAEgpj.exe", "evil_gpj.exe"},
        {"iso\xE2\x81\xA6x", "iso_x"},
        {"c1\xC2\x85x", "c1_x"},
        {"bad\xFFname", "bad\xEF\xBF\xBDname"},
        {".brindlecourt-tmp-x", "_.brindlecourt-tmp-x"},
        {"Отчёт.pdf", "Отчёт.pdf"},
        {long_ascii + ".pdf", std::string(244, 'a') + ".pdf"},
        {long_ascii, std::string(248, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(safe_file_name(c.in), c.out);
    }
    // Multi-byte: cut at a character boundary, within the room for " (9999)".
    const auto cut = safe_file_name(long_cyrillic + ".txt");
    EXPECT_TRUE(util::text::is_valid_utf8(cut));
    EXPECT_TRUE(cut.ends_with(".txt"));
    EXPECT_LE(cut.size(), max_name_bytes - 7);
    // Each letter takes two bytes, so 122 of them fill the 244 bytes left beside ".txt".
    EXPECT_EQ(cut.size(), 244u + 4u);
    // A suffix over 32 bytes is not kept apart.
    const auto long_suffix = safe_file_name("x." + std::string(300, 'b'));
    // The name is cut as a whole here: "x." and 246 of the 300 letters.
    EXPECT_EQ(long_suffix.size(), 248u);
}

TEST(UrlFileName, TheLastSegmentBeforeTheQueryAsOneComponent) {
    struct Case {
        std::string url;
        std::string name;
    };
    // The query goes first and the last slash is looked for after that: in "a?b/c" the slash
    // behind the question mark does not count, which leaves "plain,a". A URL without a slash is
    // taken whole. The picked segment is then cleaned like any outside name, so the 3000-byte row
    // ends at 6 + 242 = 248 bytes. The explicit length 21 keeps the NUL byte inside the string.
    const Case cases[] = {
        {"https://files.test/a/report.pdf?x=/y", "report.pdf"},
        {"https://files.test/", "download"},
        {"https://files.test/..", "download"},
        {"data:text/plain,hello3", "plain,hello3"},
        {"data:text/plain,a?b/c", "plain,a"},
        {"data:,no-slash", "data:,no-slash"},
        {std::string("data:text/plain,a\nb\0c", 21), "plain,a_b_c"},
        {"data:text/plain," + std::string(3000, 'x'), "plain," + std::string(242, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 40));
        EXPECT_EQ(url_file_name(c.url), c.name);
    }
}

TEST(SplitName, FollowsThePathRule) {
    struct Case {
        std::string name, stem, suffix;
    };
    // Only the last dot starts a suffix, and a leading dot starts none, so ".profile" is all stem.
    // The counter tests below depend on this, since the number goes between stem and suffix.
    const std::vector<Case> cases = {
        {"archive.tar.gz", "archive.tar", ".gz"},
        {".profile", ".profile", ""},
        {"notes", "notes", ""},
        {"report.pdf", "report", ".pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = split_name(c.name);
        EXPECT_EQ(parts.stem, c.stem);
        EXPECT_EQ(parts.suffix, c.suffix);
    }
}

TEST(FirstFreeName, CountsPastEveryKindOfTakenEntry) {
    TempFolder dir;
    write_file(dir.at("report.pdf"), "1");
    write_file(dir.at("report (1).pdf"), "2");
    ASSERT_EQ(::mkdir(dir.at("folder").c_str(), 0700), 0);
    // A check that follows links would find no target here and call the name free; the table
    // expects it to count as taken.
    ASSERT_EQ(::symlink("/nonexistent/target", dir.at("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", dir.at("passwd").c_str()), 0);
    write_file(dir.at("archive.tar.gz"), "x");
    write_file(dir.at(".profile"), "x");
    write_file(dir.at("notes"), "x");
    struct Case {
        std::string name, free;
    };
    // The search only answers a name and creates nothing, so the rows do not affect each other and
    // two of them can both expect "report (2).pdf". A name that already carries a counter does not
    // get a second one: "report (1).pdf" leads to "report (2).pdf", not to "report (1) (1).pdf".
    const std::vector<Case> cases = {
        {"report.pdf", "report (2).pdf"},
        {"folder", "folder (1)"},
        {"dangling", "dangling (1)"},
        {"passwd", "passwd (1)"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"report (1).pdf", "report (2).pdf"},
        {".profile", ".profile (1)"},
        {"notes", "notes (1)"},
        {"free.txt", "free.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = first_free_name(dir.path(), c.name);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.free);
    }
    EXPECT_EQ(read_file("/etc/passwd").empty(), false);
    // A folder that does not exist is an error and must not be mistaken for one where every name
    // is free.
    auto missing = first_free_name(dir.at("nope"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(FirstFreeName, AfterTheCounterALongNameStillFitsAndAUuidFollows) {
    TempFolder dir;
    // 248 bytes is the longest name the cleaning lets through; with " (1)" it grows to 252 and no
    // part of the stem is cut.
    const std::string stem(248, 's');
    write_file(dir.at(stem), "x");
    auto first = first_free_name(dir.path(), stem);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, stem.substr(0, 248 - 0) + " (1)");
    EXPECT_LE(first->size(), max_name_bytes);

    write_file(dir.at("n.bin"), "x");
    // Takes the plain name and every counter from 1 to 9999, so the search has to fall back to a
    // UUID.
    for (int i = 1; i <= 9999; ++i) write_file(dir.at("n (" + std::to_string(i) + ").bin"), "");
    auto uuid_name = first_free_name(dir.path(), "n.bin");
    ASSERT_TRUE(uuid_name);
    EXPECT_TRUE(uuid_name->starts_with("n (")) << *uuid_name;
    EXPECT_TRUE(uuid_name->ends_with(").bin")) << *uuid_name;
    // The text form of a UUID has 36 characters, so the name is 8 + 36 = 44 bytes long.
    EXPECT_EQ(uuid_name->size(), std::string("n ().bin").size() + 36);
}

TEST(MoveNoReplace, NeverReplacesAndAnswersTheNameUsed) {
    TempFolder staging;
    TempFolder dir;
    write_file(dir.at("x.bin"), "old");
    ASSERT_EQ(::symlink("/etc/passwd", dir.at("y.bin").c_str()), 0);
    // Kept to show after the moves that nothing was written through the y.bin link into its
    // target.
    const std::string passwd = read_file("/etc/passwd");
    struct Case {
        std::string name, used;
    };
    // The rows build on each other, so their order matters: the first move occupies "x (1).bin",
    // which is why the same wanted name gives "x (2).bin" in the second.
    const std::vector<Case> cases = {
        {"x.bin", "x (1).bin"}, {"x.bin", "x (2).bin"}, {"y.bin", "y (1).bin"}, {"z.bin", "z.bin"}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto from = staging.at("part" + std::to_string(i));
        write_file(from, "new" + std::to_string(i));
        auto used = move_no_replace(from, dir.path(), c.name);
        ASSERT_TRUE(used) << used.error().message;
        EXPECT_EQ(*used, c.used);
        EXPECT_EQ(read_file(dir.at(*used)), "new" + std::to_string(i));
        EXPECT_FALSE(sfs::exists(from));
        ++i;
    }
    EXPECT_EQ(read_file(dir.at("x.bin")), "old");
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    EXPECT_TRUE(sfs::is_symlink(dir.at("y.bin")));
}

TEST(MoveNoReplace, AMissingSourceFailsAndLeavesTheFolderAlone) {
    TempFolder dir;
    auto used = move_no_replace(dir.at("gone"), dir.path(), "x.bin");
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().code, ENOENT);
    // The failed move must not leave a placeholder under the wanted name either.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// /dev/shm is another file system here when it is another device.
TEST(MoveNoReplace, AcrossFileSystemsTheCopyIsNamedOnlyWhenWhole) {
    struct stat tmp {
    }, shm{};
    // On one device the move could be a plain rename and the copying path would go untested, so
    // the test is skipped there and also when either folder cannot be examined.
    if (::stat(sfs::temp_directory_path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        tmp.st_dev == shm.st_dev) {
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    TempFolder staging;
    std::string pattern = "/dev/shm/bc-names-XXXXXX";
    const std::string dir = ::mkdtemp(pattern.data());
    const std::string bytes(3 << 20, 'q');
    write_file(staging.at("a"), bytes);
    write_file(dir + "/x.bin", "old");
    auto used = move_no_replace(staging.at("a"), dir, "x.bin");
    ASSERT_TRUE(used) << used.error().message;
    EXPECT_EQ(*used, "x (1).bin");
    EXPECT_EQ(read_file(dir + "/x (1).bin"), bytes);
    EXPECT_EQ(read_file(dir + "/x.bin"), "old");
    EXPECT_FALSE(sfs::exists(staging.at("a")));
    // The full listing also shows that no temporary file of the copy stayed behind. A space sorts
    // before a dot, hence the order.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"x (1).bin", "x.bin"}));
    sfs::remove_all(dir);
}

// A full file system: the move fails and no partial copy is left named.
TEST(MoveNoReplace, NoSpaceLeavesNothingInTheFolder) {
    TempFolder staging;
    write_file(staging.at("big"), std::string(2 << 20, 'z'));
    TempFolder mount_point;
    // The body runs in a forked child, where a failed EXPECT would not reach this process, so each
    // check has its own exit code. The checks also have to be made there, because the tmpfs is
    // visible only in the child's mount namespace.
    const int status = testing::run_with_private_mounts([&] {
        // The source has 2 MiB and the tmpfs holds 1 MiB, so the copy must run out of space part
        // of the way.
        if (!testing::mount_tmpfs(mount_point.path(), "1m")) return testing::mounts_refused;
        auto used = move_no_replace(staging.at("big"), mount_point.path(), "big.bin");
        if (used) return 1;
        if (used.error().code != ENOSPC) return 2;
        if (!names_in(mount_point.path()).empty()) return 3;
        if (!sfs::exists(staging.at("big"))) return 4;
        return 0;
    });
    if (status == testing::mounts_refused) GTEST_SKIP() << "private mount namespaces are refused here";
    EXPECT_EQ(status, 0);
}

// A file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored as a download process
// would): the copy across file systems fails with EFBIG, leaves no named or
// temporary file in the folder and keeps the source.
TEST(MoveNoReplace, AFileSizeLimitFailsTheCopyAndLeavesNothing) {
    TempFolder staging;
    // Written before the fork, so the limit set in the child cannot cut the source short.
    write_file(staging.at("big"), std::string(2 << 20, 'f'));
    TempFolder mount_point;
    const int status = testing::run_with_private_mounts([&] {
        // With 8 MiB there is room for the 2 MiB file, so a failure comes from the size limit and
        // not from a full file system.
        if (!testing::mount_tmpfs(mount_point.path(), "8m")) return testing::mounts_refused;
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft limit of 1 MiB stops the copy halfway. Without the ignored signal the write
        // would kill the child, and the parent would see -1 instead of an error code.
        const rlimit limit{.rlim_cur = 1 << 20, .rlim_max = RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
        auto used = move_no_replace(staging.at("big"), mount_point.path(), "big.bin");
        if (used) return 1;
        if (used.error().code != EFBIG) return 2;
        if (!names_in(mount_point.path()).empty()) return 3;
        if (!sfs::exists(staging.at("big"))) return 4;
        return 0;
    });
    if (status == testing::mounts_refused) GTEST_SKIP() << "private mount namespaces are refused here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace bc::platform::os::fs
