/*
 * Drives the plugin's commands through a test application on real files and compares the replies
 * and error texts word for word, so rewording a message in the plugin breaks tests here. Apart
 * from the base64 test, a test builds its own FsTestApp, sends commands by name as the web view
 * "main" or "files", and then often looks at the disk directly, so that a right reply with a wrong
 * effect is caught too. Ids returned by open, create or read_text_file_lines are fed into later
 * calls, which makes the order of calls matter within a test. Tables of failing cases share one
 * tree, and checks after the loop show that the failures left it intact.
 */
#include "platform/shell/plugins/fs/fs_plugin.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/shell/plugins/fs/base64.hpp"
#include "platform/shell/plugins/fs/testing_fs_app.hpp"

namespace bc::platform::shell::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::FsTestApp;
using Kind = InvokeOutcome::Kind;

std::string b64(std::string_view bytes) { return base64_encode(bytes); }

TEST(FsBase64, RoundTripsAndRefusesBadText) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The lengths one, two and three bytes give two, one and no padding characters. The last value
    // starts with a zero byte, so its length is passed explicitly; built from the bare literal it
    // would be an empty string.
    const std::vector<Case> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        const auto back = base64_decode(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.bytes);
    }
    // Each text breaks a different rule: a length that is not a multiple of four, three padding
    // characters (the one letter left carries 6 bits, less than a byte), a character outside the
    // alphabet, and padding before the end.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg=="}) {
        SCOPED_TRACE(bad);
        const auto decoded = base64_decode(bad);
        // Has to be an ASSERT, because the next line reads error(), which a successful result does
        // not have.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().to_string(), "data is not valid base64");
    }
}

// The table's 58 values on a real folder tree: what each path reaches.
TEST(FsPathScope, TheTableScopeOnRealFiles) {
    FsTestApp t;
    // Pins the size of the table, so that an added or dropped value stops the test here instead of
    // quietly changing what the cases below prove.
    ASSERT_EQ(t.table.texts.size(), 58u);
    const auto& d = t.data;
    const auto& h = t.home;
    stdfs::create_directories(d / "ctx" / ".screenshots");
    stdfs::create_directories(d / "a" / "b" / ".screenshots");
    stdfs::create_directories(h / "Documents");
    stdfs::create_directories(h / ".ssh");
    stdfs::create_directories(h / ".hidden");
    FsTestApp::write(d / "ctx" / ".screenshots" / "shot.png", "png");
    FsTestApp::write(d / "a" / "b" / ".screenshots" / "deep.png", "png");
    FsTestApp::write(d / ".window-state.json", "{}");
    FsTestApp::write(h / "Documents" / "notes.txt", "notes");
    FsTestApp::write(h / ".ssh" / "id", "secret");
    FsTestApp::write(h / ".hidden" / "plain.txt", "hidden");
    // The three links separate the text of a path from the place it reaches: two lead from a plain
    // folder into a hidden one, and the third joins two plain places. A scope test on the text
    // alone would admit the first two.
    stdfs::create_symlink(h / ".ssh" / "id", h / "Documents" / "key-link");
    stdfs::create_symlink(h / ".hidden", h / "Documents" / "hidden-folder-link");
    stdfs::create_symlink(h / "Documents" / "notes.txt", d / "ctx" / "notes-link");

    struct Case {
        std::string path;
        std::string command;
        bool admitted;
    };
    // The path with a zero byte has to be refused as a whole: a C call would stop at that byte and
    // open notes.txt, which is admitted on its own. The empty path is refused for exists as well,
    // rather than answered with false. The two ".." cases go opposite ways, since what counts is
    // where the path ends up and not the names it passes through.
    const std::vector<Case> cases = {
        {(d / "ctx" / ".screenshots").native(), "read_dir", true},
        {(d / "ctx" / ".screenshots" / "shot.png").native(), "read_file", true},
        {(d / "a" / "b" / ".screenshots").native(), "read_dir", false},
        {(d / "a" / "b" / ".screenshots" / "deep.png").native(), "read_file", false},
        {(d / ".window-state.json").native(), "read_file", false},
        {(h / "Documents" / "notes.txt").native(), "read_file", true},
        {(h / ".ssh" / "id").native(), "read_file", false},
        {(h / "Documents" / ".." / ".ssh" / "id").native(), "read_file", false},
        // The text is plain, the link's target is hidden.
        {(h / "Documents" / "key-link").native(), "read_file", false},
        {(h / "Documents" / "hidden-folder-link" / "plain.txt").native(), "read_file", false},
        // A plain name below a hidden folder.
        {(h / ".hidden" / "plain.txt").native(), "read_file", false},
        // Text through a hidden name that resolves to a plain file.
        {(h / ".hidden" / ".." / "Documents" / "notes.txt").native(), "read_file", true},
        // A link from a plain place to a plain target.
        {(d / "ctx" / "notes-link").native(), "read_file", true},
        {(h / "Documents" / "notes.txt").native() + std::string(1, '\0') + "x", "read_file", false},
        {"Documents/notes.txt", "read_file", false},
        {"", "exists", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.path);
        const auto outcome = t.call("main", c.command, Json{{"path", c.path}});
        if (c.admitted) {
            EXPECT_EQ(outcome.kind, Kind::Resolved) << outcome.value.dump();
        } else {
            EXPECT_EQ(outcome.kind, Kind::Rejected);
            // The message repeats the path as the caller wrote it, not its canonical form:
            // "Documents/../.ssh/id" comes back with the ".." still in it.
            EXPECT_EQ(outcome.value, Json("forbidden path: " + c.path));
        }
    }

    // A call without a scope reaches nothing, not even a plain file.
    const std::string notes = (h / "Documents" / "notes.txt").native();
    // The same file was read successfully in the loop above, so the empty scopes are the only
    // reason for this refusal.
    EXPECT_EQ(t.error("main", "read_file", Json{{"path", notes}}, CallScopes{}), "forbidden path: " + notes);
}

// A refused path is not touched: no file made, none removed, none renamed.
TEST(FsPathScope, ARefusedPathIsNotTouched) {
    FsTestApp t;
    const auto& h = t.home;
    stdfs::create_directories(h / ".config");
    FsTestApp::write(h / ".config" / "keep", "keep");
    FsTestApp::write(h / "plain", "plain");
    const std::string made = (h / ".config" / "made").native();
    const std::string keep = (h / ".config" / "keep").native();
    const std::string plain = (h / "plain").native();

    // `refused` is the path the error must name, which matters for commands that take two paths.
    // The first rename has an admitted source and a refused target, the second the reverse, so
    // testing only one side would fail one of them.
    struct Case {
        std::string command;
        Json args;
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"write_text_file", Json{{"path", made}, {"data", "x"}}, made},
        {"create", Json{{"path", made}}, made},
        {"mkdir", Json{{"path", made}}, made},
        {"remove", Json{{"path", keep}}, keep},
        {"truncate", Json{{"path", keep}}, keep},
        {"rename", Json{{"oldPath", plain}, {"newPath", made}}, made},
        {"rename", Json{{"oldPath", keep}, {"newPath", plain + "2"}}, keep},
        {"copy_file", Json{{"fromPath", keep}, {"toPath", plain + "3"}}, keep},
        {"open", Json{{"path", made}, {"write", true}, {"create", true}}, made},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(t.error("main", c.command, c.args), "forbidden path: " + c.refused);
    }
    // Checked once after all the cases. A truncate that ran before its scope test would show as an
    // empty `keep`, a rename as a missing `plain` or a new `plain2`.
    EXPECT_FALSE(stdfs::exists(made));
    EXPECT_EQ(FsTestApp::read(keep), "keep");
    EXPECT_EQ(FsTestApp::read(plain), "plain");
    EXPECT_FALSE(stdfs::exists(plain + "2"));
    EXPECT_FALSE(stdfs::exists(plain + "3"));
    // This test makes nothing but refused calls, so the check covers refusals: they too must be
    // answered from the pool, not straight from the calling thread.
    EXPECT_FALSE(t.answered_on_caller) << "calls must be served on the blocking pool";
}

TEST(FsCommands, WholeFilesAndTheirErrors) {
    FsTestApp t;
    const stdfs::path dir = t.home / "work";
    stdfs::create_directories(dir);
    const std::string text = (dir / "a.txt").native();
    const std::string bin = (dir / "b.bin").native();
    const std::string missing = (dir / "missing").native();
    // The length is given because the literal begins with a zero byte. The bytes 0xfe and 0xff
    // never occur in UTF-8, so the same file later serves as the text that read_text_file must
    // refuse.
    const std::string bytes("\0\x01\xfe\xff", 4);

    // Neither the file nor a `create` argument exists yet, so this also shows that create defaults
    // to true.
    EXPECT_EQ(t.ok("main", "write_text_file", Json{{"path", text}, {"data", "héllo\n"}}), Json(nullptr));
    EXPECT_EQ(t.ok("main", "write_text_file", Json{{"path", text}, {"data", "more"}, {"append", true}}), Json(nullptr));
    EXPECT_EQ(t.ok("main", "read_text_file", Json{{"path", text}}), Json("héllo\nmore"));
    EXPECT_EQ(t.ok("main", "write_file", Json{{"path", bin}, {"data", b64(bytes)}, {"mode", 0600}}), Json(nullptr));
    EXPECT_EQ(t.ok("main", "read_file", Json{{"path", bin}}), Json(b64(bytes)));
    // 0600 is chosen so that a usual umask such as 022 or 077 takes no bit away; with 0666 the
    // result would depend on the environment of the test run.
    EXPECT_EQ(stdfs::status(bin).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);

    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // A folder can be opened for reading and fails only at the read, hence "failed to read" in the
    // second case. A `data` of the wrong type and a missing `data` give different errors. The mode
    // is printed in octal: the literal 070000 travels as the number 28672 and comes back as
    // "70000".
    const std::vector<Case> cases = {
        {"read_file", Json{{"path", missing}}, "failed to open " + missing + ": No such file or directory"},
        {"read_file", Json{{"path", dir.native()}}, "failed to read " + dir.native() + ": Is a directory"},
        {"read_text_file", Json{{"path", bin}}, "file " + bin + " is not valid UTF-8"},
        {"write_text_file", Json{{"path", text}, {"data", "x"}, {"createNew", true}},
         "failed to open " + text + ": File exists"},
        {"write_text_file", Json{{"path", missing}, {"data", "x"}, {"create", false}},
         "failed to open " + missing + ": No such file or directory"},
        {"write_file", Json{{"path", bin}, {"data", "not base64"}}, "data is not valid base64"},
        {"write_file", Json{{"path", bin}, {"data", 7}}, "data must be base64 text"},
        {"write_file", Json{{"path", bin}},
         "invalid args `data` for command `write_file`: command write_file missing required key data"},
        {"write_text_file", Json{{"path", text}, {"data", "x"}, {"mode", 070000}},
         "mode 70000 is not a permission mode"},
        {"read_file", Json{{"path", (dir / "a.txt" / "under-a-file").native()}},
         "failed to open " + (dir / "a.txt" / "under-a-file").native() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(t.error("main", c.command, c.args), c.error);
    }
    // The failed writes left the files as they were.
    EXPECT_EQ(FsTestApp::read(text), "héllo\nmore");
    // Two of the failing writes name this file with unusable data. It keeps its bytes only if the
    // data is checked before the open that would empty the file.
    EXPECT_EQ(FsTestApp::read(bin), bytes);
    EXPECT_FALSE(stdfs::exists(missing));
}

TEST(FsCommands, WholeFileReadsStopAt64MiBWhileOpenAndReadServeMore) {
    FsTestApp t;
    const std::string big = (t.home / "big.bin").native();
    const std::string edge = (t.home / "edge.bin").native();
    // One file is a single byte over the limit and the other exactly on it, so the bound is tested
    // from both sides.
    for (const auto& [path, size] : {std::pair{big, max_whole_file_bytes + 1}, std::pair{edge, max_whole_file_bytes}}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Setting the length leaves a hole that reads as zeros, so on file systems with sparse
        // files the 64 MiB take almost no disk space. The "Z" written to the last byte lets a read
        // near the end be recognised.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(fd, "Z", 1, static_cast<off_t>(size - 1)), 1);
        ::close(fd);
    }
    const std::string refused = "file " + big + " is larger than 64 MiB; open it and read it in parts";
    EXPECT_EQ(t.error("main", "read_file", Json{{"path", big}}), refused);
    EXPECT_EQ(t.error("main", "read_text_file", Json{{"path", big}}), refused);
    const auto whole = t.ok("main", "read_file", Json{{"path", edge}});
    ASSERT_TRUE(whole.is_string());
    // Base64 turns each started group of 3 bytes into 4 characters: (67108864 + 2) / 3 * 4 =
    // 89478488. The reply is therefore longer than 64 MiB; the limit counts the bytes of the file,
    // not of the text.
    EXPECT_EQ(whole.get<std::string>().size(), (max_whole_file_bytes + 2) / 3 * 4);

    const Json rid = t.ok("main", "open", Json{{"path", big}});
    // The file has 67108865 bytes, so two before the end is position 67108863, which is
    // max_whole_file_bytes - 1.
    EXPECT_EQ(t.ok("main", "seek", Json{{"rid", rid}, {"offset", -2}, {"whence", "end"}}),
              Json(max_whole_file_bytes - 1));
    // Asking for 16 bytes with two left gives those two, a zero from the hole and the "Z". A short
    // read is not an error, and only the next read, which finds nothing, answers null.
    EXPECT_EQ(t.ok("main", "read", Json{{"rid", rid}, {"len", 16}}), Json(b64(std::string("\0Z", 2))));
    EXPECT_EQ(t.ok("main", "read", Json{{"rid", rid}, {"len", 16}}), Json(nullptr));
}

TEST(FsCommands, OpenFilesReadWriteSeekAndTruncate) {
    FsTestApp t;
    const std::string path = (t.home / "file.txt").native();
    const Json rid = t.ok("main", "open", Json{{"path", path}, {"read", true}, {"write", true}, {"create", true}});
    ASSERT_TRUE(rid.is_number_unsigned());
    EXPECT_EQ(t.ok("main", "write", Json{{"rid", rid}, {"data", b64("hello world")}}), Json(11));
    // The position is shared by reads, writes and seeks of one rid. From 6, reading "wor" leads to
    // 9, the seek by -1 goes back to 8, and "rld" ends at 11, the end of the file, where the next
    // read gives null.
    EXPECT_EQ(t.ok("main", "seek", Json{{"rid", rid}, {"offset", 6}, {"whence", "start"}}), Json(6));
    EXPECT_EQ(t.ok("main", "read", Json{{"rid", rid}, {"len", 3}}), Json(b64("wor")));
    EXPECT_EQ(t.ok("main", "seek", Json{{"rid", rid}, {"offset", -1}, {"whence", "current"}}), Json(8));
    EXPECT_EQ(t.ok("main", "read", Json{{"rid", rid}, {"len", 100}}), Json(b64("rld")));
    EXPECT_EQ(t.ok("main", "read", Json{{"rid", rid}, {"len", 100}}), Json(nullptr));
    EXPECT_EQ(t.ok("main", "ftruncate", Json{{"rid", rid}, {"len", 5}}), Json(nullptr));
    const Json st = t.ok("main", "fstat", Json{{"rid", rid}});
    EXPECT_EQ(st["size"], Json(5));
    EXPECT_EQ(st["isFile"], Json(true));
    // Read through the path while the rid is still open, so written bytes must already be in the
    // file and not wait in a buffer for the close.
    EXPECT_EQ(FsTestApp::read(path), "hello");

    // The path already holds "hello", so this shows that create empties an existing file rather
    // than failing on it.
    const Json created = t.ok("main", "create", Json{{"path", path}});
    EXPECT_EQ(FsTestApp::read(path), "");
    EXPECT_EQ(t.ok("main", "write", Json{{"rid", created}, {"data", b64("new")}}), Json(3));
    EXPECT_EQ(t.ok("main", "truncate", Json{{"path", path}, {"len", 2}}), Json(nullptr));
    EXPECT_EQ(FsTestApp::read(path), "ne");

    const Json reader = t.ok("main", "open", Json{{"path", path}});
    // Valid base64 just over the limit: 16777216 / 3 * 4 + 4 = 22369624 characters, which decode
    // to 16777218 bytes, two more than one write may carry.
    const std::string over_io = std::string(max_io_bytes / 3 * 4 + 4, 'A');
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // `reader` was opened with no access named, hence for reading alone, and a write on it fails
    // with the system's own error. create without write or append is refused by the plugin's own
    // rule instead, although the file exists and could be opened.
    const std::vector<Case> cases = {
        {"read", Json{{"rid", rid}, {"len", max_io_bytes + 1}}, "length 16777217 is over the limit of 16777216 bytes"},
        {"write", Json{{"rid", rid}, {"data", over_io}}, "data is over the limit of 16777216 bytes"},
        {"write", Json{{"rid", reader}, {"data", b64("x")}}, "failed to write " + path + ": Bad file descriptor"},
        {"seek", Json{{"rid", rid}, {"offset", 0}, {"whence", "middle"}}, "whence middle is not start, current or end"},
        {"seek", Json{{"rid", rid}, {"offset", -100}, {"whence", "start"}},
         "failed to seek in " + path + ": Invalid argument"},
        {"open", Json{{"path", path}, {"create", true}}, "create, createNew and truncate need write or append"},
        {"open", Json{{"path", path}, {"write", true}, {"createNew", true}},
         "failed to open " + path + ": File exists"},
        {"read", Json{{"rid", 999999}, {"len", 1}}, "resource id 999999 is invalid"},
        {"read", Json{{"rid", rid}}, "invalid args `len` for command `read`: command read missing required key len"},
    };
    for (const auto& c : cases) {
        // The arguments are cut to 80 characters because one case carries over 22 million
        // characters of data, which a failure would otherwise print in full.
        SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 80));
        EXPECT_EQ(t.error("main", c.command, c.args), c.error);
    }
}

TEST(FsCommands, PathsFoldersAndLinks) {
    FsTestApp t;
    const stdfs::path root = t.home / "tree";
    stdfs::create_directories(root / "sub");
    FsTestApp::write(root / "one.txt", "12345");
    FsTestApp::write(root / "sub" / "two.txt", "123");
    stdfs::create_symlink(root / "one.txt", root / "link");
    // Joining does not normalise: p("sub/../one.txt") keeps its "..", which the same-file copy
    // case below relies on.
    const auto p = [&](const stdfs::path& rel) { return (root / rel).native(); };

    EXPECT_EQ(t.ok("main", "exists", Json{{"path", p("one.txt")}}), Json(true));
    EXPECT_EQ(t.ok("main", "exists", Json{{"path", p("nothing")}}), Json(false));
    // A path below a regular file fails in the system with "Not a directory", not "No such file";
    // exists has to treat both as absence and answer false.
    EXPECT_EQ(t.ok("main", "exists", Json{{"path", p("one.txt/below")}}), Json(false));

    const Json st = t.ok("main", "stat", Json{{"path", p("link")}});
    EXPECT_EQ(st["isFile"], Json(true));
    EXPECT_EQ(st["isSymlink"], Json(false));
    EXPECT_EQ(st["size"], Json(5));
    // Only the type is checked, since the value depends on when the test runs.
    EXPECT_TRUE(st["mtime"].is_number_integer());
    const Json lst = t.ok("main", "lstat", Json{{"path", p("link")}});
    EXPECT_EQ(lst["isSymlink"], Json(true));
    EXPECT_EQ(lst["isFile"], Json(false));

    // Links count by their own entry: 5 + 3 and the link's length.
    const auto link_size = stdfs::read_symlink(root / "link").native().size();
    // The folders themselves add nothing to the sum. Following the link would count one.txt twice
    // and give 13 instead of 8 plus the length of the link's target text.
    EXPECT_EQ(t.ok("main", "size", Json{{"path", root.native()}}), Json(8 + link_size));
    EXPECT_EQ(t.ok("main", "size", Json{{"path", p("one.txt")}}), Json(5));

    // The entries were made in the order sub, one.txt, link, so the expected order shows sorting
    // by name. The link is reported as a link only, not also as the file it leads to.
    EXPECT_EQ(t.ok("main", "read_dir", Json{{"path", root.native()}}),
              Json::parse(R"([{"name":"link","isFile":false,"isDirectory":false,"isSymlink":true},
                              {"name":"one.txt","isFile":true,"isDirectory":false,"isSymlink":false},
                              {"name":"sub","isFile":false,"isDirectory":true,"isSymlink":false}])"));

    EXPECT_EQ(t.ok("main", "mkdir", Json{{"path", p("a/b/c")}, {"recursive", true}}), Json(nullptr));
    EXPECT_TRUE(stdfs::is_directory(root / "a" / "b" / "c"));
    EXPECT_EQ(t.ok("main", "mkdir", Json{{"path", p("d")}}), Json(nullptr));
    EXPECT_EQ(t.ok("main", "copy_file", Json{{"fromPath", p("one.txt")}, {"toPath", p("d/copy.txt")}}), Json(nullptr));
    EXPECT_EQ(FsTestApp::read(root / "d" / "copy.txt"), "12345");
    EXPECT_EQ(t.ok("main", "rename", Json{{"oldPath", p("d/copy.txt")}, {"newPath", p("d/moved.txt")}}), Json(nullptr));
    EXPECT_EQ(FsTestApp::read(root / "d" / "moved.txt"), "12345");
    EXPECT_FALSE(stdfs::exists(root / "d" / "copy.txt"));

    // Removing a link removes the link, not its target.
    EXPECT_EQ(t.ok("main", "remove", Json{{"path", p("link")}}), Json(nullptr));
    // is_symlink looks at the entry itself. exists would follow the link, so a link left behind
    // with its target gone would pass for a removed one.
    EXPECT_FALSE(stdfs::is_symlink(root / "link"));
    EXPECT_EQ(FsTestApp::read(root / "one.txt"), "12345");

    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // The parent folder is opened before the entry is made in it, so mkdir of "x/y" without
    // recursive names "x" in its error. The same-file copy names the canonical path, not the
    // "sub/../one.txt" that was sent. "/" is refused because remove works from the parent folder
    // of an entry, and the root has none.
    const std::vector<Case> cases = {
        {"mkdir", Json{{"path", p("d")}}, "failed to create folder " + p("d") + ": File exists"},
        {"mkdir", Json{{"path", p("x/y")}}, "failed to open " + p("x") + ": No such file or directory"},
        {"remove", Json{{"path", p("a")}}, "failed to remove " + p("a") + ": Directory not empty"},
        {"remove", Json{{"path", p("nothing")}}, "failed to remove " + p("nothing") + ": No such file or directory"},
        {"rename", Json{{"oldPath", p("nothing")}, {"newPath", p("else")}},
         "failed to rename " + p("nothing") + " to " + p("else") + ": No such file or directory"},
        {"copy_file", Json{{"fromPath", p("sub")}, {"toPath", p("sub2")}}, p("sub") + " is not a file"},
        {"copy_file", Json{{"fromPath", p("one.txt")}, {"toPath", p("sub/../one.txt")}},
         "failed to copy " + p("one.txt") + " to " + p("one.txt") + ": they are the same file"},
        {"read_dir", Json{{"path", p("one.txt")}}, "failed to open " + p("one.txt") + ": Not a directory"},
        {"stat", Json{{"path", p("nothing")}}, "failed to open " + p("nothing") + ": No such file or directory"},
        {"remove", Json{{"path", "/"}}, "/ has no parent folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(t.error("main", c.command, c.args), c.error);
    }

    // A copy of one.txt onto itself was among the cases. Had the target been emptied before the
    // two were found to be the same file, the text would be lost.
    EXPECT_EQ(FsTestApp::read(root / "one.txt"), "12345");
    // The same folder was refused above as not empty; only `recursive` makes the difference.
    EXPECT_EQ(t.ok("main", "remove", Json{{"path", p("a")}, {"recursive", true}}), Json(nullptr));
    EXPECT_FALSE(stdfs::exists(root / "a"));
}

TEST(FsCommands, AListingPastItsBoundIsAnErrorNotAHugeReply) {
    FsTestApp t;
    const stdfs::path dir = t.home / "crowded";
    stdfs::create_directories(dir);
    // The "<=" makes 65537 files, one more than a listing may hold. Each is closed at once so the
    // test does not run out of descriptors.
    for (std::size_t i = 0; i <= max_dir_entries; ++i) {
        const int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(t.error("main", "read_dir", Json{{"path", dir.native()}}),
              "folder " + dir.native() + " has more than 65536 entries");
    // Deleting one file brings the count to exactly the limit, which must still be listed. remove
    // returns true only if the entry was there, so the count is certain.
    ASSERT_TRUE(stdfs::remove(dir / "0"));
    const Json listed = t.ok("main", "read_dir", Json{{"path", dir.native()}});
    EXPECT_EQ(listed.size(), max_dir_entries);
}

TEST(FsCommands, LinesComeInBoundedBatchesAndTheReaderEndsWithTheFile) {
    FsTestApp t;
    const stdfs::path path = t.home / "lines.txt";
    std::string text;
    for (int i = 1; i <= 2500; ++i) text += "line " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
    text += "last without newline";
    FsTestApp::write(path, text);

    const Json rid = t.ok("main", "read_text_file_lines", Json{{"path", path.native()}});
    const Json first = t.ok("main", "read_text_file_lines_next", Json{{"rid", rid}});
    ASSERT_EQ(first["lines"].size(), default_batch_lines);
    EXPECT_EQ(first["lines"][0], Json("line 1"));
    EXPECT_EQ(first["lines"][1], Json("line 2"));
    EXPECT_EQ(first["done"], Json(false));
    const Json second = t.ok("main", "read_text_file_lines_next", Json{{"rid", rid}, {"max", 2000}});
    ASSERT_EQ(second["lines"].size(), 1501u);
    EXPECT_EQ(second["lines"][1499], Json("line 2500"));
    EXPECT_EQ(second["lines"][1500], Json("last without newline"));
    EXPECT_EQ(second["done"], Json(true));
    // A finished reader is released.
    EXPECT_EQ(t.error("main", "read_text_file_lines_next", Json{{"rid", rid}}),
              fmt::format("resource id {} is invalid", rid.get<ResourceId>()));
    EXPECT_EQ(t.resources().count(t.webview("main")), 0u);

    const stdfs::path long_line = t.home / "long.txt";
    // The second line is one byte over the bound. Lines are counted from 1, and the whole batch
    // fails: "short" was fine but is not handed out with the error.
    FsTestApp::write(long_line, "short\n" + std::string(max_line_bytes + 1, 'x') + "\n");
    const Json long_rid = t.ok("main", "read_text_file_lines", Json{{"path", long_line.native()}});
    EXPECT_EQ(t.error("main", "read_text_file_lines_next", Json{{"rid", long_rid}, {"max", 10}}),
              "line 2 of " + long_line.native() + " is longer than 1048576 bytes");
    EXPECT_EQ(t.error("main", "read_text_file_lines_next", Json{{"rid", long_rid}, {"max", 0}}),
              "max 0 is not between 1 and 10000");
}

TEST(FsResources, AnotherWebviewsIdIsRefusedAndAWebviewsFilesGoWithIt) {
    FsTestApp t;
    const std::string path = (t.home / "shared.txt").native();
    FsTestApp::write(path, "abc");
    const Json mains = t.ok("main", "open", Json{{"path", path}});
    const std::string invalid = fmt::format("resource id {} is invalid", mains.get<ResourceId>());
    // One argument object holds the required keys of all six commands, so none of them can fail on
    // a missing key before it looks at the id. The expected text is the same as for an id that was
    // never handed out.
    for (const char* command : {"read", "fstat", "seek", "write", "ftruncate", "read_text_file_lines_next"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(t.error("files", command,
                          Json{{"rid", mains}, {"len", 1}, {"offset", 0}, {"whence", "start"}, {"data", "eA=="}}),
                  invalid);
    }
    // A line reader's id is not an open file's.
    const Json lines = t.ok("main", "read_text_file_lines", Json{{"path", path}});
    EXPECT_EQ(t.error("main", "read", Json{{"rid", lines}, {"len", 1}}),
              fmt::format("resource id {} is invalid", lines.get<ResourceId>()));
    // The attempts from "files" have not moved the position or changed the file: the first read by
    // its owner still starts at "abc".
    EXPECT_EQ(t.ok("main", "read", Json{{"rid", mains}, {"len", 3}}), Json(b64("abc")));

    for (int i = 0; i < 3; ++i) (void)t.ok("files", "open", Json{{"path", path}});
    const Webview files = t.webview("files");
    EXPECT_EQ(t.resources().count(files), 3u);
    // The resources must be gone as soon as destroy returns, since the count is taken right after
    // it with no waiting.
    ASSERT_TRUE(files.window()->destroy());
    EXPECT_EQ(t.resources().count(files), 0u);
    // What "main" still holds is its open file and its line reader; destroying the other window
    // must not release them.
    EXPECT_EQ(t.resources().count(t.webview("main")), 2u);
}

// The link a test puts in place between the scope test and the open is not
// followed: the hidden file behind it is never read or written.
TEST(FsCommands, ALinkSwappedInAfterTheCheckIsNotFollowed) {
    // Declared before `t` because the hook keeps a reference to it and must not outlive it. It
    // gets its value only after `t` exists, since the path lies in the home folder of `t`, but
    // before the first call that runs the hook.
    stdfs::path secret;
    FsTestApp t([&secret](const paths::AdmittedPath& admitted) {
        // Limits the swap to the victim, so any other path that passes through the hook is left
        // alone.
        if (admitted.canonical.filename() != "victim") return;
        std::error_code ec;
        stdfs::remove(admitted.canonical, ec);
        stdfs::create_symlink(secret, admitted.canonical, ec);
    });
    stdfs::create_directories(t.home / ".ssh");
    secret = t.home / ".ssh" / "id";
    FsTestApp::write(secret, "secret");
    const std::string victim = (t.home / "victim").native();
    // The system reports this error when the last component is a link and the open was told not to
    // follow it. A "forbidden path" error instead would mean that the link was already there at
    // the scope test, and the swap would not have been tested.
    const std::string loop = "failed to open " + victim + ": Too many levels of symbolic links";

    struct Case {
        std::string command;
        Json args;
    };
    const std::vector<Case> cases = {
        {"read_file", Json{{"path", victim}}}, {"read_text_file", Json{{"path", victim}}},
        {"open", Json{{"path", victim}}},      {"write_text_file", Json{{"path", victim}, {"data", "overwritten"}}},
        {"truncate", Json{{"path", victim}}},  {"read_text_file_lines", Json{{"path", victim}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The victim must be a regular file when the call begins, so that its path is admitted and
        // the hook has something to replace.
        FsTestApp::write(victim, "plain");
        EXPECT_EQ(t.error("main", c.command, c.args), loop);
        EXPECT_EQ(FsTestApp::read(secret), "secret");
        // Removes the link that the hook left. Without this, the next round's write of "plain"
        // would go through the link and overwrite the secret from within the test itself.
        stdfs::remove(victim);
    }
}

TEST(FsCommands, UnknownCommandsAreNotAnswered) {
    FsTestApp t;
    Invoke invoke{
        InvokeMessage{"unwatch", std::string("fs"), Json::object(), t.webview("main")},
        make_resolver("unwatch", [](InvokeOutcome) {}),
        t.table.call_scopes(),
    };
    // The plugin is called directly to see its return value: false says the command is not one of
    // its own, which differs from rejecting the call.
    EXPECT_FALSE(t.app->handle().plugin("fs")->invoke(std::move(invoke)));
}

}  // namespace
}  // namespace bc::platform::shell::fs
