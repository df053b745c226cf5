#pragma once

// Office documents (DOCX, PPTX) to PDF with LibreOffice, headless. Each
// conversion is one child process of its own, in a private folder the
// caller made: the source is copied in from the caller's open descriptor
// (never reopened by name), LibreOffice gets a fresh profile there, and the
// folder is removed on every way out. The child runs in its own process
// group with a file-size limit, dies with its parent and is killed as a
// group at the time limit. At most two conversions run at once.
//
// Threads: blocks the caller (a blocking-pool thread) for up to the time
// limit, plus the wait for a conversion slot.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/fair_semaphore.hpp"

namespace bc::platform::os::office {

inline constexpr std::string_view default_program = "/usr/lib/libreoffice/program/soffice.bin";
inline constexpr std::size_t kept_output_bytes = 64 * 1024;
inline constexpr std::size_t shown_output_bytes = 500;
inline constexpr std::uint64_t max_written_bytes = 256ull << 20;

struct ConvertOptions {
    // Started directly, so our child is the converting process.
    std::filesystem::path program{default_program};
    // A private folder made by the caller; removed by the conversion.
    std::filesystem::path work_folder;
    std::chrono::milliseconds timeout{60'000};
    // The PDF is read up to this many bytes plus one (one more says "too
    // large"), the source copied up to this many.
    std::size_t max_pdf_bytes = 20 << 20;
    std::size_t max_source_bytes = 20 << 20;
    // The conversions that may run at once; null: the process's two.
    std::shared_ptr<runtime::FairSemaphore> slots{};
};

// The PDF's bytes, or why not (the text after "Failed to convert {} to PDF:
// "): "timed out after {} s", "LibreOffice is not installed ({} was not
// found)", "the converter exited with status {}: {}" (the output's last 500
// bytes), "the converter was killed by signal {}", "the converter wrote no
// PDF", or the system's text for a folder, copy or read that failed.
// `extension` is "docx" or "pptx".
std::expected<std::string, std::string> convert_to_pdf(int source_fd, std::string_view extension,
                                                       const ConvertOptions& options);

// The process's conversion slots (two).
const std::shared_ptr<runtime::FairSemaphore>& default_slots();

}  // namespace bc::platform::os::office
