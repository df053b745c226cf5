/*
 * Runs office_document_to_pdf with a small shell script in the converter's place, so no installed
 * office suite is needed. The fixture gives each test an empty folder that is the work base and
 * also holds the script. A test calls fake() first, since that sets the converter in the options,
 * then converts, and at the end counts the work folders to see that none stays behind.
 */
#include "plugins/files/office_pdf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace bc::plugins::files {
namespace {

namespace fs = std::filesystem;

class OfficePdfTest : public ::testing::Test {
protected:
    // The process id keeps test programs running side by side apart; clearing the folder first
    // drops what an ended run with the same id may have left.
    void SetUp() override {
        m_folder = fs::path(::testing::TempDir()) / ("office-pdf-" + std::to_string(::getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        m_options.work_base = m_folder;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // A converter that writes its output folder's PDF as `body` says ($OUT
    // the output folder, ${12} the copied source).
    void fake(const std::string& body) {
        const fs::path path = m_folder / "converter";
        // The braces matter: sh reads $11 as $1 followed by a 1. The stream is a temporary, closed
        // at the end of this statement, so the script is complete before it is run.
        std::ofstream(path) << "#!/bin/sh\nOUT=\"${11}\"\nmkdir -p \"$OUT\"\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        m_options.convert.program = path;
    }
    // The script itself is not counted: "converter" does not start with "convert-".
    std::size_t work_folders() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            n += entry.path().filename().string().starts_with("convert-") ? 1 : 0;
        }
        return n;
    }

    fs::path m_folder;
    OfficePdfOptions m_options;
};

TEST_F(OfficePdfTest, TheDocumentsBytesReachTheConverterAndItsPdfComesBackAsBase64) {
    // The PDF is the source's bytes after a marker: what went in came out.
    fake("{ printf '%%PDF-1.4 '; cat \"${12}\"; } > \"$OUT/in.pdf\"");
    const std::string document("PK\x03\x04 the document \x00\xff", 19);
    for (const char* extension : {"docx", "XLSX", "pptx"}) {
        SCOPED_TRACE(extension);
        const auto pdf = office_document_to_pdf(util::base64::encode(document), extension, m_options);
        ASSERT_TRUE(pdf) << pdf.error().message;
        EXPECT_EQ(util::base64::decode(*pdf, util::base64::Alphabet::Standard, util::base64::Padding::Required).value(),
                  "%PDF-1.4 " + document);
    }
    EXPECT_EQ(work_folders(), 0u) << "a work folder is left";
}

TEST_F(OfficePdfTest, WhatCannotBeConvertedIsRefusedWithItsReason) {
    // This script succeeds but leaves its output folder empty, so the last row shows that exit
    // status 0 alone is not taken for a conversion.
    fake("exit 0");
    // One byte over the limit, 10485761 bytes, makes 13981016 base64 characters, which is still
    // under 16 MiB.
    const std::string over(max_office_document_bytes + 1, 'x');
    const struct {
        std::string data;
        std::string extension;
        types::error::Error error;
    } cases[] = {
        {util::base64::encode("x"), "odt", {400, "a .odt document cannot be converted to PDF"}},
        {util::base64::encode("x"), "", {400, "a . document cannot be converted to PDF"}},
        {"not base64!", "docx", {400, "the document is not base64 text: invalid character 0x20 at offset 3"}},
        {util::base64::encode(over), "docx", {400, "the document is larger than 10 MiB"}},
        {util::base64::encode("x"), "docx", {500, "failed to convert the document to PDF: the converter wrote no PDF"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.error.message);
        const auto pdf = office_document_to_pdf(row.data, row.extension, m_options);
        ASSERT_FALSE(pdf);
        EXPECT_EQ(pdf.error().code, row.error.code);
        EXPECT_EQ(pdf.error().message, row.error.message);
    }
    EXPECT_EQ(work_folders(), 0u) << "a work folder is left";
}

}  // namespace
}  // namespace bc::plugins::files
