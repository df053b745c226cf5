#pragma once

// Files for the model: a prompt and an ordered list of files become one
// user message, each file as an image, audio, a PDF (DOCX and PPTX
// converted) or text, in the list's order after the prompt. Files that
// cannot be sent are left out and named, with the reason, in a note after
// the prompt. At most 10 files, 50 MiB on disk together, 50 MiB sent.
//
// Each file is opened once, without following links, and measured and read
// through that descriptor, at most its kind's maximum plus one byte (a file
// that grew is "too large"; a FIFO or device is "not a regular file"). The
// office converter copies from the same descriptor.
//
// Threads: blocking (reads, conversions): run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/office/office.hpp"
#include "plugins/agent/llm/agent.hpp"
#include "types/error.hpp"

namespace bc::plugins::agent {

inline constexpr std::string_view documents_log_target = "brindlecourt_lib::plugins::agent::runtime::documents";

inline constexpr std::size_t max_attachments = 10;
inline constexpr std::uint64_t max_attachments_bytes = 52'428'800;
inline constexpr std::uint64_t max_binary_bytes = 20'971'520;
inline constexpr std::uint64_t max_html_bytes = 358'400;
inline constexpr std::uint64_t max_text_bytes = 524'288;

struct DocumentOptions {
    // Where conversions make their private folders (the artifacts root);
    // none: DOCX and PPTX are skipped.
    std::optional<std::filesystem::path> work_root{};
    // The converter's program and time limit (its folder is made here).
    platform::os::office::ConvertOptions convert{};
};

// 4625 "Too many attachments: {} (maximum 10)" before any file is touched,
// 4605 "Failed to inspect {}: {}", 4626 "Attachments are too large together
// (maximum 50 MiB)"; every other problem only leaves its file out.
std::expected<llm::UserMessage, types::error::Error> build_document_message(std::string prompt,
                                                                            std::vector<std::filesystem::path> paths,
                                                                            const DocumentOptions& options = {});

// The lower-cased (A-Z only) text after the last dot of the file name; ""
// for none, a name whose only dot leads, or an extension not UTF-8.
std::string extension(const std::filesystem::path& path);

// "20 MiB" at 1 MiB and above, else "512 KiB".
std::string size_text(std::uint64_t maximum);

// "{label} is too large to attach (maximum {size}): {path}" above the maximum.
std::expected<void, std::string> ensure_size(const std::filesystem::path& path, std::uint64_t size,
                                             std::uint64_t maximum, std::string_view label);

// Adds `size` to `total` (saturating) when the sum stays within 50 MiB;
// else "Attachments are too large together (maximum 50 MiB)", total kept.
std::expected<void, std::string> add_to_output_budget(std::uint64_t& total, std::uint64_t size);

}  // namespace bc::plugins::agent
