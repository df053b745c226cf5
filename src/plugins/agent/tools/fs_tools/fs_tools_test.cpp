// The file tools over real files in a private folder tree, with the active
// context in the test database and the user's answers through the bridge.

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "plugins/agent/tools/fs_tools/testing_fs_scene.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent::tools::fs_tools {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::temporaries;
using testing::write_text;
namespace stdfs = std::filesystem;

// Gives the shared fixture the suite name that the TEST_F cases use. The first test calls pure
// helper functions and therefore stays a plain TEST, without the folder tree.
class FsToolsTest : public testing::FsToolsFixture {};

// Fills the "content" field of a successful read. The expected JSON carries this sentence in place
// of the file's bytes, together with the encoding "attachment".
constexpr std::string_view attached = "File is authorized and will be attached directly to the next model request.";

// Builds the refusal of a target that leaves the context. Pass the path already normalised, since
// that is what the message shows: "../escape.txt" asked from root is reported as local /
// "escape.txt".
std::string outside_write(const stdfs::path& p) {
    return "Error: " + p.string() +
           " is outside the active context. This tool can only write inside the active context; copy external files "
           "in first with fs_copy_file.";
}

// Covers the helpers that work on path text alone, plus the errno text that many expectations
// further down are built on.
TEST(FsUtilsTest, LexicalRulesInsideTestAndMimeTypes) {
    // The second value is either the normalised path or the error text. In "a/../.." the first
    // ".." removes "a" and the second finds nothing left, so it fails; "/a/b/" loses its trailing
    // slash because that slash yields an empty component.
    const std::vector<std::pair<std::string, std::string>> normal{
        {"/a/./b/../c", "/a/c"},
        {"a/b/..", "a"},
        {"/a/b/", "/a/b"},
        {"/..", "Path escapes its root: /.."},
        {"..", "Path escapes its root: .."},
        {"a/../..", "Path escapes its root: a/../.."},
        {"/", "/"},
    };
    for (const auto& [in, out] : normal) {
        SCOPED_TRACE(in);
        auto got = normalize_lexically(in);
        // Success and failure are folded into one string, so a single table can hold both kinds of
        // row.
        EXPECT_EQ(got ? got->string() : got.error().message, out);
    }
    // Containment goes by whole components. "/data/abc/file" begins with the text "/data/ab" and
    // is still outside, letter case counts, a trailing slash on either side does not, and a folder
    // is inside itself.
    const std::vector<std::tuple<std::string, std::string, bool>> inside{
        {"/data/ab", "/data/ab", true},  {"/data/ab/x", "/data/ab", true}, {"/data/abc/file", "/data/ab", false},
        {"/data/ab/", "/data/ab", true}, {"/data/ab", "/data/ab/", true},  {"/data/AB/x", "/data/ab", false},
        {"/data", "/data/ab", false},
    };
    for (const auto& [p, r, expected] : inside) {
        SCOPED_TRACE(p + " in " + r);
        EXPECT_EQ(is_inside(p, r), expected);
    }
    // Only the part after the last dot of the file name counts, with ASCII case folded: "a.tar.gz"
    // is looked up as "gz" and finds nothing. The dot of ".bashrc" comes first and so starts no
    // extension, and the ".md" of a folder name is ignored. The \xff byte is not valid UTF-8 and
    // must simply miss the table.
    const std::vector<std::pair<std::string, std::string>> mime{
        {"Report.PDF", "application/pdf"}, {"notes", "text/plain"},
        {".bashrc", "text/plain"},         {"data.xlsx", "text/plain"},
        {"a.tar.gz", "text/plain"},        {"x.TSX", "text/typescript"},
        {"p.svg", "image/svg+xml"},        {"dir.md/x.yml", "application/yaml"},
        {"a.\xff", "text/plain"},
    };
    for (const auto& [p, type] : mime) {
        SCOPED_TRACE(p);
        EXPECT_EQ(mime_type_for_path(p), type);
    }
    // Fixes the wording and the number in brackets, which later tests repeat for other codes such
    // as 13, 21 and 36.
    EXPECT_EQ(to_tool_error(ENOENT).message, "No such file or directory (os error 2)");
}

// Checks which paths the leading "~" changes, and that the two named folders come from the user's
// configuration and not from their English names.
TEST_F(FsToolsTest, HomeExpansionFollowsTheUserFolders) {
    // One entry is relative to $HOME and the other absolute, so both forms are read. Neither
    // folder has its default name, which shows that the configured folder replaces the component:
    // "~/downloads/a.txt" becomes "/srv/dl/a.txt".
    write_text(base / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    const auto home = base / "home";
    // Expansion needs a first component that is exactly "~", so "~user/a" and a later "~" come
    // back unchanged. "Documentsx" is not "Documents" and lands under the home folder. The ".." in
    // "~/Documents/x/../y" stays, because expansion does not normalise.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"~", home.string()},
        {"~/downloads/a.txt", "/srv/dl/a.txt"},
        {"~/DOWNLOADS/a.txt", "/srv/dl/a.txt"},
        {"~/Documents/x/../y", (home / "Docs/x/../y").string()},
        {"~/Documentsx/a", (home / "Documentsx/a").string()},
        {"~user/a", "~user/a"},
        {"/~/a", "/~/a"},
        {"notes/~", "notes/~"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto got = resolve_user_home_path(context(), in);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->string(), out);
    }
    // With the home folder taken away, both the mapped folder and the bare "~" must fail instead
    // of yielding a shortened or relative path.
    set_home(false);
    EXPECT_EQ(resolve_user_home_path(context(), "~/Downloads/a").error().message, "unknown path");
    EXPECT_EQ(resolve_user_home_path(context(), "~").error().message, "unknown path");
}

// Reads inside the context need no question, and a success answers with metadata while the path is
// queued on the context. The table also fixes the text of each failure, including those for
// arguments of the wrong number type.
TEST_F(FsToolsTest, ReadAuthorisesAndQueuesWithoutReadingBytes) {
    write_text(root / "notes/a.md", "# hello");
    stdfs::create_directories(root / "folder");
    // Opening a FIFO for reading blocks until a writer comes, and there is none here. The refusal
    // has to be reached without such an open or the test would hang.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::string a = (root / "notes/a.md").string();
    // 100 KiB is far above PATH_MAX, so check_text answers with ENAMETOOLONG before the path is
    // looked up.
    const std::string long_path(100 * 1024, 'a');
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"path":"notes/a.md","maxBytes":10})",
         fmt::format(R"({{"content":"{}","encoding":"attachment","mimeType":"text/markdown","path":"{}","sizeBytes":7,)"
                     R"("truncated":false}})",
                     attached, a)},
        {R"({"path":"notes/missing.md"})", "Error: Failed to resolve filesystem path " +
                                               (root / "notes/missing.md").string() +
                                               ": No such file or directory (os error 2)"},
        {R"({"path":"folder"})", "Error: Path is not a regular file: " + (root / "folder").string()},
        {R"({"path":"pipe"})", "Error: Path is not a regular file: " + (root / "pipe").string()},
        {R"({"path":"notes/a.md\u0000.pdf"})", "Error: Path must not contain a NUL character"},
        {R"({"path":")" + long_path + R"("})", "Error: File name too long (os error 36)"},
        {R"({"path":"a","maxBytes":-1})", "Error: invalid value: integer `-1`, expected u64"},
        {R"({"path":"a","maxBytes":1.5})", "Error: invalid type: floating point `1.5`, expected u64"},
        {R"({"path":")" + (base / "root/User Data/Default/Cookies").string() + R"("})",
         "Error: " + (base / "root/User Data/Default/Cookies").string() + " belongs to the application's own data"},
        {R"({"path":")" + (local / "agent").string() + R"(/../)" + agent::testing::turn_context + R"(/notes/a.md"})",
         fmt::format(R"({{"content":"{}","encoding":"attachment","mimeType":"text/markdown","path":"{}","sizeBytes":7,)"
                     R"("truncated":false}})",
                     attached, a)},
    };
    // The last row walks through this folder. realpath fails on an absent component even when ".."
    // follows it, so the folder must exist before the loop.
    stdfs::create_directories(local / "agent");
    for (const auto& [args, out] : cases) {
        // Cut to 80 characters, or the 100 KiB row would fill the failure output.
        SCOPED_TRACE(args.substr(0, 80));
        EXPECT_EQ(run("fs_read_file", args), out);
    }
    // The Cookies row is included here: a path in the application's own data is refused before the
    // user is asked.
    EXPECT_TRUE(asked().empty());
    // Asked again in one request: queued once.
    const auto ctx = context();
    (void)run_in(ctx, "fs_read_file", R"({"path":"notes/a.md"})");
    (void)run_in(ctx, "fs_read_file", R"({"path":"./notes/../notes/a.md"})");
    // Both calls share one ctx, which holds the queue. "./notes/../notes/a.md" resolves to the
    // same canonical path, and that resolved path is what the list holds.
    EXPECT_EQ(ctx.take_requested_documents().value(), std::vector<std::filesystem::path>{root / "notes/a.md"});
}

// Follows a path outside the context through a rejection, an approval, and an approval of
// something that is not a file.
TEST_F(FsToolsTest, AnOutsideReadIsAskedOnceForItsCanonicalPath) {
    write_text(base / "home/Downloads/report.pdf", "%PDF");
    const std::string report = (base / "home/Downloads/report.pdf").string();
    // No answer has been set at this point, so the request meets the fixture's default, which is a
    // rejection.
    EXPECT_EQ(run("fs_read_file", R"({"path":"~/Downloads/report.pdf","reason":"to summarise"})"),
              "Error: User rejected filesystem access: " + report);
    ASSERT_EQ(asked().size(), 1u);
    const Json request = asked()[0];
    EXPECT_EQ(request["type"], "fsApproval");
    EXPECT_EQ(request["operation"], "read");
    EXPECT_EQ(request["path"], report);
    EXPECT_EQ(request["reason"], "to summarise");
    EXPECT_EQ(request["sourceChatId"], agent::testing::turn_chat);
    // An outside path has no position below the context root. Either a null or an absent key is
    // accepted for that.
    EXPECT_TRUE(!request.contains("contextRelativePath") || request["contextRelativePath"].is_null());

    answer_with([](const Json&) { return true; });
    // Built without a chat id, which must turn up as a null sourceChatId in the next request. It
    // is kept in a variable because the queued documents are taken from the same object below.
    const auto ctx = context(std::nullopt);
    EXPECT_EQ(run_in(ctx, "fs_read_file", R"({"path":"~/downloads/report.pdf"})"),
              fmt::format(R"({{"content":"{}","encoding":"attachment","mimeType":"application/pdf","path":"{}",)"
                          R"("sizeBytes":4,"truncated":false}})",
                          attached, report));
    EXPECT_TRUE(asked()[1]["sourceChatId"].is_null());
    EXPECT_EQ(ctx.take_requested_documents().value(), std::vector<std::filesystem::path>{report});
    // A folder outside: asked, then refused.
    EXPECT_EQ(run("fs_read_file", R"({"path":"~/Documents"})"),
              "Error: Path is not a regular file: " + (base / "home/Documents").string());
    // The third question came from the folder. Outside the context the user is asked during
    // resolution, before the tool looks at what kind of entry it has; the same mistake inside the
    // context is refused without a question.
    EXPECT_EQ(asked().size(), 3u);
}

// Runs one table of targets against a single tree, then inspects the tree for contents, modes and
// anything that should not have been created.
TEST_F(FsToolsTest, WriteCreatesInsideOnlyWithExactBytesAndModes) {
    write_text(root / "kept.txt", "old");
    stdfs::permissions(root / "kept.txt", stdfs::perms(0644));
    stdfs::create_directories(root / "folder");
    // Two links lead out of the context and one, relative, leads to a folder inside it. "linked"
    // is used as a folder on the way to a target and is refused; "to-outside" is used as the final
    // name and is replaced.
    stdfs::create_directory_symlink(base / "outside", root / "linked");
    stdfs::create_directory_symlink("folder", root / "to-folder");
    stdfs::create_directory_symlink(base / "outside", root / "to-outside");
    std::string deep;
    // 10000 rounds of "d/" make 20000 bytes, well over PATH_MAX. The length check must refuse this
    // before a first folder "d" is made, which is verified after the loop.
    for (int i = 0; i < 10000; ++i) deep += "d/";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"notes/hello.txt", "h\u00e9llo",
         fmt::format(R"({{"bytesWritten":6,"path":"{}"}})", (root / "notes/hello.txt").string())},
        {"e.txt", "\u00e9", fmt::format(R"({{"bytesWritten":2,"path":"{}"}})", (root / "e.txt").string())},
        {"empty.txt", "", fmt::format(R"({{"bytesWritten":0,"path":"{}"}})", (root / "empty.txt").string())},
        {"a/b/c.txt", "abc", fmt::format(R"({{"bytesWritten":3,"path":"{}"}})", (root / "a/b/c.txt").string())},
        {"kept.txt", "new", fmt::format(R"({{"bytesWritten":3,"path":"{}"}})", (root / "kept.txt").string())},
        {"../escape.txt", "x", outside_write(local / "escape.txt")},
        {"/..", "x", "Error: Path escapes its root: /.."},
        {"folder", "x", "Error: Path is a directory, not a file: " + (root / "folder").string()},
        {"to-folder", "x", "Error: Path is a directory, not a file: " + (root / "to-folder").string()},
        {"to-outside", "x", fmt::format(R"({{"bytesWritten":1,"path":"{}"}})", (root / "to-outside").string())},
        {"linked/sub/x.txt", "x", "Error: " + (base / "outside").string() + " resolves outside the active context"},
        {"linked/x.txt", "x", "Error: " + (base / "outside").string() + " resolves outside the active context"},
        {std::string("n\0.txt", 6), "x", "Error: Path must not contain a NUL character"},
        {deep + "x.txt", "x", "Error: File name too long (os error 36)"},
        {"~user/x.txt", "x", fmt::format(R"({{"bytesWritten":1,"path":"{}"}})", (root / "~user/x.txt").string())},
    };
    for (const auto& [p, content, out] : cases) {
        SCOPED_TRACE(p.substr(0, 40));
        // The arguments are built through Json so that the NUL and the quoting are encoded
        // correctly.
        EXPECT_EQ(run("fs_write_file", Json{{"path", p}, {"content", content}}.dump()), out);
    }
    EXPECT_EQ(read_text(root / "notes/hello.txt"), "h\xc3\xa9llo");
    // A new file gets 0600, while kept.txt below keeps the 0644 it had before it was replaced.
    EXPECT_EQ(mode_of(root / "notes/hello.txt"), 0600u);
    EXPECT_EQ(read_text(root / "kept.txt"), "new");
    EXPECT_EQ(mode_of(root / "kept.txt"), 0644u);
    EXPECT_FALSE(stdfs::exists(local / "escape.txt"));
    // The check on the resolved parent comes before any mkdir, so the refused row must leave no
    // "sub" behind the link.
    EXPECT_FALSE(stdfs::exists(base / "outside/sub"));
    EXPECT_FALSE(stdfs::exists(root / "d"));
    // The link out was replaced by the file; nothing was written behind it.
    EXPECT_EQ(read_text(root / "to-outside"), "x");
    // Renaming over a link replaces the link itself and does not follow it.
    EXPECT_FALSE(stdfs::is_symlink(root / "to-outside"));
    // This test puts nothing of its own into the folder. A write that passed through "linked" or
    // "to-outside" would raise the count above 1.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(base / "outside"), stdfs::directory_iterator()), 1);
    // The search starts at base and not at root, so a temporary file left outside the context
    // would be found too.
    EXPECT_TRUE(temporaries(base).empty());
    EXPECT_TRUE(asked().empty());
}

// Runs the same write through both ways of creating the new file, unnamed and named, and then
// through a creation that fails.
TEST_F(FsToolsTest, AtomicWriteLeavesNoTemporaryAndWorksWithoutTmpfile) {
    // The second round finds t.txt from the first, so the named way is also exercised as a
    // replacement.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        fs_tools::testing::set_tmpfile_refused(refused);
        EXPECT_EQ(run("fs_write_file", R"({"path":"t.txt","content":"one"})"),
                  fmt::format(R"({{"bytesWritten":3,"path":"{}"}})", (root / "t.txt").string()));
        EXPECT_EQ(read_text(root / "t.txt"), "one");
        EXPECT_TRUE(temporaries(root).empty());
    }
    // The switch is shared by the whole process, so it must be turned off again or later tests
    // would skip the unnamed way.
    fs_tools::testing::set_tmpfile_refused(false);
    // The parent is read-only: the creation fails, nothing is left.
    stdfs::create_directories(root / "ro");
    // Mode 0500 allows listing and entering but no new entries. Permission denied is not one of
    // the codes that lead to the named creation, so it is reported directly.
    stdfs::permissions(root / "ro", stdfs::perms(0500));
    // The superuser is not held back by mode bits, so the failure cannot be produced when the
    // tests run as root.
    if (::geteuid() != 0) {
        EXPECT_EQ(run("fs_write_file", R"({"path":"ro/x.txt","content":"x"})"),
                  "Error: Failed to create temporary file for " + (root / "ro/x.txt").string() +
                      ": Permission denied (os error 13)");
    }
    stdfs::permissions(root / "ro", stdfs::perms(0700));
    EXPECT_TRUE(temporaries(root).empty());
}

// Covers a rejected deletion, the failures that come before any question, a file exchanged during
// the question, and a deletion that goes through.
TEST_F(FsToolsTest, DeleteIsAlwaysAskedAndChecksTheFileStillIsTheOneShown) {
    write_text(root / "notes/old.txt", "old");
    write_text(root / "notes/keep.md", "keep");
    stdfs::create_directories(root / "folder");
    write_text(base / "home/Downloads/a.txt", "a");
    const std::string old = (root / "notes/old.txt").string();
    EXPECT_EQ(run("fs_delete_file", R"({"path":"notes/keep.md","reason":"cleanup"})"),
              "Error: User rejected file deletion: " + (root / "notes/keep.md").string());
    EXPECT_TRUE(stdfs::exists(root / "notes/keep.md"));
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0]["operation"], "delete");
    // Deletion works inside the context, so the request carries the path below the root as well as
    // the full one.
    EXPECT_EQ(asked()[0]["contextRelativePath"], "notes/keep.md");
    EXPECT_EQ(asked()[0]["path"], (root / "notes/keep.md").string());
    EXPECT_EQ(asked()[0]["reason"], "cleanup");

    // These rows fail while the path is resolved or its kind is checked, so the user is not
    // bothered with them: the count of questions stays at 1 after the loop.
    const std::vector<std::pair<std::string, std::string>> unasked{
        {R"({"path":"folder"})", "Error: Path is not a regular file: " + (root / "folder").string()},
        {R"({"path":"~/Downloads/a.txt"})",
         "Error: " + (base / "home/Downloads/a.txt").string() +
             " is outside the active context. Copy it into the context first with fs_copy_file, then retry."},
        {R"({"path":"gone.txt"})", "Error: Failed to resolve filesystem path " + (root / "gone.txt").string() +
                                       ": No such file or directory (os error 2)"},
    };
    for (const auto& [args, out] : unasked) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run("fs_delete_file", args), out);
    }
    EXPECT_EQ(asked().size(), 1u);

    // Swapped for another file while the user looks at it: nothing removed.
    answer_with([&](const Json&) {
        // Runs inside the answer, after the tool has resolved notes/old.txt and before it deletes.
        // The name still leads to a regular file afterwards, only a different one.
        stdfs::rename(root / "notes/keep.md", root / "notes/old.txt");
        return true;
    });
    EXPECT_EQ(run("fs_delete_file", R"({"path":"notes/old.txt"})"),
              "Error: " + old + " changed while waiting for approval");
    // The file now under that name is the former keep.md. It must survive although the user
    // approved a deletion of this path.
    EXPECT_EQ(read_text(root / "notes/old.txt"), "keep");
    answer_with([](const Json&) { return true; });
    // The same request succeeds once nothing changes during the question, so the earlier refusal
    // was due to the swap.
    EXPECT_EQ(run("fs_delete_file", R"({"path":"notes/old.txt"})"),
              fmt::format(R"({{"deleted":true,"path":"{}"}})", old));
    EXPECT_FALSE(stdfs::exists(root / "notes/old.txt"));
}

// Covers copies inside the context, sources that are not regular files, and sources outside the
// context, with and without overwrite.
TEST_F(FsToolsTest, CopyStreamsAndNeverReplacesWithoutOverwrite) {
    write_text(root / "src.txt", "source");
    write_text(root / "dst.txt", "dest");
    stdfs::create_directories(root / "folder");
    write_text(base / "home/Documents/in.txt", "from outside");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // The socket is here for its file in the folder, which serves as a source that exists but
    // cannot be copied.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root / "sock").string();
    // sun_path is a short fixed array. The strict comparison leaves room for the terminator, which
    // the zeroed address already supplies.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // bind alone creates the socket file; nothing has to listen or connect.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string src = (root / "src.txt").string();
    const auto exists = [](const stdfs::path& p) {
        return "Error: Destination already exists: " + p.string() + ". Pass overwrite=true to replace it.";
    };
    const auto copied = [&](std::size_t n, const stdfs::path& d, const std::string& s) {
        return fmt::format(R"({{"bytesCopied":{},"destinationPath":"{}","sourcePath":"{}"}})", n, d.string(), s);
    };
    // The rows run in order on one tree: dst.txt is refused first and replaced later. Copying
    // src.txt onto itself with overwrite still gives 6 bytes, because the new file is filled
    // completely before it takes the name. An empty source means the context root, which is a
    // folder. Overwrite does not extend to folders, since a file cannot be renamed over one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"sourcePath":"src.txt","destinationPath":"dst.txt"})", exists(root / "dst.txt")},
        {R"({"sourcePath":"src.txt","destinationPath":"folder"})", exists(root / "folder")},
        {R"({"sourcePath":"src.txt","destinationPath":"folder","overwrite":true})",
         "Error: Failed to replace " + (root / "folder").string() + ": Is a directory (os error 21)"},
        {R"({"sourcePath":"src.txt","destinationPath":"src.txt"})", exists(root / "src.txt")},
        {R"({"sourcePath":"src.txt","destinationPath":"src.txt","overwrite":true})", copied(6, root / "src.txt", src)},
        {R"({"sourcePath":"src.txt","destinationPath":"new/deep/c.txt"})", copied(6, root / "new/deep/c.txt", src)},
        {R"({"sourcePath":"src.txt","destinationPath":"dst.txt","overwrite":true})", copied(6, root / "dst.txt", src)},
        {R"({"sourcePath":"","destinationPath":"x"})", "Error: Source path is not a regular file: " + root.string()},
        {R"({"sourcePath":"src.txt","destinationPath":"../x"})", outside_write(local / "x")},
        {R"({"sourcePath":"pipe","destinationPath":"p.txt"})",
         "Error: Source path is not a regular file: " + (root / "pipe").string()},
        {R"({"sourcePath":"sock","destinationPath":"s.txt"})",
         "Error: Source path is not a regular file: " + socket_path},
    };
    for (const auto& [args, out] : cases) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run("fs_copy_file", args), out);
    }
    // Shows the result of the overwriting row; the refused copy before it changed nothing in the
    // answer and would have left "dest" here.
    EXPECT_EQ(read_text(root / "dst.txt"), "source");
    EXPECT_TRUE(stdfs::is_directory(root / "folder"));
    EXPECT_TRUE(asked().empty());
    // An outside source is asked first.
    answer_with([](const Json&) { return true; });
    // "from outside" is 12 bytes. The source is reported by its resolved path, not as
    // "~/Documents/in.txt".
    EXPECT_EQ(run("fs_copy_file", R"({"sourcePath":"~/Documents/in.txt","destinationPath":"in.txt","reason":"r"})"),
              copied(12, root / "in.txt", (base / "home/Documents/in.txt").string()));
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0]["operation"], "copy");
    EXPECT_EQ(read_text(root / "in.txt"), "from outside");
    EXPECT_EQ(run("fs_copy_file", R"({"sourcePath":"/dev/null","destinationPath":"null.txt"})"),
              "Error: Source path is not a regular file: /dev/null");
    // The device was also put to the user before its kind was refused, which makes this the second
    // question.
    EXPECT_EQ(asked().size(), 2u);
    // A FIFO as the target is replaced by the file, never opened.
    EXPECT_EQ(run("fs_copy_file", R"({"sourcePath":"src.txt","destinationPath":"pipe","overwrite":true})"),
              copied(6, root / "pipe", src));
    EXPECT_EQ(read_text(root / "pipe"), "source");
    ::close(listener);
    EXPECT_TRUE(temporaries(base).empty());
}

// Lets two copies without overwrite compete for a name that does not exist yet. Both may see it
// free at the start, so the refusal has to come from the step that gives the file its name.
TEST_F(FsToolsTest, TwoCopiesToOneNewNameLeaveOneWinner) {
    // Each source is 1 MiB of a single letter, so a result mixed from both would fail the
    // comparison below.
    write_text(root / "a.txt", std::string(1 << 20, 'a'));
    write_text(root / "b.txt", std::string(1 << 20, 'b'));
    // Each round needs a fresh name, since a name can be won only once without overwrite.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string name = fmt::format("race{}.txt", round);
        std::string first, second;
        std::thread other(
            [&] { first = run("fs_copy_file", R"({"sourcePath":"a.txt","destinationPath":")" + name + "\"}"); });
        second = run("fs_copy_file", R"({"sourcePath":"b.txt","destinationPath":")" + name + "\"}");
        // The other thread writes `first`, so it may be read only after the join.
        other.join();
        const std::string exists =
            "Error: Destination already exists: " + (root / name).string() + ". Pass overwrite=true to replace it.";
        // Exactly one call must report the existing file. Two refusals would mean no winner, and
        // two successes would mean that one copy silently replaced the other.
        EXPECT_NE(first == exists, second == exists) << first << "\n" << second;
        const std::string held = read_text(root / name);
        // If the first call lost, the file must hold b.txt whole, otherwise a.txt whole.
        EXPECT_EQ(held, first == exists ? std::string(1 << 20, 'b') : std::string(1 << 20, 'a'));
    }
    EXPECT_TRUE(temporaries(root).empty());
}

// Moves need both ends in the context, and an existing destination needs overwrite.
TEST_F(FsToolsTest, MoveStaysInsideAndRefusesToReplace) {
    write_text(root / "m.txt", "move me");
    write_text(root / "other.txt", "other");
    write_text(base / "home/Downloads/o.txt", "o");
    // Takes the source first, while the JSON lists the destination first.
    const auto moved = [&](const stdfs::path& s, const stdfs::path& d) {
        return fmt::format(R"({{"destinationPath":"{}","sourcePath":"{}"}})", d.string(), s.string());
    };
    // The rows build on each other: m.txt is moved onto itself and stays, then goes to sub/n.txt,
    // whose folder is made on the way, and from there over other.txt. Reordering them breaks the
    // later expectations.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"sourcePath":"m.txt","destinationPath":"other.txt"})",
         "Error: Destination already exists: " + (root / "other.txt").string() +
             ". Pass overwrite=true to replace it."},
        {R"({"sourcePath":"m.txt","destinationPath":"m.txt","overwrite":true})", moved(root / "m.txt", root / "m.txt")},
        {R"({"sourcePath":"~/Downloads/o.txt","destinationPath":"o.txt"})",
         "Error: " + (base / "home/Downloads/o.txt").string() +
             " is outside the active context. Copy it into the context first with fs_copy_file, then retry."},
        {R"({"sourcePath":"m.txt","destinationPath":"sub/n.txt"})", moved(root / "m.txt", root / "sub/n.txt")},
        {R"({"sourcePath":"sub/n.txt","destinationPath":"other.txt","overwrite":true})",
         moved(root / "sub/n.txt", root / "other.txt")},
        {R"({"sourcePath":"other.txt","destinationPath":"../o.txt"})", outside_write(local / "o.txt")},
        {R"({"sourcePath":"","destinationPath":"x"})", "Error: Source path is not a regular file: " + root.string()},
    };
    for (const auto& [args, out] : cases) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run("fs_move_file", args), out);
    }
    // The content has come through two moves and replaced "other".
    EXPECT_EQ(read_text(root / "other.txt"), "move me");
    EXPECT_TRUE(stdfs::exists(base / "home/Downloads/o.txt"));
    // A copy from outside asks the user; a move from outside is refused without asking.
    EXPECT_TRUE(asked().empty());
}

// Fixes the exact log lines and their order for one resolution that fails and one that succeeds. A
// changed log text in the read tool or in fs_utils has to be changed here as well.
TEST_F(FsToolsTest, AResolutionLogsItsStepsAndTheToolItsCall) {
    auto* const capture = &testing::log_capture();
    log::set_max_level(log::Level::Trace);
    // The blank and the quotes in the name show that paths are logged in quoted, escaped form.
    write_text(root / "a \"q\".txt", "x");
    // Taking the captured lines and dropping them clears what the setup logged, so the next take
    // holds the two calls alone.
    capture->take();
    (void)run("fs_read_file", R"({"path":"~/../x/../a \"q\".txt","maxBytes":3})");
    (void)run("fs_read_file", R"({"path":"a \"q\".txt"})");
    std::vector<std::string> lines;
    for (const auto& line : capture->take()) {
        // Lines from other parts of the program may be mixed in; the tag picks out the file tools
        // and keeps their order.
        if (line.find("[agent::fs_") != std::string::npos) lines.push_back(line);
    }
    const std::string utils = "INFO brindlecourt_lib::plugins::agent::tools::fs_tools::fs_utils ";
    const std::string read = "INFO brindlecourt_lib::plugins::agent::tools::fs_tools::fs_read_file ";
    // The path as the log prints it, with a backslash before each quote, not the path on disk.
    const std::string file = (root / "a \\\"q\\\".txt").string();
    const std::string quoted_root = "\"" + root.string() + "\"";
    const std::string home = (base / "home").string();
    const std::string asked_for = R"("~/../x/../a \"q\".txt")";
    // The first call stops after its candidate line, because the folder "x" in the path does not
    // exist and canonicalising fails. The second is relative, so it has no user-home line, but it
    // gets as far as the canonical line.
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            read + "[agent::fs_read_file] call path=" + asked_for + ", reason=\"\", max_bytes=Some(3)",
            read + "[agent::fs_read_file] read_file requested path=" + asked_for + ", reason=\"\", max_bytes=Some(3)",
            utils + "[agent::fs_utils] resolve start operation=Read, requested_path=" + asked_for +
                ", context_root=" + quoted_root + ", reason=\"\"",
            utils + "[agent::fs_utils] resolved user-home path input=" + asked_for + ", path=\"" + home +
                R"(/../x/../a \"q\".txt")",
            utils + "[agent::fs_utils] resolve candidate operation=Read, path=\"" + home + R"(/../x/../a \"q\".txt")",
            read + R"([agent::fs_read_file] call path="a \"q\".txt", reason="", max_bytes=None)",
            read + R"([agent::fs_read_file] read_file requested path="a \"q\".txt", reason="", max_bytes=None)",
            utils + R"([agent::fs_utils] resolve start operation=Read, requested_path="a \"q\".txt", context_root=)" +
                quoted_root + R"(, reason="")",
            utils + "[agent::fs_utils] resolve candidate operation=Read, path=\"" + file + "\"",
            utils + "[agent::fs_utils] resolve canonical operation=Read, path=\"" + file + "\", is_in_context=true",
        }));
}

// Checks which message each tool gives when no context is active, and whether the user is asked
// first.
TEST_F(FsToolsTest, WithoutAnActiveContext) {
    (void)m_harness.sql_rows("UPDATE app_state SET active_context_id = NULL");
    const std::string none = "Error: There is no active application context to use as filesystem root";
    EXPECT_EQ(run("fs_write_file", R"({"path":"a.txt","content":""})"), none);
    EXPECT_EQ(run("fs_delete_file", R"({"path":"a.txt"})"), none);
    EXPECT_EQ(run("fs_search_files", R"({"query":"a"})"), none);
    // A read could still work with an absolute path, so a relative one gets its own text with that
    // advice.
    EXPECT_EQ(run("fs_read_file", R"({"path":"a.txt"})"),
              "Error: There is no active application context. Use an absolute path and approve access.");
    write_text(base / "outside/in.txt", "x");
    answer_with([](const Json&) { return true; });
    EXPECT_EQ(run("fs_copy_file",
                  Json{{"sourcePath", (base / "outside/in.txt").string()}, {"destinationPath", "x"}}.dump()),
              none);
    // The copy resolves its outside source first, with the one question that brings, and only then
    // finds that there is no context to hold the destination.
    EXPECT_EQ(asked().size(), 1u);
}

}  // namespace
}  // namespace bc::plugins::agent::tools::fs_tools
