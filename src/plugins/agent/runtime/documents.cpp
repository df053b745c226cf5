/*
 * Builds one user message from a prompt and a list of paths in two passes. build_document_message
 * first checks the count and the summed stat sizes, where a failure ends the whole request; it
 * then hands the paths in order to part_for, where a failure only costs that file. part_for picks
 * a kind from the extension, opens the file, reads or converts through that one descriptor, and
 * charges the resulting bytes to a running total passed by reference along the list. The prompt's
 * text is finished after that, because the note about skipped files is part of it.
 */
#include "plugins/agent/runtime/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/open_at.hpp"
#include "plugins/agent/llm/input_items.hpp"
#include "plugins/data_root/paths.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::agent {

namespace {

enum class Kind { Image, Audio, Document, Video, Html, Text };

struct KindOf {
    Kind kind;
    // The image media type or the audio format.
    std::string_view form;
};

// The match is exact, so ext must already be lower-cased, as extension() returns it. An unknown or
// empty extension becomes Text, which leaves the decision to the UTF-8 check in part_for: "xlsx"
// is read as text and refused there for its bytes, not for its name.
KindOf kind_of(std::string_view ext) {
    static constexpr std::pair<std::string_view, KindOf> table[] = {
        {"jpg", {Kind::Image, "image/jpeg"}},
        {"jpeg", {Kind::Image, "image/jpeg"}},
        {"png", {Kind::Image, "image/png"}},
        {"gif", {Kind::Image, "image/gif"}},
        {"webp", {Kind::Image, "image/webp"}},
        {"heic", {Kind::Image, "image/heic"}},
        {"heif", {Kind::Image, "image/heif"}},
        {"svg", {Kind::Image, "image/svg+xml"}},
        {"wav", {Kind::Audio, "wav"}},
        {"mp3", {Kind::Audio, "mp3"}},
        {"aif", {Kind::Audio, "aiff"}},
        {"aiff", {Kind::Audio, "aiff"}},
        {"aac", {Kind::Audio, "aac"}},
        {"ogg", {Kind::Audio, "ogg"}},
        {"flac", {Kind::Audio, "flac"}},
        {"m4a", {Kind::Audio, "m4a"}},
        {"pdf", {Kind::Document, ""}},
        {"docx", {Kind::Document, ""}},
        {"pptx", {Kind::Document, ""}},
        {"mov", {Kind::Video, ""}},
        {"mp4", {Kind::Video, ""}},
        {"m4v", {Kind::Video, ""}},
        {"avi", {Kind::Video, ""}},
        {"mkv", {Kind::Video, ""}},
        {"wmv", {Kind::Video, ""}},
        {"flv", {Kind::Video, ""}},
        {"mpg", {Kind::Video, ""}},
        {"webm", {Kind::Video, ""}},
        {"mpeg", {Kind::Video, ""}},
        {"htm", {Kind::Html, ""}},
        {"html", {Kind::Html, ""}},
    };
    for (const auto& [name, kind] : table) {
        if (name == ext) return kind;
    }
    return {Kind::Text, ""};
}

// A path may hold arbitrary bytes, while these messages end up in the prompt's JSON text, which
// has to be UTF-8.
std::string shown(const std::filesystem::path& path) { return util::text::to_valid_utf8(path.native()); }

std::string system_text(int error) { return platform::os::fs::OsError::from_errno(error).message; }

// The last component, or "attachment" when there is none or it is not UTF-8.
std::string file_name(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !util::text::is_valid_utf8(name)) return "attachment";
    return name;
}

// One file opened for reading: no link followed on the way, no blocking
// open of a FIFO or device.
struct OpenFile {
    util::UniqueFd fd;
    std::uint64_t size = 0;
};

std::expected<OpenFile, std::string> open_once(const std::filesystem::path& path) {
    // RESOLVE_NO_SYMLINKS applies to every component, so a link in a parent folder fails the open
    // just as a linked file does. O_NONBLOCK lets a FIFO with no writer open at once, so that the
    // file type check below can refuse it.
    const int fd =
        platform::os::fs::open_at(AT_FDCWD, path.c_str(), {O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS});
    if (fd < 0) return std::unexpected(fmt::format("Failed to inspect {}: {}", shown(path), system_text(errno)));
    // The descriptor gets its owner before fstat, so the error returns below close it.
    OpenFile file{util::UniqueFd(static_cast<int>(fd)), 0};
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) {
        return std::unexpected(fmt::format("Failed to inspect {}: {}", shown(path), system_text(errno)));
    }
    // Type and size come from the open descriptor, not from the path, so they describe the very
    // file that is read later even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Failed to read {}: not a regular file", shown(path)));
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

// At most maximum + 1 bytes from the file's start: more than the maximum
// says the file grew past it.
std::expected<std::string, std::string> read_from(const OpenFile& file, const std::filesystem::path& path,
                                                  std::uint64_t maximum) {
    std::string bytes;
    const std::uint64_t limit = maximum + 1;
    // The extra byte lets an unchanged file finish without growing the buffer: for 10 bytes the
    // buffer is 11, the first read fills 10 and the next returns 0.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size + 1, limit)));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // A full buffer at the limit means maximum + 1 bytes were read, enough for the
            // caller's size check to refuse the file without reading the rest.
            if (bytes.size() >= limit) break;
            // Reached only when the file is longer than fstat said. An 11-byte buffer grows to 11
            // * 2 + 4096 = 4118 bytes, capped at the limit.
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2 + 4096, limit)));
        }
        // The explicit offset makes the read start at byte 0 whatever the descriptor's position
        // is, and leaves that position unchanged. Short reads are fine, since the loop goes on
        // from filled.
        const ssize_t got =
            ::pread(file.fd.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("Failed to read {}: {}", shown(path), system_text(errno)));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // Cuts the zero bytes that resize put after the data; without this they would be sent as
    // content.
    bytes.resize(filled);
    return bytes;
}

// The file's size check, then its bytes, held to the same maximum.
std::expected<std::string, std::string> read_limited(const OpenFile& file, const std::filesystem::path& path,
                                                     std::uint64_t maximum, std::string_view label) {
    // The first check refuses a large file before any buffer is allocated; the second, after the
    // read, catches one that grew since it was opened.
    BC_TRY(ensure_size(path, file.size, maximum, label));
    auto bytes = read_from(file, path, maximum);
    if (!bytes) return bytes;
    BC_TRY(ensure_size(path, bytes->size(), maximum, label));
    return bytes;
}

// A PDF passes through unconverted and needs no work_root. Its result may be one byte over the
// maximum, so the caller must check the size of what comes back.
std::expected<std::string, std::string> document_as_pdf(const OpenFile& file, const std::filesystem::path& path,
                                                        std::string_view ext, const DocumentOptions& options) {
    if (ext == "pdf") return read_from(file, path, max_binary_bytes);
    const auto failed = [&](std::string_view why) {
        return fmt::format("Failed to convert {} to PDF: {}", shown(path), why);
    };
    if (!options.work_root) return std::unexpected(failed("the app local data dir is unavailable"));
    if (auto made = browser::paths::create_private_folders(*options.work_root); !made) {
        return std::unexpected(failed(made.error().to_string()));
    }
    auto folder = browser::paths::create_private_temp_folder(*options.work_root, "convert-");
    if (!folder) return std::unexpected(failed(folder.error().to_string()));
    // Works on a copy, so the caller's options stay unchanged and the next document gets a folder
    // of its own.
    platform::os::office::ConvertOptions convert = options.convert;
    convert.work_folder = std::move(*folder);
    convert.max_pdf_bytes = max_binary_bytes;
    convert.max_source_bytes = max_binary_bytes;
    auto pdf = platform::os::office::convert_to_pdf(file.fd.get(), ext, convert);
    if (!pdf) return std::unexpected(failed(pdf.error()));
    return pdf;
}

// Swaps the extension by length: "report.docx" loses 4 bytes and becomes "report." + "pdf".
// Lower-casing changes only single ASCII bytes, so ext is as long as the original ending. The
// fallback "attachment" does not end in ext, and cutting it would give "attachpdf", so it is
// returned whole.
std::string pdf_name(const std::filesystem::path& path, std::string_view ext) {
    std::string name = file_name(path);
    if (ext == "pdf" || name == "attachment") return name;
    return name.substr(0, name.size() - ext.size()) + "pdf";
}

// The part of one file, or the reason it is left out.
std::expected<nlohmann::json, std::string> part_for(const std::filesystem::path& path, std::uint64_t& total,
                                                    const DocumentOptions& options) {
    const std::string ext = extension(path);
    const KindOf kind = kind_of(ext);
    // Refused by name alone, before the file is opened.
    if (kind.kind == Kind::Video) return std::unexpected("Unsupported file type for attachments: " + shown(path));
    auto file = BC_TRY(open_once(path));
    switch (kind.kind) {
        case Kind::Image:
        case Kind::Audio: {
            auto bytes =
                BC_TRY(read_limited(file, path, max_binary_bytes, kind.kind == Kind::Image ? "Image" : "Audio"));
            // The budget counts the file's raw bytes, not the longer base64 text they become in
            // the item.
            BC_TRY(add_to_output_budget(total, bytes.size()));
            if (kind.kind == Kind::Image) return llm::image_item(kind.form, std::move(bytes));
            return llm::audio_item(kind.form, std::move(bytes));
        }
        case Kind::Document: {
            // Checks the source before a conversion is started for it.
            if (auto fits = ensure_size(path, file.size, max_binary_bytes, "Document"); !fits) {
                return std::unexpected(fits.error());
            }
            auto pdf = BC_TRY(document_as_pdf(file, path, ext, options));
            // A small source can convert to a large PDF, and a PDF can have grown while it was
            // read, so the result is measured separately. Only a document that passes is charged
            // to the total.
            if (auto fits = ensure_size(path, pdf.size(), max_binary_bytes, "PDF"); !fits) {
                return std::unexpected(fits.error());
            }
            BC_TRY(add_to_output_budget(total, pdf.size()));
            return llm::pdf_item(pdf_name(path, ext), std::move(pdf));
        }
        case Kind::Html:
        case Kind::Text: {
            const bool html = kind.kind == Kind::Html;
            auto bytes = BC_TRY(
                read_limited(file, path, html ? max_html_bytes : max_text_bytes, html ? "HTML file" : "Text file"));
            BC_TRY(add_to_output_budget(total, bytes.size()));
            // The whole content is checked, so a single bad byte near the end is enough to refuse
            // the file.
            if (!util::text::is_valid_utf8(bytes)) {
                return std::unexpected("Unsupported binary file type for the OpenAI provider: " + shown(path));
            }
            return llm::attached_text_item(file_name(path), bytes);
        }
        case Kind::Video: break;
    }
    return std::unexpected("Unsupported file type for attachments: " + shown(path));
}

}  // namespace

std::string extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden file such as ".profile", not an extension. ".." needs its
    // own test because its last dot is at position 1. A trailing dot, as in "x.", passes here and
    // yields an empty extension from substr.
    if (dot == std::string::npos || dot == 0 || name == "..") return {};
    std::string ext = name.substr(dot + 1);
    if (!util::text::is_valid_utf8(ext)) return {};
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// The shifts round down, so the text is exact only for whole units: 358,400 >> 10 gives 350 KiB,
// but 1.5 MiB would read "1 MiB".
std::string size_text(std::uint64_t maximum) {
    if (maximum >= (1u << 20)) return fmt::format("{} MiB", maximum >> 20);
    return fmt::format("{} KiB", maximum >> 10);
}

std::expected<void, std::string> ensure_size(const std::filesystem::path& path, std::uint64_t size,
                                             std::uint64_t maximum, std::string_view label) {
    if (size <= maximum) return {};
    return std::unexpected(
        fmt::format("{} is too large to attach (maximum {}): {}", label, size_text(maximum), shown(path)));
}

std::expected<void, std::string> add_to_output_budget(std::uint64_t& total, std::uint64_t size) {
    // Comparing size with the room left avoids the wrap that a plain addition could make; a
    // wrapped sum would look small and pass the limit.
    const std::uint64_t sum = size > std::numeric_limits<std::uint64_t>::max() - total
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : total + size;
    // Returning before total is assigned keeps a refused file from using up budget, so a smaller
    // file later in the list can still fit.
    if (sum > max_attachments_bytes) {
        return std::unexpected(
            fmt::format("Attachments are too large together (maximum {})", size_text(max_attachments_bytes)));
    }
    total = sum;
    return {};
}

std::expected<llm::UserMessage, types::error::Error> build_document_message(std::string prompt,
                                                                            std::vector<std::filesystem::path> paths,
                                                                            const DocumentOptions& options) {
    if (paths.size() > max_attachments) {
        return std::unexpected(types::error::Error{4625, fmt::format("Too many attachments: {} (maximum {})",
                                                                     paths.size(), max_attachments)});
    }
    // stat follows links, so a link counts with its target's size here although open_once refuses
    // it later. A path listed twice counts twice. A path that cannot be inspected fails the whole
    // request at this stage.
    std::uint64_t on_disk = 0;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return std::unexpected(
                types::error::Error{4605, fmt::format("Failed to inspect {}: {}", shown(path), system_text(errno))});
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        on_disk = size > std::numeric_limits<std::uint64_t>::max() - on_disk ? std::numeric_limits<std::uint64_t>::max()
                                                                             : on_disk + size;
    }
    if (on_disk > max_attachments_bytes) {
        return std::unexpected(types::error::Error{4626, fmt::format("Attachments are too large together (maximum {})",
                                                                     size_text(max_attachments_bytes))});
    }
    std::vector<nlohmann::json> parts;
    std::vector<std::pair<std::string, std::string>> skipped;
    // Kept apart from on_disk because a converted PDF can be larger or smaller than its source.
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        auto part = part_for(path, total, options);
        if (part) {
            parts.push_back(std::move(*part));
            continue;
        }
        // The log reads the error first, since the next statement moves it out. The log gets the
        // full path, while the note's entry starts with the bare file name.
        log::warn(documents_log_target, "[build_document_message] Skipping attachment {}: {}", shown(path),
                  part.error());
        skipped.emplace_back(file_name(path), std::move(part).error());
    }
    // The note has to be complete before the message is made from this text, which is why the
    // parts wait in their own vector until the end.
    std::string text = std::move(prompt);
    if (!skipped.empty()) {
        text += "\n\n[The following attachments could not be processed and were skipped:\n";
        for (std::size_t i = 0; i < skipped.size(); ++i) {
            if (i > 0) text += "\n";
            text += "- " + skipped[i].first + ": " + skipped[i].second;
        }
        text += "]";
    }
    llm::UserMessage message = llm::UserMessage::text(std::move(text));
    for (auto& part : parts) message.parts.push_back(std::move(part));
    return message;
}

}  // namespace bc::plugins::agent
