// Unpacking a release into its locked staging folder and proving the staged
// bundle: archives built here entry by entry, each refusal with its text and
// no staging folder left behind.

#include "updater/staging.hpp"

#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

namespace bc::updater::installer {
namespace {

namespace fs = std::filesystem;

// One member of a test archive, in the order the brace lists below rely on: path, type, data,
// mode. The defaults make {"app/x", AE_IFREG, "x"} a plain 0644 file, while folders have to give
// their empty data to reach the mode.
struct Entry {
    std::string path;
    mode_t type = AE_IFREG;
    std::string data{};  // content, or the link target
    mode_t mode = 0644;
    std::optional<la_int64_t> declared_size{};
};

// Whatever the writer writes is appended to `out`.
void open_into(archive* a, std::string& out) {
    // The address of `out` is kept as the callback's data, so the string has to stay in place
    // until the archive is closed. The lambda captures nothing because libarchive takes a plain C
    // function pointer.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t n) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
            // Returning the full count reports the whole block as taken.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
}

// A gzip tar (pax) made by libarchive from the entries as given.
std::string make_archive(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // Without this the last block is padded with zeros to the full block size, and the archive
    // would carry bytes after the end of its gzip stream.
    archive_write_set_bytes_in_last_block(a, 1);
    open_into(a, out);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        // The permissions include the special bits, so 04755 reaches the header with its set-uid
        // bit and the unpacking has something to drop.
        archive_entry_set_perm(entry, e.mode);
        // A fixed time well in the past, which the good-release test looks for on the unpacked
        // file and folder; a time left at "now" would differ.
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
        if (e.type == AE_IFREG)
            archive_entry_set_size(entry, e.declared_size.value_or(static_cast<la_int64_t>(e.data.size())));
        // The path's ending selects a hard link, since libarchive marks one by its link target and
        // not by a file type of its own. "app/x.hardlink" thus arrives as a regular entry that
        // points at app/bundle.json.
        if (e.type == AE_IFREG && e.path.ends_with(".hardlink")) archive_entry_set_hardlink(entry, "app/bundle.json");
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.declared_size) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the gzip trailer through the callback, so `out` is
    // complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Gzip over bytes as they are (no tar framing of their own).
std::string gzip_raw(const std::string& bytes) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The raw format writes the data of a single regular-file entry and no header, so what comes
    // out after decompression is `bytes` itself. That lets the caller hand in a tar header of its
    // own making.
    archive_write_set_format_raw(a);
    open_into(a, out);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// One ustar header that declares `size` bytes, and no data after it: the
// size is refused before anything would be read or written.
std::string huge_entry_archive(std::uint64_t size) {
    // A tar header is one 512-byte block with fields at fixed offsets. The zero fill leaves unused
    // fields empty and ends each shorter text with its NUL.
    std::string header(512, '\0');
    // Replaces as many bytes as it writes, so the header keeps its length and the later offsets
    // stay right.
    const auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
    put(0, "app/big");
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits fill the size field up to its terminator. For 2 GiB + 1 the text is
    // 20000000001, which just uses all eleven; the field holds sizes below 8 GiB.
    put(124, fmt::format("{:011o}", size));
    put(136, "00000000000");
    header[156] = '0';
    // The explicit length keeps the NUL that belongs to the magic; built from the literal alone,
    // the string would end after "ustar".
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    // The checksum is defined over the header with its own field read as eight spaces, so these
    // have to be in place before the sum is taken and every other field has to be set by then.
    put(148, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    // Six digits are enough: 512 bytes of at most 255 add up to 130560, octal 377000. The NUL and
    // space that follow complete the eight-byte field.
    put(148, fmt::format("{:06o}", sum));
    header[154] = '\0';
    header[155] = ' ';
    return gzip_raw(header);
}

// The bundle that passes, from which the refusal cases are derived. The order matters: cases below
// cut it by position, the first four entries leaving out the database module and the first three
// the executable as well. app/lib has no entry of its own, so unpacking must create missing parent
// folders.
std::vector<Entry> good_bundle(std::string version = "1.5.0") {
    return {
        {"app", AE_IFDIR, "", 0755},
        {"app/bundle.json", AE_IFREG,
         R"({"identifier":"com.brindlecourt.app","version":")" + version + R"(","executable":"brindlecourt"})"},
        {"app/bin", AE_IFDIR, "", 0755},
        {"app/bin/brindlecourt", AE_IFREG, "#!/bin/sh\n", 04755},
        {"app/lib/brindlecourt/vector.so", AE_IFREG, "module"},
        {"app/lib/link", AE_IFLNK, "brindlecourt/vector.so"},
        {"app/share", AE_IFDIR, "", 02755},
    };
}

// Works on a copy, so one good bundle can serve many cases. The additions come last, so a bad
// entry is met after the good ones have been read.
std::vector<Entry> with(std::vector<Entry> entries, const std::vector<Entry>& more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// Sets the mode too, back to 0644 unless one is given, which is how the executable loses its
// execute bit. Paths are expected to be unique, as the data is moved into the entry that matches.
// A path that matches nothing leaves the bundle good.
std::vector<Entry> replacing(std::vector<Entry> entries, const std::string& path, std::string data,
                             mode_t mode = 0644) {
    for (auto& e : entries) {
        if (e.path == path) {
            e.data = std::move(data);
            e.mode = mode;
        }
    }
    return entries;
}

// Gives each test a fresh root with the installed bundle in it. Staging folders are made beside
// that bundle, so they land directly in the root, where they can be counted and where TearDown
// removes whatever a test leaves.
class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bc-staging-XXXXXX").string();
        // mkdtemp replaces the six X characters in the string's own buffer, so the pattern holds
        // the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        installed = root / "brindlecourt";
        fs::create_directories(installed / "bin");
    }
    void TearDown() override { fs::remove_all(root); }
    std::vector<fs::path> staging_folders() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root)) {
            if (e.path().filename().string().starts_with(staging_prefix)) out.push_back(e.path());
        }
        return out;
    }
    // Expects the version and identifier that good_bundle() writes by default, so a refusal comes
    // from what the case changed.
    Result<std::unique_ptr<PreparedUpdate>> prepare(const std::string& bytes) {
        return prepare_download(bytes, "1.5.0", "com.brindlecourt.app", installed, cancel);
    }
    fs::path root;
    fs::path installed;
    common::CancelSignal cancel;
};

TEST_F(Staging, AGoodReleaseIsStagedLockedAndProvenAndGoesWithItsOwner) {
    auto prepared = prepare(make_archive(good_bundle()));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const auto folders = staging_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string name = folders[0].filename().string();
    // The prefix is followed by six characters that differ from one folder to the next: 21 + 6 =
    // 27 bytes.
    EXPECT_EQ(name.size(), staging_prefix.size() + 6);
    EXPECT_EQ((*prepared)->staged_bundle, folders[0] / "app");
    std::ifstream owner(folders[0] / ".preparing.json");
    std::string text((std::istreambuf_iterator<char>(owner)), {});
    EXPECT_EQ(text, R"({"target":")" + installed.string() + R"("})");

    struct stat st {};
    ASSERT_EQ(::stat(((*prepared)->staged_bundle / "bin/brindlecourt").c_str(), &st), 0);
    // The mask keeps the set-uid, set-gid and sticky bits. Under 0777 the check would pass for a
    // file unpacked as 04755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the set-uid bit is dropped
    EXPECT_EQ(st.st_mtime, 1700000000);
    ASSERT_EQ(::stat(((*prepared)->staged_bundle / "share").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the set-gid folder without the bit
    // Creating a file in a folder moves the folder's own time to now, so the archived time
    // survives only when it is set after the contents are written.
    ASSERT_EQ(::stat(((*prepared)->staged_bundle / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);  // also after its file was unpacked
    EXPECT_TRUE(fs::is_symlink((*prepared)->staged_bundle / "lib/link"));

    // Computing it again from the files on disk must give the stored value, so the result may not
    // depend on anything but the bundle.
    auto again = bundle_fingerprint((*prepared)->staged_bundle, cancel);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (*prepared)->fingerprint);
    // One changed byte changes the fingerprint.
    std::ofstream((*prepared)->staged_bundle / "lib/brindlecourt/vector.so") << "modulf";
    // "modulf" is as long as "module", so the size cannot give the change away. The temporary
    // stream was closed at the end of its statement, so the new byte is already in the file.
    EXPECT_NE(*bundle_fingerprint((*prepared)->staged_bundle, cancel), (*prepared)->fingerprint);

    // The lock is held while the prepared update lives: clean-up keeps it.
    ASSERT_TRUE(cleanup_preparations(installed));
    // The clean-up runs in the process that holds the lock, so this also shows that the lock
    // counts against its own process.
    EXPECT_EQ(staging_folders().size(), 1u);
    // Reaches the unique_ptr inside the result and destroys the record. As keep() was not called,
    // the folder goes with it.
    prepared->reset();
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(Staging, EveryBadArchiveOrBundleIsRefusedAndLeavesNoFolder) {
    const auto bundle = good_bundle();
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // A wrong version and a wrong identifier share one text. The older bundle is sound in itself
    // and is refused only for not being the release asked for.
    const std::string identity = "Bundle identity/version does not match the release";
    const Case cases[] = {
        {"an older genuine bundle", make_archive(good_bundle("1.4.0")), identity},
        {"another identifier",
         make_archive(replacing(bundle, "app/bundle.json",
                                R"({"identifier":"x","version":"1.5.0","executable":"brindlecourt"})")),
         identity},
        {"a repeated key",
         make_archive(replacing(
             bundle, "app/bundle.json",
             R"({"identifier":"com.brindlecourt.app","version":"1.5.0","version":"1.5.0","executable":"brindlecourt"})")),
         "duplicate field `version`"},
        {"no executable",
         make_archive(
             replacing(bundle, "app/bundle.json", R"({"identifier":"com.brindlecourt.app","version":"1.5.0"})")),
         "Missing executable"},
        {"executable ..",
         make_archive(replacing(bundle, "app/bundle.json",
                                R"({"identifier":"com.brindlecourt.app","version":"1.5.0","executable":".."})")),
         "Invalid executable name"},
        {"executable a/b",
         make_archive(replacing(bundle, "app/bundle.json",
                                R"({"identifier":"com.brindlecourt.app","version":"1.5.0","executable":"a/b"})")),
         "Invalid executable name"},
        {"no execute bit", make_archive(replacing(bundle, "app/bin/brindlecourt", "x", 0644)),
         "Missing executable or executable permission"},
        {"no database module", make_archive(std::vector<Entry>(bundle.begin(), bundle.begin() + 4)),
         "Missing database module"},
        {"a link pointing outside", make_archive(with(bundle, {{"app/out", AE_IFLNK, "/etc"}})),
         "Bundle contains an external symlink"},
        {"an executable linking out",
         make_archive(
             with(std::vector<Entry>(bundle.begin(), bundle.begin() + 3),
                  {{"app/bin/brindlecourt", AE_IFLNK, "/bin/sh"}, {"app/lib/brindlecourt/vector.so", AE_IFREG, "m"}})),
         "Bundle contains an external symlink"},
        {"two top-level folders", make_archive(with(bundle, {{"other", AE_IFDIR, "", 0755}})),
         "Expected exactly one application bundle"},
        {"no bundle.json at the top", make_archive({{"app", AE_IFDIR, "", 0755}, {"app/x", AE_IFREG, "x"}}),
         "Missing application bundle"},
        {"../x", make_archive(with(bundle, {{"../x", AE_IFREG, "x"}})), "Invalid archive path"},
        {"/x", make_archive(with(bundle, {{"/x", AE_IFREG, "x"}})), "Invalid archive path"},
        {"65 components",
         make_archive(with(bundle, {{[] {
                                         std::string p = "app";
                                         // "app" plus 64 times "/d" makes 65 components, one above
                                         // the limit. At 131 bytes the path is far below the
                                         // length limit, so the count alone can refuse it.
                                         for (int i = 0; i < 64; ++i) p += "/d";
                                         return p;
                                     }(),
                                     AE_IFREG, "x"}})),
         "Invalid archive path"},
        {"a link then a path through it",
         make_archive(with(bundle, {{"app/a", AE_IFLNK, "/etc"}, {"app/a/passwd", AE_IFREG, "root"}})),
         "Archive entry escaped the staging directory"},
        {"a reserved name", make_archive(with(bundle, {{".preparing.json", AE_IFREG, "{}"}})), "Reserved archive path"},
        {"a backup name", make_archive(with(bundle, {{"./.backup.json", AE_IFREG, "{}"}})), "Reserved archive path"},
        {"a FIFO", make_archive(with(bundle, {{"app/fifo", AE_IFIFO}})), "Unsupported archive entry"},
        {"a device", make_archive(with(bundle, {{"app/dev", AE_IFCHR}})), "Unsupported archive entry"},
        {"a hard link", make_archive(with(bundle, {{"app/x.hardlink", AE_IFREG}})), "Unsupported archive entry"},
        {"2 GiB + 1 declared", huge_entry_archive(std::uint64_t{2} * 1024 * 1024 * 1024 + 1), "Archive too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = prepare(c.bytes);
        // Ends the test on an unexpected success, as there would be no error to read on the next
        // line.
        ASSERT_FALSE(prepared);
        // Compares the whole text, so a case refused for some other reason fails too.
        EXPECT_EQ(prepared.error().to_string(), c.text);
        EXPECT_TRUE(staging_folders().empty());
    }
    // Input that is no archive at all, empty input included. Only the refusal and the removed
    // folder are checked, not the wording.
    for (const char* garbage : {"", "not gzip at all", "\x1f\x8b\x08\x00garbage"}) {
        auto prepared = prepare(garbage);
        EXPECT_FALSE(prepared);
        EXPECT_TRUE(staging_folders().empty());
    }
    // Taken from a staging folder, "../x" would land here in the root, so a file of this name
    // would mean that an entry got out.
    EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(Staging, MoreThanTwoHundredThousandEntriesAreTooLarge) {
    std::vector<Entry> entries = good_bundle();
    // With the seven entries of the good bundle this makes 200007. Repeating one folder adds no
    // data, so the number of entries is what crosses a limit, not their size.
    for (std::size_t i = 0; i < max_archive_entries; ++i) entries.push_back({"app/share", AE_IFDIR, "", 0755});
    auto prepared = prepare(make_archive(entries));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), "Archive too large");
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(Staging, ACancelStopsThePreparationAndRemovesTheFolder) {
    // Set before the call and with a good archive, so the signal is the sole reason to stop.
    cancel.cancel();
    auto prepared = prepare(make_archive(good_bundle()));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), "Update preparation cancelled");
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(Staging, CleanUpRemovesOnlyAbandonedFoldersOfThisInstallation) {
    // Lays out what a preparation leaves behind: a folder with its owner file, and no lock held on
    // it.
    const auto lay = [&](const std::string& name, const std::string& owner) {
        fs::create_directories(root / name);
        std::ofstream(root / name / ".preparing.json") << owner;
    };
    const std::string mine = write_owner({installed.string()});
    lay(".brindlecourt-update-aaaaaa", mine);  // abandoned: removed
    lay(".brindlecourt-update-bbbbbb", mine);  // a backup: kept
    std::ofstream(root / ".brindlecourt-update-bbbbbb/.backup.json") << "{}";
    lay(".brindlecourt-update-cccccc", write_owner({"/elsewhere/brindlecourt"}));  // another bundle: kept
    lay(".brindlecourt-update-dddddd", "not json");                                // unreadable: kept
    fs::create_directories(root / ".brindlecourt-update-eeeeee");                  // the owner file a link: kept
    // The link leads to a record that names this installation, so a clean-up that followed it
    // would take the folder for its own.
    fs::create_symlink(root / ".brindlecourt-update-aaaaaa/.preparing.json",
                       root / ".brindlecourt-update-eeeeee/.preparing.json");
    lay(".brindlecourt-update-", mine);        // 21 bytes: considered
    lay(".brindlecourt-update", mine);         // 20 bytes: ignored
    lay(".brindlecourt-update-ffffff", mine);  // held by a live process: kept
    // Opened before the fork so that the child inherits it. A flock lock belongs to the open file,
    // which both processes then share: the parent can close its copy without releasing the lock,
    // and the lock ends when the child does.
    const int held = ::open((root / ".brindlecourt-update-ffffff/.preparing.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::flock(held, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    // Event-based: the child holds the lock once ours cannot take it.
    const int probe = ::open((root / ".brindlecourt-update-ffffff/.preparing.json").c_str(), O_RDONLY | O_CLOEXEC);
    // The probe is a separate open, so it conflicts with the child's lock. Each success is undone
    // at once to let the child in. With 2000 tries 10 ms apart the wait is bounded at about 20
    // seconds.
    for (int i = 0; i < 2000 && ::flock(probe, LOCK_EX | LOCK_NB) == 0; ++i) {
        ::flock(probe, LOCK_UN);
        ::usleep(10000);
    }
    ::close(probe);
    ::close(held);

    ASSERT_TRUE(cleanup_preparations(installed));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare them as one list, which
    // also catches a folder that should have gone.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{".brindlecourt-update", ".brindlecourt-update-bbbbbb",
                                        ".brindlecourt-update-cccccc", ".brindlecourt-update-dddddd",
                                        ".brindlecourt-update-eeeeee", ".brindlecourt-update-ffffff", "brindlecourt"}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Its holder gone, the folder is abandoned and goes too.
    ASSERT_TRUE(cleanup_preparations(installed));
    // waitpid returned only after the child had ended, so its descriptor was closed and the lock
    // free before this second clean-up.
    EXPECT_FALSE(fs::exists(root / ".brindlecourt-update-ffffff"));
}

TEST_F(Staging, AChildKilledWhileUnpackingLeavesAFolderThatTheCleanUpRemoves) {
    const std::string archive = make_archive(good_bundle());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Tells the parent at the first unpacked entry, then waits for its end.
        testing::set_step_hook([&](std::string_view step) -> std::optional<int> {
            // Pausing inside the hook freezes the preparation with its folder made and its lock
            // held. The child never gets past this point, so no destructor runs there and the
            // folder is left to the clean-up.
            if (step == "unpacking") {
                (void)!::write(ready[1], "u", 1);
                ::pause();
            }
            return std::nullopt;
        });
        (void)prepare(archive);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The folder, its lock and part of the bundle are there while it runs.
    ASSERT_EQ(staging_folders().size(), 1u);
    ASSERT_TRUE(cleanup_preparations(installed));
    EXPECT_EQ(staging_folders().size(), 1u);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the child died by the signal. Had it reached its _exit, the preparation would
    // have ended in the normal way.
    EXPECT_TRUE(WIFSIGNALED(status));
    const auto folders = staging_folders();
    ASSERT_EQ(folders.size(), 1u);
    // The clean-up recognises a folder by this record, so it has to survive the kill for the next
    // call to remove the folder.
    EXPECT_TRUE(fs::exists(folders[0] / owner_file));
    ASSERT_TRUE(cleanup_preparations(installed));
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_TRUE(fs::exists(installed / "bin"));
}

TEST(StagingOwnerRecord, OneTargetKeyWrittenCompactAndReadStrictly) {
    EXPECT_EQ(write_owner({"/a/b"}), R"({"target":"/a/b"})");
    EXPECT_EQ(read_owner(R"({"x":1,"target":"/a"})")->target, "/a");
    // A repeated key is refused rather than settled by the first or last value, so a record cannot
    // name two bundles.
    EXPECT_EQ(read_owner(R"({"target":"/a","target":"/b"})").error().to_string(), "duplicate field `target`");
    EXPECT_EQ(read_owner(R"({})").error().to_string(), "missing field `target`");
}

}  // namespace
}  // namespace bc::updater::installer
