// Installing extensions from folders, .crx and .zip files that the tests
// build in their own temporary folders: good ones published whole under their
// id, hostile ones refused with one message and nothing left in the profile.

#include "plugins/browser/extensions/install/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/cef/profile_extensions.hpp"

namespace bc::plugins::browser::extensions::install {
namespace {

namespace fs = std::filesystem;
namespace pe = platform::cef::profile_extensions;

// The result is 33 bytes: an 8-byte signature, the IHDR length and name, the two sizes, then nine
// bytes for the remaining IHDR fields and a zero CRC. No pixel data follows, because the check
// under test reads just the sizes at offsets 16 and 20. The literals hold NUL bytes, so their
// lengths are passed explicitly.
std::string png_of(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (const auto v : {width, height}) {
        // Most significant byte first, as PNG stores numbers: 65535 becomes 00 00 FF FF.
        for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
    }
    png += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
    return png;
}

// An ofstream does not create folders, so the parents are made first. The stream is a temporary,
// so the file is flushed and closed by the time this returns.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so a comparison with non-empty content fails instead of
// throwing.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text names icons/a.png, so a source using it installs only if it also holds that icon.
// `more` goes in right before the closing brace and therefore has to begin with a comma. The name
// is inserted unescaped.
std::string manifest(std::string_view name, int version = 3, std::string_view more = "") {
    return "{\n  // comments are allowed, as in Chromium\n  \"manifest_version\": " + std::to_string(version) +
           ", \"name\": \"" + std::string(name) + "\", \"version\": \"1.2\", \"icons\": {\"16\": \"icons/a.png\"}" +
           std::string(more) + "}";
}

// When `link` is set, `bytes` is ignored by both writers, zip_of and write_tree.
struct Entry {
    std::string name;
    std::string bytes;
    std::optional<std::string> link;  // a symbolic link to this
};

// The order matters: one refusal case replaces the icon through entries[1]. Tests sharing a
// profile pass different names, because a second extension with an installed name is refused.
std::vector<Entry> good_entries(std::string_view name = "Fixture") {
    return {{"manifest.json", manifest(name), {}},
            {"icons/a.png", png_of(16, 16), {}},
            {"js/worker.js", "console.log(1)", {}},
            {"js/alias.js", "", "worker.js"}};
}

// A zip as ordinary tools write it (deflated).
std::string zip_of(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // A last block of one byte turns off padding, so the archive ends right after its end record.
    archive_write_set_bytes_in_last_block(a, 1);
    // The callback appends each block to `out`, which must therefore stay alive until the archive
    // is closed. Returning `n` tells libarchive that the whole block was taken.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* data, const void* buffer, std::size_t n) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.link) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link->c_str());
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
        }
        archive_entry_set_perm(entry, 0644);
        archive_write_header(a, entry);
        // A link carries its target in the entry itself, so there is no data to write after its
        // header.
        if (!e.link) archive_write_data(a, e.bytes.data(), e.bytes.size());
        archive_entry_free(entry);
    }
    // Closing writes the central directory and end record through the callback, so it has to
    // happen before `out` is returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Least significant byte first, keeping just the low `bytes` bytes: 60,000 (0xEA60) written in two
// bytes is 60 EA.
void le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A zip of empty stored entries with names exactly as given, and the entry
// count its end record claims.
std::string raw_zip(const std::vector<std::string>& names, std::optional<std::uint16_t> claimed = std::nullopt) {
    // Local headers and central directory records are built side by side in one pass, then joined,
    // since the directory has to follow all the entries.
    std::string body, directory;
    for (const auto& name : names) {
        // Where this entry's local header starts; the directory record stores it in its last
        // field. A local header takes 30 bytes plus the name, so for two entries called "a.js" the
        // offsets are 0 and 34.
        const auto offset = body.size();
        le(body, 0x04034b50, 4), le(body, 20, 2), le(body, 0, 2), le(body, 0, 2), le(body, 0, 4), le(body, 0, 4);
        le(body, 0, 4), le(body, 0, 4), le(body, name.size(), 2), le(body, 0, 2);
        body += name;
        le(directory, 0x02014b50, 4), le(directory, 20, 2), le(directory, 20, 2), le(directory, 0, 2);
        le(directory, 0, 2), le(directory, 0, 4), le(directory, 0, 4), le(directory, 0, 4), le(directory, 0, 4);
        le(directory, name.size(), 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2);
        le(directory, 0, 2), le(directory, 0, 4), le(directory, offset, 4);
        directory += name;
    }
    std::string out = body + directory;
    // The end record gives the directory's size and its start, which equals body.size() because
    // the directory follows the entries directly.
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
    // Both count fields take the claimed number, so a small archive can announce 60,000 entries
    // while holding one.
    le(out, claimed.value_or(names.size()), 2), le(out, claimed.value_or(names.size()), 2);
    le(out, directory.size(), 4), le(out, body.size(), 4), le(out, 0, 2);
    return out;
}

// Layout: the magic, the version, the header length, 40 filler bytes as the header, then the zip,
// which starts at offset 12 + 40 = 52. Passing `header` changes just the length that is claimed,
// not the bytes that follow.
std::string crx_of(const std::string& zip, std::uint32_t version = 3, std::optional<std::uint32_t> header = {}) {
    std::string out = "Cr24";
    le(out, version, 4);
    const std::string proof(40, '\x12');
    le(out, header.value_or(proof.size()), 4);
    return out + proof + zip;
}

// Every uncompressed size of `from` in the local headers and the central
// directory said to be `size`.
std::string with_declared_sizes(std::string zip, std::uint32_t from, std::uint32_t size) {
    // The uncompressed size lies 22 bytes into a local header and 24 bytes into a central
    // directory record, so each signature is paired with its own offset.
    for (const auto& [signature, field] :
         {std::pair{std::string_view("PK\x03\x04"), 22}, std::pair{std::string_view("PK\x01\x02"), 24}}) {
        for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
            std::uint32_t was = 0;
            for (int i = 0; i < 4; ++i)
                was |= static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + field + i])) << (8 * i);
            // Records with another size stay as they are. In the lying bomb this leaves the
            // manifest's size true while the 20 MiB entry is said to hold 10 bytes.
            if (was != from) continue;
            for (int i = 0; i < 4; ++i) zip[at + field + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        }
    }
    return zip;
}

// Links are created with their target text as given, whether or not the target exists, which lets
// a case plant one that points outside the tree.
void write_tree(const fs::path& top, const std::vector<Entry>& entries) {
    fs::create_directories(top);
    for (const auto& e : entries) {
        if (e.link) {
            fs::create_directories((top / e.name).parent_path());
            fs::create_symlink(*e.link, top / e.name);
        } else {
            write(top / e.name, e.bytes);
        }
    }
}

// Each test gets a fresh root. Sources lie beside the profile, not inside it, so listing() shows
// nothing but what the code under test or the test itself put in the extensions folder.
class ExtensionInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char templ[] = "/tmp/bc-install-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        m_root = templ;
        m_profile = m_root / "profile";
        fs::create_directories(m_profile);
    }
    // remove_all deletes links without following them, so the link to /etc made by one case
    // disappears and its target stays.
    void TearDown() override { fs::remove_all(m_root); }

    fs::path source(std::string_view name) const { return m_root / "sources" / name; }

    // Names starting with a dot are included, so a half-finished copy shows up here. The error
    // code makes a folder that does not exist yet count as empty, and sorting makes two listings
    // comparable, as directory order is unspecified.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(pe::folder(m_profile), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_root;
    fs::path m_profile;
};

TEST_F(ExtensionInstall, AFolderACrxAndAZipArePublishedWholeUnderTheIdChromiumGivesThem) {
    struct Case {
        std::string label;
        std::function<fs::path()> make;
    };
    // The cases share one profile, so every one uses a different extension name. Each source is
    // built when its case runs, inside that case's trace.
    const std::vector<Case> cases = {
        {"folder",
         [&] {
             write_tree(source("folder"), good_entries("Folder one"));
             return source("folder");
         }},
        {"zip",
         [&] {
             write(source("one.zip"), zip_of(good_entries("Zip one")));
             return source("one.zip");
         }},
        {"crx",
         [&] {
             write(source("one.crx"), crx_of(zip_of(good_entries("Crx one"))));
             return source("one.crx");
         }},
        {"zip made on a Mac",
         [&] {
             auto entries = good_entries("Mac one");
             // The extra __MACOSX entry must not fail the install and must not reach the published
             // folder, which the loop checks for every case.
             entries.push_back({"__MACOSX/._manifest.json", "resource fork", {}});
             write(source("mac.zip"), zip_of(entries));
             return source("mac.zip");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto done = install(c.make(), m_profile);
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_EQ(done->folder.parent_path(), pe::folder(m_profile));
        // These manifests have no key, so the id comes from the canonical path of the published
        // folder. The next check reads the manifest back from disk and must reach the same id.
        EXPECT_EQ(done->id, id_of_bytes(fs::canonical(done->folder).native()));
        EXPECT_EQ(id_of_folder(done->folder, fs::canonical(done->folder)), done->id);
        EXPECT_EQ(done->version, "1.2");
        EXPECT_EQ(read(done->folder / "icons/a.png"), png_of(16, 16));
        EXPECT_EQ(read(done->folder / "js/worker.js"), "console.log(1)");
        // The link has to survive as a link with its relative target, not be replaced by a copy of
        // worker.js.
        EXPECT_EQ(fs::read_symlink(done->folder / "js/alias.js"), "worker.js");
        EXPECT_FALSE(fs::exists(done->folder / "__MACOSX"));
        const auto name = done->folder.filename().string();
        // A published name ends in a dash and eight more characters, so the dash sits nine from
        // the end. This assertion keeps that index in range and requires something before the
        // dash.
        ASSERT_GT(name.size(), 9u);
        EXPECT_EQ(name[name.size() - 9], '-');
        EXPECT_TRUE(pe::is_extension_folder_name(name));
    }
    EXPECT_EQ(pe::installed(m_profile).size(), cases.size());
    const auto names = listing();
    // Copies in progress have names starting with a dot, so finding none means each one was
    // renamed or removed.
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("."); }));
    const auto first = pe::installed(m_profile).front().filename().string();
    EXPECT_TRUE(first.starts_with("crx-one-") || first.starts_with("folder-one-")) << first;
}

// Chromium 156 answered these ids to Extensions.loadUnpacked of a folder at
// this path, and of a folder whose manifest held this key.
TEST_F(ExtensionInstall, IdsAreTheOnesChromiumGivesAPathAndAKey) {
    EXPECT_EQ(id_of_bytes("/tmp/idcheck/ext/real"), "mnnfigndmkfpdinnlgdmdoaagoiimgfh");
    const std::string key =
        "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAnwouajwv9Av1x87DAN4j15B4OEiI3dZ+6It6qB3PjKsVjlfi80MD79A4"
        "mCT2uSOxB5u88hbjCFGTosimocusHUuC0TWzh2Y8RJwBXZ5ZWaLDY41Y+DhVoCPJJuoAAbP3yRu1SlsyemaS4FJsWhmPsaWcewZr"
        "29yxvotYPV8dR5jCQcnAipluPsjOvKml3lCAn1PCU0jpeuY73jk/aB+FRvP3+QDO9PN9yYvPM75lH4EzJEaGXVbgzGYj9o31d9jS"
        "aDFvoYMOPb7D//iNpezs/9uvf2+4lllSshitY93dJl7oHZnIHBRuY4W3IDtTBMEVoc6pznUXVcrfkfRVJCqaMwIDAQAB";
    // The doubled backslash puts a JSON \n escape inside the key, which parses to a real newline.
    // The id must come out as if it were absent, since whitespace is dropped before decoding.
    write(source("keyed/manifest.json"), R"({"manifest_version": 3, "name": "Keyed", "version": "1", "key": ")" +
                                             key.substr(0, 100) + "\\n" + key.substr(100) + R"("})");
    auto done = install(source("keyed"), m_profile);
    ASSERT_TRUE(done) << done.error().to_string();
    // A key decides the id regardless of the path, so a constant can be expected here although the
    // temporary folder differs on each run.
    EXPECT_EQ(done->id, "ibikhdjibpophlogjjnjfipnfefbabih");
    // The same key under another name is the same extension.
    write(source("again/manifest.json"),
          R"({"manifest_version": 3, "name": "Keyed again", "version": "1", "key": ")" + key + R"("})");
    auto again = install(source("again"), m_profile);
    // The name differs, so the refusal can come only from the id. The message quotes the name of
    // the extension already installed, not of the new one.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "An extension with the id ibikhdjibpophlogjjnjfipnfefbabih is already installed (“Keyed”)");
}

TEST_F(ExtensionInstall, ALocalisedNameIsReadFromTheDefaultLocale) {
    // The manifest asks for "appName" while the messages file spells it "APPNAME", so the lookup
    // has to ignore case.
    write_tree(source("l10n"), {{"manifest.json",
                                 R"({"manifest_version": 3, "name": "__MSG_appName__", "version": "1",
                                     "default_locale": "en"})",
                                 {}},
                                {"_locales/en/messages.json", R"({"APPNAME": {"message": "Local name"}})", {}}});
    auto done = install(source("l10n"), m_profile);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->name, "Local name");
    // The published folder is named after the translated name, not after the placeholder.
    EXPECT_TRUE(done->folder.filename().string().starts_with("local-name-"));
}

TEST_F(ExtensionInstall, HostileOrWrongSourcesAreRefusedWithOneMessageAndLeaveNothing) {
    // One good install comes first, which gives the duplicate-name case something to clash with
    // and makes `before` non-empty, so a refusal that damaged an existing extension would show
    // too.
    write_tree(source("installed"), good_entries("Fixture"));
    ASSERT_TRUE(install(source("installed"), m_profile));
    const auto before = listing();
    // 200,000 bytes in total, well under the 1024 KiB allowed for a manifest, so the refusal has
    // to come from the nesting and not from the size.
    std::string deep(100'000, '[');
    deep += std::string(100'000, ']');
    // Lower limits let the size and count cases work with 2 MiB and 64 files instead of building
    // sources that exceed the defaults.
    Limits small;
    small.max_bytes = 1 << 20;
    small.max_entries = 50;
    // 20 MiB of zeros deflates to far less than the 1 MiB limit, so the refusal must come from the
    // expanded size. The bomb also lacks the icon its manifest names, so the expected message
    // shows that size is judged before icons.
    std::string zeros(20 << 20, '\0');
    const auto bomb = zip_of({{"manifest.json", manifest("Bomb"), {}}, {"zeros.bin", zeros, {}}});

    struct Case {
        std::string label;
        std::function<fs::path()> make;
        std::string message;  // the whole message, or its start when it ends in "…"
        Limits limits = {};
    };
    const std::vector<Case> cases = {
        {"no manifest",
         [&] {
             write_tree(source("a"), {{"x.js", "1", {}}});
             return source("a");
         },
         "There is no manifest.json at the top of the extension"},
        {"manifest not JSON",
         [&] {
             write_tree(source("b"), {{"manifest.json", "{\"name\": ", {}}});
             return source("b");
         },
         "manifest.json is not valid JSON: …"},
        {"manifest an array",
         [&] {
             write_tree(source("c"), {{"manifest.json", "[]", {}}});
             return source("c");
         },
         "manifest.json does not hold a JSON object"},
        {"manifest V2",
         [&] {
             write_tree(source("d"), {{"manifest.json", manifest("Old", 2), {}}});
             return source("d");
         },
         "This extension uses Manifest V2, which Chromium 156 no longer runs; only Manifest V3 extensions can be added"},
        {"no version",
         [&] {
             write_tree(source("e"), {{"manifest.json", R"({"manifest_version": 3, "name": "N"})", {}}});
             return source("e");
         },
         "manifest.json gives no version"},
        {"a manifest of 100 MiB",
         [&] {
             fs::create_directories(source("f"));
             const int fd = ::open(source("f/manifest.json").c_str(), O_WRONLY | O_CREAT, 0644);
             // Growing the empty file gives it a size of 100 MiB without writing any data, which
             // keeps the case quick.
             EXPECT_EQ(::ftruncate(fd, 100 << 20), 0);
             ::close(fd);
             return source("f");
         },
         "manifest.json is larger than 1024 KiB"},
        {"deep JSON",
         [&] {
             write_tree(source("g"), {{"manifest.json", deep, {}}});
             return source("g");
         },
         "manifest.json nests deeper than 64 levels"},
        {"the name of one installed",
         [&] {
             write_tree(source("h"), good_entries("Fixture"));
             return source("h");
         },
         "An extension named “Fixture” is already installed"},
        {"a link out of the folder",
         [&] {
             auto entries = good_entries("Links");
             // From js/, the first ".." reaches the top of the extension and the next two go above
             // it.
             entries.push_back({"js/out.js", "", "../../../etc/passwd"});
             write_tree(source("i"), entries);
             return source("i");
         },
         "\"js/out.js\" is a link leading out of the extension's folder"},
        {"an absolute link",
         [&] {
             auto entries = good_entries("Links");
             entries.push_back({"abs", "", "/etc"});
             write_tree(source("j"), entries);
             return source("j");
         },
         "\"abs\" is a link leading out of the extension's folder"},
        {"a link out of a zip",
         [&] {
             auto entries = good_entries("Zip links");
             entries.push_back({"up", "", "../x"});
             write(source("up.zip"), zip_of(entries));
             return source("up.zip");
         },
         "\"up\" is a link leading out of the extension's folder"},
        {"an icon claiming 65535 x 65535",
         [&] {
             auto entries = good_entries("Big icon");
             // The image is still 33 bytes long; the refusal rests on the dimensions in its
             // header.
             entries[1].bytes = png_of(65535, 65535);
             write(source("big.zip"), zip_of(entries));
             return source("big.zip");
         },
         "The icon \"icons/a.png\" claims 65535x65535 pixels; at most 4096x4096 are accepted"},
        {"a missing icon",
         [&] {
             write_tree(source("k"), {{"manifest.json", manifest("No icon"), {}}});
             return source("k");
         },
         "The icon \"icons/a.png\" named in manifest.json is missing"},
        {"more files than allowed",
         [&] {
             auto entries = good_entries("Many");
             // With the four good entries this makes 64 files against a limit of 50.
             for (int i = 0; i < 60; ++i) entries.push_back({"f/" + std::to_string(i), "x", {}});
             write_tree(source("l"), entries);
             return source("l");
         },
         "The extension has more than 50 files", small},
        {"a directory claiming 60,000 entries",
         [&] {
             // The archive holds a single entry, so the count in the end record is enough to have
             // it refused.
             write(source("many.zip"), raw_zip({"manifest.json"}, 60'000));
             return source("many.zip");
         },
         "The extension has more than 50000 files"},
        {"larger than allowed",
         [&] {
             auto entries = good_entries("Large");
             entries.push_back({"big.bin", std::string(2 << 20, 'x'), {}});
             write_tree(source("m"), entries);
             return source("m");
         },
         "The extension is larger than 1 MiB", small},
        {"a zip bomb",
         [&] {
             write(source("bomb.zip"), bomb);
             return source("bomb.zip");
         },
         "The extension is larger than 1 MiB", small},
        {"a zip bomb lying about its sizes",
         [&] {
             // The declared sizes now add up to very little, so the limit has to be applied to the
             // bytes that really come out.
             write(source("liar.zip"), with_declared_sizes(bomb, static_cast<std::uint32_t>(zeros.size()), 10));
             return source("liar.zip");
         },
         "The extension is larger than 1 MiB", small},
        {"a name with ..",
         [&] {
             // "a/.." returns to the top and the second ".." leaves it, so the name points beside
             // the extension even though it starts inside.
             write(source("n.zip"), raw_zip({"manifest.json", "a/../../evil"}));
             return source("n.zip");
         },
         "The archive holds an entry whose name is not a plain relative path: \"a/../../evil\""},
        {"an absolute name",
         [&] {
             // There is no manifest.json here, yet the name is what gets reported, so names are
             // judged before the manifest is looked for.
             write(source("o.zip"), raw_zip({"/etc/evil"}));
             return source("o.zip");
         },
         "The archive holds an entry whose name is not a plain relative path: \"/etc/evil\""},
        {"a name with NUL",
         [&] {
             // 13 characters, a NUL and ".x" make 16 bytes. The length is explicit because the
             // literal would otherwise end at the NUL, as would a C-string reading of the name,
             // leaving plain "manifest.json".
             write(source("p.zip"), raw_zip({std::string("manifest.json\0.x", 16)}));
             return source("p.zip");
         },
         "The archive holds an entry whose name is not a plain relative path: \"manifest.json\\x00.x\""},
        {"a name with a lone surrogate",
         [&] {
             // ED A0 80 would encode U+D800, a surrogate, which valid UTF-8 may not contain. The
             // message shows such bytes as hex escapes.
             write(source("q.zip"), raw_zip({"a\xED\xA0\x80.js"}));
             return source("q.zip");
         },
         "The archive holds an entry whose name is not a plain relative path: \"a\\xED\\xA0\\x80.js\""},
        {"a Windows path",
         [&] {
             // A backslash is an ordinary character in a Linux file name but is refused all the
             // same; the message shows it doubled.
             write(source("r.zip"), raw_zip({"..\\evil"}));
             return source("r.zip");
         },
         "The archive holds an entry whose name is not a plain relative path: \"..\\\\evil\""},
        {"a name twice",
         [&] {
             write(source("s.zip"), raw_zip({"a.js", "a.js"}));
             return source("s.zip");
         },
         "The archive holds \"a.js\" twice"},
        {"not an extension",
         [&] {
             write(source("notes.txt"), "hello there");
             return source("notes.txt");
         },
         "Choose an extension's folder, a .crx or a .zip file"},
        {"a truncated zip",
         [&] {
             // A zip's directory and end record come last, so the first 60 bytes hold neither.
             write(source("cut.zip"), zip_of(good_entries("Cut")).substr(0, 60));
             return source("cut.zip");
         },
         "Not a valid .zip archive: no end of central directory"},
        {"a CRX2",
         [&] {
             write(source("old.crx"), crx_of(zip_of(good_entries("Old crx")), 2));
             return source("old.crx");
         },
         "This .crx file is of the old format (CRX2), which Chromium no longer installs"},
        {"a CRX header of 4 GiB",
         [&] {
             // 0xFFFFFFF0 is 4294967280, far beyond the file's real length; the message has to
             // show it as an unsigned number.
             write(source("huge.crx"), crx_of(zip_of(good_entries("Huge crx")), 3, 0xFFFFFFF0u));
             return source("huge.crx");
         },
         "Not a valid .crx file: its header claims 4294967280 bytes"},
        {"a missing source", [&] { return source("nothing-here"); }, "Cannot read \"…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto done = install(c.make(), m_profile, c.limits);
        // A wrong success stops the whole test, since the extra folder would make the listing
        // check fail in all later cases.
        ASSERT_FALSE(done) << done->folder;
        const auto text = done.error().to_string();
        if (c.message.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, so its own size is cut off rather than one
            // character. Such messages end in parser text or a temporary path, which the test does
            // not pin down.
            EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - std::string_view("…").size()))) << text;
        } else {
            EXPECT_EQ(text, c.message);
        }
        // Checked after each case, so a leftover is blamed on the source that caused it.
        EXPECT_EQ(listing(), before);
    }
}

TEST_F(ExtensionInstall, LeftoversOfAKilledCopyAreSweptAndALiveWritersAreKept) {
    const auto folder = pe::folder(m_profile);
    // The first number lies far above Linux's highest possible pid, so no process has it. The
    // second is this very process, which is running but has no copy under way, so its leftover
    // must go as well.
    const std::vector<std::string> dead = {".install-999999999-00aa",
                                           ".install-" + std::to_string(::getpid()) + "-11bb"};
    for (const auto& name : dead) write(folder / name / "half.js", "half");
    // pid 1 always runs.
    write(folder / ".install-1-22cc" / "half.js", "half");
    // A dot name without the .install- prefix belongs to someone else and must survive the sweep.
    write(folder / ".other" / "x", "not ours");
    sweep_partial(m_profile);
    EXPECT_EQ(listing(), (std::vector<std::string>{".install-1-22cc", ".other"}));
    // Planted again to show that install() clears leftovers itself, without a separate call to
    // sweep_partial.
    write(folder / dead[1] / "half.js", "half");
    write_tree(source("ok"), good_entries("After a crash"));
    ASSERT_TRUE(install(source("ok"), m_profile));
    const auto after = listing();
    EXPECT_EQ(std::count(after.begin(), after.end(), dead[1]), 0);
}

TEST_F(ExtensionInstall, ARemovedExtensionGoesWholeAndNothingOutsideTheFolderIsTouched) {
    write_tree(source("gone"), good_entries("Gone"));
    auto done = install(source("gone"), m_profile);
    ASSERT_TRUE(done);
    write(m_profile / "keep.txt", "mine");
    const auto name = done->folder.filename().string();
    // Refused for their form, not for being absent: a well-formed name that no longer exists
    // succeeds further down. They are a path that climbs, a partial copy's name, a plain file name
    // and an empty string.
    for (const std::string bad : {"../keep.txt", ".install-1-22cc", "state.json", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(remove_installed(m_profile, bad));
    }
    ASSERT_TRUE(remove_installed(m_profile, name));
    EXPECT_TRUE(listing().empty());
    EXPECT_TRUE(remove_installed(m_profile, name));  // already gone
    EXPECT_EQ(read(m_profile / "keep.txt"), "mine");
    // Installed again, it is a new folder under a new id.
    auto again = install(source("gone"), m_profile);
    ASSERT_TRUE(again) << again.error().to_string();
    // Without a key the id follows the published path, and that path gets a different ending on
    // each install.
    EXPECT_NE(again->id, done->id);
}

}  // namespace
}  // namespace bc::plugins::browser::extensions::install
