#pragma once

// The toast's icon: a base64 data: URL of a PNG, JPEG or GIF made a file in
// the image cache (namespace "avatars", keyed by the encoded payload), so a
// repeated icon costs one look at the disk. Runs inside the toast job.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::system_toast::avatar {

inline constexpr std::size_t max_decoded_bytes = 524288;

// The file of the icon, or none: silently for anything but a base64 data:
// URL; with a warning for an unsupported type, a payload over 524,288
// decoded bytes (judged before decoding), bad base64, or bytes that are not
// of the declared type; and when the cache cannot store it. An empty file at
// the path counts as absent.
std::optional<std::filesystem::path> materialize_avatar(const platform::shell::AppHandle& app, std::string_view icon);

}  // namespace bc::plugins::notifications::system_toast::avatar
