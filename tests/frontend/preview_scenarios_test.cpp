// The preview page over the real application and Chromium: files written
// here (a PDF made by hand, a PNG, a huge text, a binary, an office
// document) read through the core's file commands and shown, the PDF viewer
// fetched only for the PDF, and plain words where there is nothing to show.

#include <cstdint>

#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;
using bc::Json;
namespace fs = std::filesystem;

// A one-page PDF with a line of text in a standard font, its cross-reference
// table at the offsets the objects really have.
std::string hand_made_pdf() {
    // The content stream's /Length below is taken from this string, so the text can change without
    // a number being corrected by hand. At 48 points the words leave plenty of dark pixels for the
    // test to count.
    const std::string content = "BT /F1 48 Tf 30 80 Td (Hello, preview) Tj ET";
    // A place in this list is an object's number less one: the page tree at index 1 is object 2,
    // which the catalog names as "2 0 R". Moving an entry means changing the references as well.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is where "N 0 obj" begins: 9 for the first
        // one, just after the nine bytes of the header line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = pdf.size();
    // Entry 0 is the head of the free list that the format asks for, so five objects give a table
    // of 6 entries.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // An entry must be exactly 20 bytes, since readers find the one they want by multiplying; the
    // space before the line feed makes up the last byte. The first object's line is "0000000009
    // 00000 n ".
    for (std::size_t at : offsets) pdf += fmt::format("{:010} 00000 n \n", at);
    // The number after startxref is where the word "xref" begins, which is why it was noted before
    // the table was appended.
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

// The CRC-32 that zip uses, worked out bit by bit without a table, starting from all ones and
// inverted at the end. The text "123456789" gives 0xcbf43926.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // The subtraction gives a mask of all ones when the lowest bit is set and zero otherwise,
        // so the polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the lowest `bytes` bytes of the value, least significant first, as zip wants them:
// 0x04034b50 in 4 bytes comes out as 50 4b 03 04, "PK" and two more. Higher bytes are dropped
// without a word, so a two-byte field holds at most 65535.
void put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A zip of stored (uncompressed) entries.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string zip;
    // Grows beside the entries and is appended after the last of them, since each of its records
    // needs the offset of an entry already written.
    std::string directory;
    for (const auto& [name, data] : entries) {
        // Must be read before the entry's header is appended: the directory points at the header,
        // not at the data. It is 0 for the first entry.
        const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
        const std::uint32_t crc = crc32(data);
        const auto size = static_cast<std::uint32_t>(data.size());
        // version, flags, method (stored), time, date, crc, sizes, name length, extra length
        put(zip, 0x04034b50, 4), put(zip, 20, 2), put(zip, 0, 2), put(zip, 0, 2), put(zip, 0, 2), put(zip, 0x21, 2);
        // The checksum and sizes are known beforehand and go in the header, so no descriptor
        // follows the data. Stored data has the same size packed and unpacked, hence `size` twice.
        put(zip, crc, 4), put(zip, size, 4), put(zip, size, 4), put(zip, name.size(), 2), put(zip, 0, 2);
        zip += name + data;
        // The directory's record repeats the entry's header with a few more fields. The date 0x21
        // is 1 January 1980, the earliest the format can say: year 0, month 1 (32) and day 1.
        put(directory, 0x02014b50, 4), put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, 0, 2), put(directory, 0x21, 2), put(directory, crc, 4);
        put(directory, size, 4), put(directory, size, 4), put(directory, name.size(), 2), put(directory, 0, 2);
        // Comment length, disk number and the two attribute fields are all zero; the entry's
        // offset ends the record, followed by its name.
        put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 4),
            put(directory, offset, 4);
        directory += name;
    }
    // Where the directory starts, so it is read before the directory is appended.
    const auto at = static_cast<std::uint32_t>(zip.size());
    zip += directory;
    // The closing record, by which a reader finds the directory: the entry count for this disk and
    // in total, then the directory's size and start, and an empty comment.
    put(zip, 0x06054b50, 4), put(zip, 0, 2), put(zip, 0, 2), put(zip, entries.size(), 2), put(zip, entries.size(), 2);
    put(zip, directory.size(), 4), put(zip, at, 4), put(zip, 0, 2);
    return zip;
}

// The least a word processor reads as a document: one paragraph.
std::string hand_made_docx(const std::string& paragraph) {
    // The three parts depend on each other: the relationship leads to word/document.xml, and the
    // override gives that same name its type. The paragraph goes into the XML as it stands, so it
    // must hold no "<" or "&". Size 72 counts half points, which makes 36 point text.
    return stored_zip({
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
        {"word/document.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         R"(<w:body><w:p><w:r><w:rPr><w:sz w:val="72"/></w:rPr><w:t>)" +
             paragraph + R"(</w:t></w:r></w:p></w:body></w:document>)"},
    });
}

// Four by three red pixels.
constexpr unsigned char red_png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
                                     0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x08, 0x02,
                                     0x00, 0x00, 0x00, 0x3b, 0x96, 0x39, 0x91, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44,
                                     0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x47, 0x0c, 0x38, 0x39,
                                     0x00, 0xf5, 0x31, 0x0b, 0xf5, 0x35, 0x7b, 0xfb, 0x82, 0x00, 0x00, 0x00, 0x00,
                                     0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The folder must exist already. Binary mode keeps the bytes as given, and the temporary stream is
// closed at the end of the statement, so the file is complete when this returns.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// All the files are laid out before the application starts; one run of the "preview" scenario then
// visits them, and the checks below read its answers by key.
TEST_F(FrontendScenarios, PreviewShowsAPdfPageAnImageAndTheStartOfAHugeTextAndSaysWhyOtherFilesHaveNone) {
    const fs::path dir = m_home / "files";
    fs::create_directories(dir);
    write(dir / "hello.pdf", hand_made_pdf());
    // The length is passed because the picture holds zero bytes, at which a plain C string would
    // end.
    write(dir / "dot.png", std::string(reinterpret_cast<const char*>(red_png), sizeof red_png));
    // 300 KB of lines, markup first: it is shown as text, never run.
    std::string log = "<script>window.__pwned=1</script>\n";
    for (int i = 0; log.size() < 300 * 1024; ++i) log += fmt::format("line {:06} of the log\n", i);
    // The loop stops up to a line past the mark; the cut makes it exactly 307,200 bytes, the "300
    // KB" of the note expected below.
    log.resize(300 * 1024);
    // The name holds a tag and an entity: if it were ever read as markup, the tags would vanish
    // and "&amp;" would shrink to "&".
    write(dir / "huge <b>log&amp;.txt", log);
    std::string binary;
    // Every byte value sixteen times over, zero included, so it cannot pass for text.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i & 0xff);
    write(dir / "data.bin", binary);
    write(dir / "letter.docx", hand_made_docx("Seven herons at the harbour"));
    // The right signature with nothing behind it, so the failure comes from the parser and not
    // from the choice of viewer.
    write(dir / "bad.pdf", "%PDF-1.4\nnot a document at all\n");
    fs::create_directories(dir / ".hidden");
    write(dir / ".hidden" / "secret.txt", "kept out");
    // The length 4 is explicit and the padding brings the file to 64 bytes. It only begins like a
    // zip; the page is expected to turn it down as a kind it does not show.
    write(dir / "old.odt", std::string("PK\x03\x04", 4) + std::string(60, '\0'));

    // Files in two contexts' folders under the application's data folder.
    const fs::path data = m_home / "app" / "home" / ".local" / "share" / "com.brindlecourt.desktop.core";
    // The folder is named by the context's id, while the page is expected to show the context's
    // title in its place.
    fs::create_directories(data / ctx_alpha / "Press kit");
    write(data / ctx_alpha / "Press kit" / "Launch brief.pdf", hand_made_pdf());
    fs::create_directories(data / ctx_charlie);
    write(data / ctx_charlie / "notes.txt", "seven herons");

    AppProcess app(m_home / "app");
    // This assigns the whole of app.env, so it has to come before seeded_run starts the
    // application, and anything set there earlier would be lost.
    record_opened_paths(app, m_home / "browser", m_home / "opened.txt");
    Json ids = seed_ids();
    ids["previewDir"] = dir.string();
    ids["dataRoot"] = data.string();
    // One path in a context's folder, one in another context's, one outside the data folder, and
    // one in a context's folder where no file was written.
    ids["placed"] = {{"own", (data / ctx_alpha / "Press kit" / "Launch brief.pdf").string()},
                     {"other", (data / ctx_charlie / "notes.txt").string()},
                     {"outside", (dir / "hello.pdf").string()},
                     {"gone", (data / ctx_alpha / "gone.txt").string()}};
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "preview", result, ids));
    const Json& p = result["preview"];
    ASSERT_TRUE(p.is_object()) << result.dump(2);

    EXPECT_EQ(p["huge"]["name"], "huge <b>log&amp;.txt");
    EXPECT_EQ(p["huge"]["note"], "Only the first 256 KB of 300 KB are shown.");
    EXPECT_EQ(p["huge"]["length"], 256 * 1024);
    // Forty characters: the 34 of the markup line with its line feed, and the first 6 of the log.
    EXPECT_EQ(p["huge"]["start"], "<script>window.__pwned=1</script>\nline 0");
    // Nothing of the PDF viewer before a PDF is shown.
    EXPECT_EQ(p["huge"]["viewerBefore"], Json::array());

    EXPECT_EQ(p["image"], (Json{{"width", 4}, {"height", 3}, {"alt", "dot.png"}}));

    const Json& pdf = p["pdf"];
    EXPECT_GT(pdf["dark"].get<int>(), 200) << "the page's text was not drawn: " << pdf.dump();
    EXPECT_EQ(pdf["wide"], true);
    EXPECT_EQ(pdf["label"], "Page 1 of 1");
    EXPECT_EQ(pdf["pages"], "1 page");
    EXPECT_EQ(pdf["viewerAfter"], (Json{"pdf.worker.mjs", "preview_pdf.js"}));
    // pdf.js runs in one frame of its own, which goes once no PDF is shown.
    EXPECT_EQ(pdf["viewerInPage"], Json::array());
    EXPECT_EQ(pdf["viewerFrames"], 1);
    EXPECT_EQ(pdf["viewerCsp"], Json::array());
    EXPECT_EQ(p["viewerGone"], true);
    EXPECT_EQ(pdf["types"], (Json{"text/javascript; charset=utf-8", "text/javascript; charset=utf-8"}));

    const Json both = {"Open in the default application", "Show in folder"};
    EXPECT_EQ(p["binary"]["text"], "This kind of file cannot be previewed here.");
    EXPECT_EQ(p["binary"]["actions"], both);
    EXPECT_EQ(p["binary"]["open"], (Json{{"cmd", "plugin:opener|open_path"},
                                         {"args", {{"path", (dir / "data.bin").string()}}},
                                         {"reply", {{"ok", nullptr}}}}));
    // The whole file is compared, so this also shows that the opener was handed one path and no
    // other.
    EXPECT_EQ(read_file(m_home / "opened.txt"), (dir / "data.bin").string() + "\n");
    // Through the core's converter, drawn as the PDF was.
    EXPECT_GT(p["office"]["dark"].get<int>(), 200) << "the document's text was not drawn: " << p["office"].dump();
    EXPECT_EQ(p["office"]["label"], "Page 1 of 1");
    EXPECT_EQ(p["office"]["actions"], both);
    EXPECT_EQ(p["otherOffice"]["text"], "This kind of office document cannot be previewed here.");
    EXPECT_EQ(p["otherOffice"]["actions"], both);
    EXPECT_EQ(p["missing"]["text"], "The file \u201cmissing.txt\u201d is not there any more.");
    const Json& placed = p["placed"];
    EXPECT_EQ(placed["own"], (Json{{"shown", "Alpha workspace \U0001F680 \u203a Press kit \u203a Launch brief.pdf"},
                                   {"leaks", false}}));
    EXPECT_EQ(placed["other"], (Json{{"shown", "Charlie \u203a notes.txt"}, {"leaks", false}}));
    // The place is worked out from the path alone: this file does not exist.
    EXPECT_EQ(placed["gone"], (Json{{"shown", "Alpha workspace \U0001F680 \u203a gone.txt"}, {"leaks", false}}));
    // The test's folder has a random name, so the expected words are built from the path. Its
    // first part is the root "/", which "Computer" stands for: /tmp/x/files/hello.pdf gives
    // "Computer › tmp › x › files › hello.pdf".
    std::string outside = "Computer";
    for (const auto& part : dir / "hello.pdf")
        if (part != "/") outside += " \u203a " + part.string();
    EXPECT_EQ(placed["outside"], (Json{{"shown", outside}, {"leaks", false}}));
    // Both buttons come with a file that is there but cannot be shown; a missing, a forbidden and
    // a relative path offer none.
    EXPECT_EQ(p["missing"]["actions"], Json::array());
    EXPECT_EQ(p["badPdf"]["text"], "This file cannot be read as a PDF: Invalid PDF structure.");
    EXPECT_EQ(p["badPdf"]["actions"], both);
    // The file commands never reach into a hidden folder outside the application's own.
    EXPECT_EQ(p["hidden"]["text"], "\u201csecret.txt\u201d is outside the folders this window may use.");
    EXPECT_EQ(p["hidden"]["actions"], Json::array());
    EXPECT_EQ(p["relative"]["text"], "This preview needs an absolute path, not \u201cetc/passwd\u201d.");
    EXPECT_EQ(p["relative"]["actions"], Json::array());

    // The path is that of the file row seeded on the canvas, with its slashes escaped to fit in
    // the query.
    EXPECT_EQ(p["card"], "#/preview?path=%2Ftmp%2Freport.pdf");
    EXPECT_EQ(p["cardPlace"], "Computer \u203a tmp \u203a report.pdf");
    // The huge text's first line, and the seeded hostile title and note, would each have set this
    // had they been run.
    EXPECT_EQ(p["pwned"], nullptr);
}

}  // namespace
