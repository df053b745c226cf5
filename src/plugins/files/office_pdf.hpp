#pragma once

// Office documents as PDFs for the preview page. The page reads the
// document itself through the file commands (so within their path scope)
// and hands its bytes here; nothing is opened by name. The conversion runs
// the office converter in a private folder made under `work_base`.
//
// Threads: blocks the caller (a blocking-pool thread) for the conversion.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os/office/office.hpp"
#include "types/error.hpp"

namespace bc::plugins::files {

// Documents larger than this are not converted (their base64 text must fit
// one bridge message of 16 MiB).
inline constexpr std::uint64_t max_office_document_bytes = 10ull << 20;

struct OfficePdfOptions {
    // Empty: the system's temporary folder.
    std::filesystem::path work_base{};
    platform::os::office::ConvertOptions convert{};
};

// The PDF's bytes as base64 text. `extension` is "docx", "xlsx" or "pptx"
// (any case). Fails with code 400 and "a .{ext} document cannot be
// converted to PDF", "the document is not base64 text: {why}" or "the
// document is larger than 10 MiB"; with 500 and "failed to convert the
// document to PDF: {why}" (the converter's words, or the system's).
std::expected<std::string, types::error::Error> office_document_to_pdf(std::string_view base64_data,
                                                                       std::string_view extension,
                                                                       const OfficePdfOptions& options = {});

}  // namespace bc::plugins::files
