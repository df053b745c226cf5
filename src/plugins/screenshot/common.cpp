/*
 * Turns captured RGBA pixels into a preview PNG on disk and reports the outcome as an event. The
 * ids are first brought to canonical UUID form, and the folder and file name are built from them.
 * publish_screenshot_event calls publish_screenshot_atomically, which prepares the folder, fills
 * and syncs a temporary file beside the target and renames it into place, so a reader of the
 * target path finds either the old preview or the complete new one. The inner helpers fail with
 * plain detail text, which the publication wraps into its error.
 */
#include "plugins/screenshot/common.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/image/image.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::screenshot {

namespace {

constexpr std::string_view publish_log_target = "brindlecourt_lib::plugins::screenshot";

using types::error::Error;
using types::error::ScreenshotError;

Error save_failed(std::string detail) {
    return ScreenshotError(ScreenshotError::Kind::SaveFailed, std::move(detail)).to_error();
}

std::string system_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Six random alphanumeric characters.
std::string random_suffix() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so publications running side by side on the pool draw names
    // without a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (int i = 0; i < 6; ++i) out.push_back(alphabet[pick(generator)]);
    return out;
}

// A new file in `folder`, created exclusively under a fresh temporary name.
std::expected<std::pair<util::UniqueFd, std::filesystem::path>, std::string> create_temporary(
    const std::filesystem::path& folder) {
    // A name already taken only costs another try; with 62 characters in six places there are
    // about 57 billion names, so 64 tries are ample.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::filesystem::path path = folder / (std::string(temporary_prefix) + random_suffix());
        // O_EXCL makes the open fail with EEXIST instead of writing into a file that another
        // publication holds.
        util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() >= 0) return std::pair{std::move(fd), std::move(path)};
        // Other errors, such as a missing folder, would not be cured by a new name.
        if (errno != EEXIST) return std::unexpected(system_text(errno));
    }
    return std::unexpected(system_text(EEXIST));
}

}  // namespace

std::expected<std::string, Error> screenshot_uuid(std::string_view text) {
    auto canonical = uuid::parse_canonical(text);
    if (!canonical) {
        return std::unexpected(
            ScreenshotError(ScreenshotError::Kind::InvalidFilename, "screenshot app and context IDs must be UUIDs")
                .to_error());
    }
    return std::move(*canonical);
}

std::expected<std::pair<std::filesystem::path, std::string>, Error> screenshot_path(
    const std::filesystem::path& local_data, std::string_view context_id, std::string_view app_id) {
    auto context = BC_TRY(screenshot_uuid(context_id));
    auto app = BC_TRY(screenshot_uuid(app_id));
    std::string filename = "preview-" + app + ".png";
    return std::pair{local_data / context / ".screenshots" / filename, std::move(filename)};
}

std::expected<void, std::string> write_rgba_png(int fd, std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba) {
    std::uint64_t needed = 0;
    // The product is taken in 64 bits with overflow checks. 4 x 4 pixels need 64 bytes, so a
    // 10-byte buffer is refused; a longer buffer than needed passes this check.
    if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &needed) ||
        __builtin_mul_overflow(needed, std::uint64_t{4}, &needed) || needed > rgba.size()) {
        return std::unexpected("Failed to construct RgbaImage from raw data");
    }
    auto written = platform::image::write_png(fd, width, height, rgba, 8192);
    if (!written) return std::unexpected(written.error().to_string());
    return {};
}

std::expected<types::screenshot::EmitScreenshot, Error> publish_screenshot_atomically(
    const std::filesystem::path& path, const std::string& filename, const std::string& app_id, std::uint32_t width,
    std::uint32_t height, std::span<const std::uint8_t> rgba) {
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return std::unexpected(save_failed("screenshot path has no parent"));
    // One level only: a context folder that is gone must not come back.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        // Kept at once, because the stat below may overwrite errno and the error to report is the
        // one from mkdir.
        const int error = errno;
        struct stat info {};
        // An existing folder is the usual case after the first preview; a plain file of that name
        // is still refused.
        if (error != EEXIST || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return std::unexpected(save_failed(system_text(error)));
        }
    }
    sweep_stale_temporaries(folder, temporary_prefix);
    auto created = create_temporary(folder);
    if (!created) return std::unexpected(save_failed(created.error()));
    auto& [fd, temporary] = *created;
    // The detail is built before this runs, so the unlink cannot change the errno it describes.
    const auto give_up = [&temporary](std::string detail) {
        ::unlink(temporary.c_str());
        return std::unexpected(save_failed(std::move(detail)));
    };
    if (auto written = write_rgba_png(fd.get(), width, height, rgba); !written) return give_up(written.error());
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete image.
    if (::fdatasync(fd.get()) != 0) return give_up(system_text(errno));
    struct stat info {};
    // Size and time are read from the descriptor, since after the rename the path may already hold
    // a later publication's file.
    if (::fstat(fd.get(), &info) != 0) return give_up(system_text(errno));
    // release() gives up ownership first, so the destructor does not close the same number again.
    if (::close(fd.release()) != 0) return give_up(system_text(errno));
    if (info.st_mtim.tv_sec < 0) return give_up("modification time is before the Unix epoch");
    // Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12345.
    const std::uint64_t modified_ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(system_text(errno));
    return types::screenshot::EmitScreenshot{util::text::to_valid_utf8(path.native()), filename, app_id,
                                             static_cast<std::uint64_t>(info.st_size), modified_ms};
}

void publish_screenshot_event(const platform::shell::AppHandle& app, const std::string& app_id,
                              const std::string& capture_id, const std::filesystem::path& path,
                              const std::string& filename, std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgba) {
    auto published = publish_screenshot_atomically(path, filename, app_id, width, height, rgba);
    if (!published)
        log::error(publish_log_target, "[make_screenshot] failed to publish PNG: {}", published.error().message);
    // Built for success and failure alike, so listeners also learn of a capture whose file was not
    // saved.
    const types::screenshot::ScreenshotEvent event{
        app_id, capture_id, types::json_result::JsonResult<types::screenshot::EmitScreenshot>::from_outcome(published)};
    (void)app.emit_type("ScreenshotEvent", write_json(event));
}

}  // namespace bc::plugins::screenshot
