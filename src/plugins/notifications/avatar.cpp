/*
 * Turns an icon given as a data: URL into an image file that a toast can point to.
 * materialize_avatar takes the URL apart, checks type and size on the text alone, and looks for a
 * cached file before it decodes anything. Only on a miss are the bytes decoded, compared with the
 * declared type and stored.
 */
#include "plugins/notifications/avatar.hpp"

#include <sys/stat.h>

#include <string>

#include "plugins/notifications/services.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::notifications::system_toast::avatar {
namespace {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif };

struct Format {
    std::string_view mime;
    ImageFormat format;
    std::string_view extension;
};

constexpr Format supported[] = {
    {"image/png", ImageFormat::Png, "png"},
    {"image/jpeg", ImageFormat::Jpeg, "jpg"},
    {"image/gif", ImageFormat::Gif, "gif"},
};

const Format* supported_format(std::string_view mime) {
    for (const auto& format : supported) {
        if (format.mime == mime) return &format;
    }
    log::warn(log_target, "[supported_format] Unsupported avatar mime type: {}", util::text::log_excerpt(mime, 64));
    return nullptr;
}

bool is_within_size_limit(std::size_t payload_length) {
    // Four base64 characters carry three bytes, and a partial group is rounded up to a whole one.
    // 699,048 characters give 3 * 174,762 = 524,286 and pass; one more gives 3 * 174,763 = 524,289
    // and is refused. Padding counts as data, so the result can be slightly above the real size.
    // The 64-bit type keeps the product from overflowing.
    const std::uint64_t decoded = 3 * ((static_cast<std::uint64_t>(payload_length) + 3) / 4);
    if (decoded <= max_decoded_bytes) return true;
    log::warn(log_target, "[is_within_size_limit] Avatar is larger than {} bytes; skipping", max_decoded_bytes);
    return false;
}

// Judges by the leading bytes alone. Empty or too short input gives no format, which compares
// unequal to every declared one in materialize_avatar.
std::optional<ImageFormat> detect(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (bytes.starts_with("\xff\xd8\xff")) return ImageFormat::Jpeg;
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::Gif;
    return std::nullopt;
}

// A regular file with content: one left empty by a crash between the
// rename and the data reaching the disk is made again.
bool usable_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace

std::optional<std::filesystem::path> materialize_avatar(const platform::shell::AppHandle& app, std::string_view icon) {
    constexpr std::string_view scheme = "data:";
    constexpr std::string_view base64_suffix = ";base64";
    if (!icon.starts_with(scheme)) return std::nullopt;
    const auto comma = icon.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // For "data:image/png;base64,AAAA" the header is "image/png;base64" and the type looked up is
    // "image/png". The match is exact, so a further parameter before ";base64" makes the type
    // unsupported.
    const std::string_view header = icon.substr(scheme.size(), comma - scheme.size());
    if (!header.ends_with(base64_suffix)) return std::nullopt;
    const Format* format = supported_format(header.substr(0, header.size() - base64_suffix.size()));
    if (format == nullptr) return std::nullopt;
    const std::string_view payload = icon.substr(comma + 1);
    if (!is_within_size_limit(payload.size())) return std::nullopt;

    auto path = image_cache::path_for(app, {"avatars", std::string(payload), std::string(format->extension)});
    if (!path) return std::nullopt;
    // A hit returns before the decoding and the content check below, which is what makes a
    // repeated icon cheap.
    if (usable_file(*path)) return path;

    auto bytes = util::base64::decode(payload, util::base64::Alphabet::Standard, util::base64::Padding::Required);
    if (!bytes) {
        log::warn(log_target, "[decode_avatar] Failed to decode avatar: {}", bytes.error().to_string());
        return std::nullopt;
    }
    if (detect(*bytes) != format->format) {
        log::warn(log_target, "[materialize_avatar] Avatar content does not match its declared type; skipping");
        return std::nullopt;
    }
    if (!services_of(app).images.store(*path, *bytes)) return std::nullopt;
    return path;
}

}  // namespace bc::plugins::notifications::system_toast::avatar
