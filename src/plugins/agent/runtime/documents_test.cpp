/*
 * Runs build_document_message on real files in a temporary folder and compares the resulting parts
 * and the skip note word for word. The fixture makes the folder, small files, sparse files for the
 * size limits, and a shell script that stands in for the office converter. A test calls
 * fake_converter before it builds a message with DOCX or PPTX files meant to be converted. The
 * last test needs no folder and checks the extension and size helpers directly.
 */
#include "plugins/agent/runtime/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace bc::plugins::agent {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

class DocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folders;
        // remove_all clears what an earlier run with the same id may have left.
        m_folder = std::filesystem::path(::testing::TempDir()) / ("documents-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        // Opening refuses links in any component, so a temp folder reached through a link would
        // make the files unreadable for the code under test. canonical needs an existing path,
        // hence after the creation.
        m_folder = std::filesystem::canonical(m_folder);
        // Only named here, not created: the conversion itself has to make it.
        m_options.work_root = m_folder / "agent";
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written before the path is returned.
        std::ofstream(m_folder / name, std::ios::binary) << bytes;
        return m_folder / name;
    }
    // A file of `size` bytes that takes no room (a hole reads as zeros).
    std::filesystem::path sparse(const std::string& name, std::uint64_t size) {
        const auto path = m_folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return path;
    }
    // The converter: writes `pdf_bytes` bytes starting "%PDF-" for the
    // copy it is given.
    void fake_converter(std::uint64_t pdf_bytes, const std::string& extra = "") {
        // The script takes its eleventh argument as the output folder and writes in.pdf there.
        // "%PDF-" is 5 bytes, so head adds pdf_bytes - 5 zeros, and pdf_bytes must be at least 5.
        // Lines in extra run before the PDF is written, which lets a test delay it.
        const auto path = m_folder / "converter.sh";
        std::ofstream(path) << "#!/bin/sh\nmkdir -p \"${11}\"\n"
                            << extra << "\n{ printf '%%PDF-'; head -c " << (pdf_bytes - 5)
                            << " /dev/zero; } > \"${11}/in.pdf\"\n";
        ::chmod(path.c_str(), 0700);
        m_options.convert.program = path;
    }
    llm::UserMessage build(std::vector<std::filesystem::path> paths, std::string prompt = "Question") {
        auto message = build_document_message(std::move(prompt), std::move(paths), m_options);
        EXPECT_TRUE(message) << message.error().message;
        // On an error the test is already marked failed; the empty message lets it go on to its
        // own checks without reading a missing value.
        return message ? std::move(*message) : llm::UserMessage{};
    }
    std::filesystem::path m_folder;
    DocumentOptions m_options;
};

TEST_F(DocumentsTest, EachKindBecomesItsItemInPathOrderAfterThePrompt) {
    fake_converter(64);
    const auto png = file("shot.png", "PNGDATA");
    // The upper-case ending shows that the kind is chosen from the lower-cased extension.
    const auto song = file("song.M4A", "AUDIO");
    const auto aiff = file("take.aif", "AIFF");
    const auto pdf = file("paper.pdf", "%PDF-1.7 paper");
    const auto docx = file("report.docx", "docx bytes");
    const auto text = file("notes", "plain text");
    const auto hidden = file(".profile", "dot file");
    const auto svg = file("logo.svg", "<svg/>");
    const auto message = build({png, song, aiff, pdf, docx, text, hidden, svg});
    ASSERT_EQ(message.parts.size(), 9u);
    // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared as
    // a whole string.
    EXPECT_EQ(message.parts[0].dump(), R"({"text":"Question","type":"input_text"})");
    // The fake converter was asked for 64 bytes: 5 for "%PDF-" and 59 zeros.
    const std::string b64_pdf = util::base64::encode("%PDF-" + std::string(59, '\0'));
    const std::vector<std::string> expected{
        R"({"detail":"auto","image_url":"data:image/png;base64,)" + util::base64::encode("PNGDATA") +
            R"(","type":"input_image"})",
        R"({"input_audio":{"data":")" + util::base64::encode("AUDIO") + R"(","format":"m4a"},"type":"input_audio"})",
        R"({"input_audio":{"data":")" + util::base64::encode("AIFF") + R"(","format":"aiff"},"type":"input_audio"})",
        R"({"file_data":"data:application/pdf;base64,)" + util::base64::encode("%PDF-1.7 paper") +
            R"(","filename":"paper.pdf","type":"input_file"})",
        R"({"file_data":"data:application/pdf;base64,)" + b64_pdf + R"(","filename":"report.pdf","type":"input_file"})",
        R"({"text":"Attached file: notes\n\nplain text","type":"input_text"})",
        R"({"text":"Attached file: .profile\n\ndot file","type":"input_text"})",
        R"({"detail":"auto","image_url":"data:image/svg+xml;base64,)" + util::base64::encode("<svg/>") +
            R"(","type":"input_image"})",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(message.parts[i + 1].dump(), expected[i]);
    }
    // The conversion's folder is gone; only the (private) root stays.
    EXPECT_TRUE(std::filesystem::is_empty(m_folder / "agent"));
    // With no files the message is just the prompt, without a note.
    EXPECT_EQ(build({}).parts.size(), 1u);
}

TEST_F(DocumentsTest, FilesThatCannotBeSentAreNamedInTheNoteWithTheirReasons) {
    // Larger than the 20 MiB limit, so a conversion in this test succeeds but its PDF is refused;
    // deck.pptx below relies on that.
    fake_converter(21 * MiB);
    const auto p = [&](const std::string& name) { return (m_folder / name).string(); };
    // Sizes sit exactly on a limit or one byte above it. Together they stay near 41 MiB, under the
    // 50 MiB for the request, so only the limits per file come into play. The zeros of a sparse
    // file are valid UTF-8, which is why NOTES.TXT is accepted.
    std::vector<std::filesystem::path> paths{
        sparse("exact.png", 20 * MiB), sparse("over.png", 20 * MiB + 1), file("clip.mp4", "v"),
        sparse("NOTES.TXT", 524'288),  sparse("more.txt", 524'289),      sparse("PAGE.HTML", 358'401),
    };
    auto first = build(paths);
    ASSERT_EQ(first.parts.size(), 3u);  // the prompt, exact.png, NOTES.TXT
    EXPECT_EQ(first.parts[1]["type"], "input_image");
    EXPECT_EQ(first.parts[2]["text"].get<std::string>().size(),
              std::string("Attached file: NOTES.TXT\n\n").size() + 524'288);
    EXPECT_EQ(first.prompt(),
              "Question\n\n[The following attachments could not be processed and were skipped:\n"
              "- over.png: Image is too large to attach (maximum 20 MiB): " +
                  p("over.png") +
                  "\n"
                  "- clip.mp4: Unsupported file type for attachments: " +
                  p("clip.mp4") +
                  "\n"
                  "- more.txt: Text file is too large to attach (maximum 512 KiB): " +
                  p("more.txt") +
                  "\n"
                  "- PAGE.HTML: HTML file is too large to attach (maximum 350 KiB): " +
                  p("PAGE.HTML") + "]");

    ::mkfifo((m_folder / "pipe.txt").c_str(), 0600);
    // The size check follows this link and passes; the refusal comes from the open, whose "os
    // error 40" is Linux's ELOOP.
    std::filesystem::create_symlink(m_folder / "exact.png", m_folder / "link.png");
    const auto odd = file("\xff\xfe.txt", "\xff");
    // 512,000 letters and 2 bytes stay below the 524,288 limit, so the size check passes. 0xC3
    // opens a two-byte sequence that 0x28 cannot continue, so only a check of the text to its very
    // end finds the fault.
    std::string invalid(500 * 1024, 'a');
    invalid += "\xc3\x28";
    const struct {
        std::filesystem::path path;
        std::string line;
    } cases[] = {
        {file("sheet.xlsx", "PK\x03\x04\xff\xfe"),
         "- sheet.xlsx: Unsupported binary file type for the OpenAI provider: " + p("sheet.xlsx")},
        {file("old.doc", "\xd0\xcf\x11\xe0"),
         "- old.doc: Unsupported binary file type for the OpenAI provider: " + p("old.doc")},
        {file("late.txt", invalid),
         "- late.txt: Unsupported binary file type for the OpenAI provider: " + p("late.txt")},
        {sparse("big.pdf", 21 * MiB), "- big.pdf: Document is too large to attach (maximum 20 MiB): " + p("big.pdf")},
        {sparse("deck.pptx", 5 * MiB), "- deck.pptx: PDF is too large to attach (maximum 20 MiB): " + p("deck.pptx")},
        {m_folder / "pipe.txt", "- pipe.txt: Failed to read " + p("pipe.txt") + ": not a regular file"},
        {"/dev/zero", "- zero: Failed to read /dev/zero: not a regular file"},
        {m_folder / "link.png",
         "- link.png: Failed to inspect " + p("link.png") + ": Too many levels of symbolic links (os error 40)"},
        {odd, "- attachment: Unsupported binary file type for the OpenAI provider: " + m_folder.string() +
                  "/\ufffd\ufffd.txt"},
    };
    // One message per file, so the note holds exactly one line and the prompt is the only part.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        const auto message = build({row.path});
        ASSERT_EQ(message.parts.size(), 1u);
        EXPECT_EQ(message.prompt(),
                  "Question\n\n[The following attachments could not be processed and were skipped:\n" + row.line + "]");
    }
    // A name that is not UTF-8 is "attachment" in its text part too.
    const auto named = file("\xff.md", "fine");
    // The extension is valid even though the whole name is not, so the file still counts as text.
    EXPECT_EQ(build({named}).parts[1]["text"], "Attached file: attachment\n\nfine");
}

TEST_F(DocumentsTest, TheRequestWideLimitsFailBeforeAnyFileIsRead) {
    // None of these paths exists, so getting 4625 and not 4605 proves that the count is checked
    // before the files are looked at.
    std::vector<std::filesystem::path> eleven(11, m_folder / "never-made");
    EXPECT_EQ(build_document_message("q", eleven, m_options).error(),
              (types::error::Error{4625, "Too many attachments: 11 (maximum 10)"}));
    // Ten is still allowed, and the same path may be listed more than once.
    std::vector<std::filesystem::path> ten(10, sparse("tenth.txt", 1));
    EXPECT_TRUE(build_document_message("q", ten, m_options));
    EXPECT_EQ(build_document_message("q", {m_folder / "missing"}, m_options).error(),
              (types::error::Error{4605, "Failed to inspect " + (m_folder / "missing").string() +
                                             ": No such file or directory (os error 2)"}));
    // Videos are skipped later without being opened, yet their sizes count here: 30 + 20 MiB is
    // exactly the limit and passes, and one byte more fails the request.
    const auto a = sparse("a.mp4", 30 * MiB);
    const auto b = sparse("b.mp4", 20 * MiB);
    EXPECT_TRUE(build_document_message("q", {a, b}, m_options));  // exactly 50 MiB
    const auto c = sparse("c.mp4", 1);
    EXPECT_EQ(build_document_message("q", {a, b, c}, m_options).error(),
              (types::error::Error{4626, "Attachments are too large together (maximum 50 MiB)"}));
}

TEST_F(DocumentsTest, ConvertedPdfsCountAgainstTheFiftyMiBSentAndLaterSmallFilesStillFit) {
    // On disk the files take just over 40 MiB and pass the first check. Sent, the two PDFs make 36
    // MiB; last.png would bring that to 56 and is refused, the total stays at 36, and small.txt
    // still fits.
    fake_converter(18 * MiB);
    const auto one = sparse("one.docx", 10 * MiB);
    const auto two = sparse("two.docx", 10 * MiB);
    const auto png = sparse("last.png", 20 * MiB);
    const auto small = file("small.txt", "still here");
    const auto message = build({one, two, png, small});
    ASSERT_EQ(message.parts.size(), 4u);
    EXPECT_EQ(message.parts[1]["filename"], "one.pdf");
    EXPECT_EQ(message.parts[2]["filename"], "two.pdf");
    EXPECT_EQ(message.parts[3]["text"], "Attached file: small.txt\n\nstill here");
    EXPECT_EQ(message.prompt(),
              "Question\n\n[The following attachments could not be processed and were skipped:\n"
              "- last.png: Attachments are too large together (maximum 50 MiB)]");
    std::uint64_t total = 50 * MiB - 1;
    EXPECT_TRUE(add_to_output_budget(total, 1));
    EXPECT_EQ(total, 50 * MiB);
    // A plain 64-bit addition would wrap to 50 MiB - 1 and be accepted; the saturated sum is
    // refused and total keeps its value.
    EXPECT_FALSE(add_to_output_budget(total, UINT64_MAX));
    EXPECT_EQ(total, 50 * MiB);
}

TEST_F(DocumentsTest, AConverterThatHangsIsStoppedAndTheOtherFilesGoOn) {
    // The sleep comes before the PDF is written, so the converter has no result when the 2-second
    // limit ends it.
    fake_converter(64, "sleep 300");
    m_options.convert.timeout = std::chrono::seconds(2);
    const auto docx = file("slow.docx", "x");
    const auto text = file("after.txt", "sent");
    const auto message = build({docx, text});
    ASSERT_EQ(message.parts.size(), 2u);
    EXPECT_EQ(message.prompt(),
              "Question\n\n[The following attachments could not be processed and were skipped:\n"
              "- slow.docx: Failed to convert " +
                  docx.string() + " to PDF: timed out after 2 s]");
    // The conversion's folder has to be removed after a timeout as well as after a success.
    EXPECT_TRUE(std::filesystem::is_empty(m_folder / "agent"));
}

TEST(DocumentNames, ExtensionsAndSizesAreWrittenAsTheModelReadsThem) {
    const struct {
        const char* path;
        const char* ext;
    } cases[] = {{"/a/B.TXT", "txt"}, {"/a/.bashrc", ""}, {"/a/noext", ""}, {"/a/x.tar.GZ", "gz"},
                 {"/a/x.\xff", ""},   {"/a/x.", ""},      {"/a/..", ""},    {"/a/Ärger.ÄB", "Äb"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(extension(row.path), row.ext);
    }
    // These are the four maxima the limits use, each a whole number of its unit, so nothing is
    // lost to rounding.
    EXPECT_EQ(size_text(20'971'520), "20 MiB");
    EXPECT_EQ(size_text(524'288), "512 KiB");
    EXPECT_EQ(size_text(358'400), "350 KiB");
    EXPECT_EQ(size_text(52'428'800), "50 MiB");
}

}  // namespace
}  // namespace bc::plugins::agent
