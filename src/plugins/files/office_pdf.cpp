/*
 * Turns a Base64 office document into a Base64 PDF. The input is checked for type and size,
 * decoded, and placed in an in-memory file whose descriptor goes to the platform converter
 * together with a private work folder. Unusable input is answered with 400, and failures of the
 * conversion or its preparation with 500.
 */
#include "plugins/files/office_pdf.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "plugins/data_root/paths.hpp"
#include "util/base64.hpp"
#include "util/failure.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files {

namespace {

// Changes ASCII letters only, whatever the locale: "DOCX" becomes "docx" and other bytes stay as
// they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The bytes in an anonymous file: the converter copies from a descriptor.
std::unexpected<types::error::Error> refused(std::string message) {
    return std::unexpected(types::error::Error{400, std::move(message)});
}
std::unexpected<types::error::Error> failed(std::string_view why) {
    return std::unexpected(types::error::Error{500, fmt::format("failed to convert the document to PDF: {}", why)});
}

std::expected<util::UniqueFd, types::error::Error> in_memory_file(const std::string& bytes) {
    util::UniqueFd fd(::memfd_create("office-document", MFD_CLOEXEC));
    if (fd.get() < 0) return failed(std::strerror(errno));
    std::size_t done = 0;
    // A write may take only part of the data, so the loop continues from what is done and retries
    // after a signal. A write of zero bytes counts as failure, or the loop might never end.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace

std::expected<std::string, types::error::Error> office_document_to_pdf(std::string_view base64_data,
                                                                       std::string_view extension,
                                                                       const OfficePdfOptions& options) {
    const std::string ext = lower(extension);
    if (ext != "docx" && ext != "xlsx" && ext != "pptx") {
        // The caller's extension is cut to 16 bytes to keep the message short.
        return refused(fmt::format("a .{} document cannot be converted to PDF", extension.substr(0, 16)));
    }
    const auto too_large = [] {
        return refused(fmt::format("the document is larger than {} MiB", max_office_document_bytes >> 20));
    };
    // Rejects oversized input before decoding it. Padding can stand for two bytes that are not
    // there ("QQ==" holds one byte, not three), hence the allowance of 2; the exact size is
    // checked after decoding.
    if (util::base64::decoded_bound(base64_data.size()) > max_office_document_bytes + 2) return too_large();
    auto bytes = util::base64::decode(base64_data, util::base64::Alphabet::Standard, util::base64::Padding::Required);
    if (!bytes) return refused("the document is not base64 text: " + bytes.error().to_string());
    if (bytes->size() > max_office_document_bytes) return too_large();
    auto source = BC_TRY(in_memory_file(*bytes));
    // With an error code, a missing temporary folder gives an empty path instead of an exception,
    // and "/tmp" takes over.
    std::error_code no_temp;
    std::filesystem::path base = options.work_base;
    if (base.empty()) base = std::filesystem::temp_directory_path(no_temp);
    if (base.empty()) base = "/tmp";
    auto folder = browser::paths::create_private_temp_folder(base, "convert-");
    if (!folder) return failed(folder.error().to_string());
    // The caller's options are const, so a copy receives the folder made for this call.
    platform::os::office::ConvertOptions convert = options.convert;
    convert.work_folder = std::move(*folder);
    auto pdf = platform::os::office::convert_to_pdf(source.get(), ext, convert);
    if (!pdf) return failed(pdf.error());
    return util::base64::encode(*pdf);
}

}  // namespace bc::plugins::files
