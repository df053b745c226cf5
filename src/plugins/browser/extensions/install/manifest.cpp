// What the copied extension says of itself: its manifest (bounded in bytes
// and nesting, comments allowed as Chromium allows them), its localised name,
// its key, and the sizes its icons claim in their headers (Chromium decodes
// every icon it is given, so a header claiming a huge image is refused here).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "plugins/browser/extensions/install/install_internal.hpp"
#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::browser::extensions::install::detail {

using util::UniqueFd;

namespace {

// Enough of any image's start to find its size.
constexpr std::size_t k_icon_head = 64 * 1024;
// Counts distinct paths after duplicates are dropped. With 64 KiB read from each, the icon check
// reads at most 4 MiB.
constexpr std::size_t k_max_icons = 64;

// At most `limit` bytes of a file inside the extension, never through a link
// at its last step; nothing when it is missing.
Result<std::optional<std::string>> read_inside(const std::filesystem::path& file, std::uint64_t limit,
                                               std::string_view shown, bool whole) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file test below then refuses it. With O_NOFOLLOW a link as the last component makes
    // the open fail.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A missing file gives an empty optional, which callers can tell apart from an empty file,
    // returned as an empty string. Other errors are failures.
    if (fd.get() < 0 && errno == ENOENT) return std::optional<std::string>();
    if (fd.get() < 0) return fail("Cannot read {}: {}", shown, std::strerror(errno));
    struct stat st {};
    // Asked of the open descriptor, not the path, so the answer is about the very file that will
    // be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("{} is not a file", shown);
    // With `whole` an oversized file is refused before anything is read; without it the first
    // `limit` bytes are returned, which is enough for an icon's header.
    if (whole && static_cast<std::uint64_t>(st.st_size) > limit) {
        return fail("{} is larger than {} KiB", shown, limit >> 10);
    }
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size))),
                      '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Cannot read {}: {}", shown, std::strerror(errno));
        // The file may have shrunk since fstat; the resize below then drops the unread zero bytes.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return std::optional<std::string>(std::move(bytes));
}

// Changes A to Z and nothing else, so the result does not depend on the locale and UTF-8 bytes
// above 0x7F stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<Json> parse_json_file(std::string text, std::string_view shown, std::uint32_t max_depth) {
    // A UTF-8 byte order mark is dropped before the depth check and the parser see the text.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    // Runs before the parser, so text nested too deeply is refused before any value is built from
    // it.
    if (!json::json_depth_within(text, max_depth)) return fail("{} nests deeper than {} levels", shown, max_depth);
    try {
        // The arguments mean no callback, errors thrown as exceptions, and comments skipped.
        return Json::parse(text, nullptr, true, true);
    } catch (const std::exception& e) {
        std::string_view why = e.what();
        // The library starts its messages with a tag such as "[json.exception.parse_error.101] ";
        // cutting it leaves the part that helps a user.
        if (const auto close = why.find("] "); why.starts_with("[json.exception") && close != std::string_view::npos) {
            why.remove_prefix(close + 2);
        }
        return fail("{} is not valid JSON: {}", shown, why);
    }
}

// "__MSG_name__" from the default locale's messages, keys in any case.
std::string localised(const std::string& text, const Json& manifest, const std::filesystem::path& folder,
                      const Limits& limits) {
    // Prefix and suffix take 8 characters, so a longer text is needed for a name to exist.
    // "__MSG__" passes both tests by overlapping, and without the length check size() - 8 would
    // wrap around. Every failure in this function returns the text unchanged instead of refusing
    // the extension.
    if (!text.starts_with("__MSG_") || !text.ends_with("__") || text.size() <= 8) return text;
    const auto locale = manifest.find("default_locale");
    // The locale becomes a folder name in the path below, so it has to be a plain name.
    if (locale == manifest.end() || !locale->is_string() || !is_plain_name(locale->get_ref<const std::string&>())) {
        return text;
    }
    const auto file = folder / "_locales" / locale->get<std::string>() / "messages.json";
    auto bytes = read_inside(file, limits.max_manifest_bytes, "messages.json", true);
    if (!bytes || !*bytes) return text;
    auto messages = parse_json_file(std::move(**bytes), "messages.json", limits.max_manifest_depth);
    if (!messages || !messages->is_object()) return text;
    // For "__MSG_appName__", 15 characters long, this takes 7 from position 6 and gives "appname".
    const auto wanted = ascii_lower(text.substr(6, text.size() - 8));
    for (const auto& [key, value] : messages->items()) {
        if (ascii_lower(key) != wanted || !value.is_object()) continue;
        const auto message = value.find("message");
        // A matching key without a usable message does not end the search; a later key that
        // differs in case may still supply one.
        if (message != value.end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
            return message->get<std::string>();
        }
    }
    return text;
}

std::uint32_t be32(const unsigned char* p) {
    // Each byte is widened to unsigned before shifting, since a byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The width and height an image's header claims; nothing for a format not
// known here (Chromium then judges it).
std::optional<std::pair<std::uint32_t, std::uint32_t>> claimed_size(std::string_view head) {
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    const std::size_t n = head.size();
    // PNG keeps width and height as big-endian numbers at offsets 16 and 20, hence the 24 bytes
    // needed.
    if (n >= 24 && head.starts_with("\x89PNG\r\n\x1a\n")) return std::pair{be32(p + 16), be32(p + 20)};
    if (n >= 10 && (head.starts_with("GIF87a") || head.starts_with("GIF89a"))) {
        // GIF stores both as 16-bit little-endian numbers, so 00 01 means 256.
        return std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(p[6] | p[7] << 8),
                                                       static_cast<std::uint32_t>(p[8] | p[9] << 8)};
    }
    if (n >= 26 && head.starts_with("BM")) {
        const auto w =
            static_cast<std::int32_t>(p[18] | p[19] << 8 | p[20] << 16 | static_cast<std::uint32_t>(p[21]) << 24);
        const auto h =
            static_cast<std::int32_t>(p[22] | p[23] << 8 | p[24] << 16 | static_cast<std::uint32_t>(p[25]) << 24);
        // BMP sizes are signed, and a negative height means rows stored top to bottom. Negating in
        // 64 bits lets even -2147483648 become 2147483648 without overflow.
        return std::pair<std::uint32_t, std::uint32_t>{
            static_cast<std::uint32_t>(w < 0 ? -static_cast<std::int64_t>(w) : w),
            static_cast<std::uint32_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
    }
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8) {
        // JPEG: walk the segments to the first frame header.
        std::size_t at = 2;
        // The furthest byte read below is at + 8, so nine bytes must remain.
        while (at + 9 <= n) {
            if (p[at] != 0xFF) return std::nullopt;
            const unsigned char marker = p[at + 1];
            const std::size_t length = static_cast<std::size_t>(p[at + 2] << 8 | p[at + 3]);
            // C0 to CF are frame headers except C4, C8 and CC, which have other uses. In a frame
            // header the height comes before the width, at 5 and 7 bytes from the marker's start.
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                return std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(p[at + 7] << 8 | p[at + 8]),
                                                               static_cast<std::uint32_t>(p[at + 5] << 8 | p[at + 6])};
            }
            // The length counts its own two bytes, so a smaller value is malformed. Otherwise the
            // marker's two bytes are added: a segment of length 16 at offset 2 leads to offset 20.
            if (length < 2) return std::nullopt;
            at += 2 + length;
        }
    }
    return std::nullopt;
}

// An icon setting is either one path or an object from size to path. Values of other types are
// passed over without an error.
void collect_icon_paths(const Json& value, std::vector<std::string>& paths) {
    if (value.is_string()) {
        paths.push_back(value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [size, path] : value.items()) {
            if (path.is_string()) paths.push_back(path.get<std::string>());
        }
    }
}

Result<void> check_icons(const Json& manifest, const std::filesystem::path& folder, const Limits& limits) {
    std::vector<std::string> paths;
    if (const auto icons = manifest.find("icons"); icons != manifest.end()) collect_icon_paths(*icons, paths);
    for (const char* action : {"action", "browser_action", "page_action"}) {
        const auto it = manifest.find(action);
        if (it == manifest.end() || !it->is_object()) continue;
        if (const auto icon = it->find("default_icon"); icon != it->end()) collect_icon_paths(*icon, paths);
    }
    std::set<std::string> checked;
    for (auto path : paths) {
        // A leading slash means the top of the extension, so "/icons/a.png" and "icons/a.png"
        // become one path and are checked once.
        if (path.starts_with('/')) path.erase(0, 1);
        if (!checked.insert(path).second) continue;
        if (checked.size() > k_max_icons) return fail("manifest.json names more than {} icons", k_max_icons);
        const auto shown = shown_name(path);
        // Has to come before the path is joined to the folder, because an absolute path or one
        // with ".." would lead outside it.
        if (!is_plain_path(path, limits.max_path_depth)) return fail("The icon {} lies outside the extension", shown);
        auto head = BC_TRY(read_inside(folder / path, k_icon_head, "the icon " + shown, false));
        if (!head) return fail("The icon {} named in manifest.json is missing", shown);
        const auto size = claimed_size(*head);
        // One side over the limit is enough to refuse, while a side exactly at the limit passes.
        // An unrecognised format has no size here and is let through.
        if (size && (size->first > limits.max_icon_pixels || size->second > limits.max_icon_pixels)) {
            return fail("The icon {} claims {}x{} pixels; at most {}x{} are accepted", shown, size->first, size->second,
                        limits.max_icon_pixels, limits.max_icon_pixels);
        }
    }
    return {};
}

}  // namespace

// Checks run in a fixed order and the first failure is the one reported, so an extension with
// several problems gives one message.
Result<Manifest> read_manifest(const std::filesystem::path& folder, const Limits& limits, Icons icons) {
    auto bytes = BC_TRY(read_inside(folder / "manifest.json", limits.max_manifest_bytes, "manifest.json", true));
    if (!bytes) return fail("There is no manifest.json at the top of the extension");
    Manifest m;
    m.json = BC_TRY(parse_json_file(std::move(*bytes), "manifest.json", limits.max_manifest_depth));
    if (!m.json.is_object()) return fail("manifest.json does not hold a JSON object");
    const auto version = m.json.find("manifest_version");
    // A quoted "3" and a 3.0 are both refused here, as neither is stored as an integer.
    if (version == m.json.end() || !version->is_number_integer()) {
        return fail("manifest.json gives no manifest_version (a number; Chromium runs 3)");
    }
    const auto number = version->get<std::int64_t>();
    if (number == 1 || number == 2) {
        return fail(
            "This extension uses Manifest V{}, which Chromium 156 no longer runs; only Manifest V3 "
            "extensions can be added",
            number);
    }
    if (number != 3) return fail("manifest_version {} is not one Chromium runs; it runs 3", number);
    const auto name = m.json.find("name");
    if (name == m.json.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return fail("manifest.json gives no name");
    }
    m.name = localised(name->get<std::string>(), m.json, folder, limits);
    const auto ver = m.json.find("version");
    if (ver == m.json.end() || !ver->is_string() || ver->get_ref<const std::string&>().empty()) {
        return fail("manifest.json gives no version");
    }
    m.version = ver->get<std::string>();
    if (const auto key = m.json.find("key"); key != m.json.end()) {
        std::string text;
        if (key->is_string()) {
            // Keys may be broken over several lines, so whitespace is removed before the strict
            // decoding. A key that is not a string leaves `text` empty and is refused below.
            for (const char c : key->get_ref<const std::string&>()) {
                if (c != ' ' && c != '\n' && c != '\r' && c != '\t') text += c;
            }
        }
        auto decoded = util::base64::decode(text, util::base64::Alphabet::Standard, util::base64::Padding::Required);
        if (!key->is_string() || !decoded || decoded->empty()) return fail("The manifest's key is not valid base64");
        // Stays unset when the manifest has no key, which is how id_of_folder knows to use the
        // path instead.
        m.key_bytes = std::move(*decoded);
    }
    // Left until last because it may open many files; id_of_folder skips it, since icons have no
    // bearing on the id.
    if (icons == Icons::check) BC_TRY(check_icons(m.json, folder, limits));
    return m;
}

}  // namespace bc::plugins::browser::extensions::install::detail

namespace bc::plugins::browser::extensions::install {

// The first 16 bytes of the SHA-256 digest become 32 letters from a to p, one per half byte, high
// half first: 0x3F gives "dp".
std::string id_of_bytes(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    std::string id;
    for (std::size_t i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0xF));
    }
    return id;
}

// The manifest is read from `folder`, but without a key the id is taken from `published_path`, so
// the two may differ. A manifest that read_manifest refuses gives nothing.
std::optional<std::string> id_of_folder(const std::filesystem::path& folder,
                                        const std::filesystem::path& published_path) {
    auto manifest = detail::read_manifest(folder, Limits{}, detail::Icons::skip);
    if (!manifest) return std::nullopt;
    return id_of_bytes(manifest->key_bytes ? std::string_view(*manifest->key_bytes)
                                           : std::string_view(published_path.native()));
}

}  // namespace bc::plugins::browser::extensions::install
