/*
 * Finds the selected keyboard layout and watches it for changes, with the display asked first and
 * the settings file as the fallback. Both sources are reduced to lists of layouts and variants,
 * matched by position and joined into one name. The parsers work on views into the caller's text
 * and copy only the final name. Reading and watching choose their source separately, each falling
 * back when the display cannot be used.
 */
#include "platform/os/keyboard/keyboard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/os/name_watch/name_watch.hpp"
#include "util/unique_fd.hpp"

namespace bc::platform::os::keyboard {
namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "us,ru" gives "us"; without a comma the whole list is the entry.
std::string_view first_entry(std::string_view list) { return trim(list.substr(0, list.find(','))); }

// The value of a shell assignment: quotes removed, a trailing comment cut.
std::string_view assigned_value(std::string_view value) {
    value = trim(value);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        const char quote = value.front();
        // For "us,ru" in quotes the closing one is at index 6, so five characters from index 1 are
        // taken and whatever follows is dropped. A quote that is never closed takes the rest of
        // the line.
        const auto end = value.find(quote, 1);
        return end == std::string_view::npos ? value.substr(1) : value.substr(1, end - 1);
    }
    return trim(value.substr(0, value.find('#')));
}

std::string join(std::string_view layout, std::string_view variant) {
    if (variant.empty()) return std::string(layout);
    return std::string(layout) + "(" + std::string(variant) + ")";
}

// Empty pieces are kept, because layouts and variants are paired by position: ",winkeys" gives an
// empty piece and "winkeys". The result has at least one piece, even for empty text, and its views
// are valid only as long as the text is.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

Sources system_sources() {
    Sources sources;
    // An empty DISPLAY counts as none.
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
        sources.display = display;
    }
    return sources;
}

LayoutName parse_keyboard_file(std::string_view text) {
    std::optional<std::string_view> layouts;
    std::string_view variants;
    for (auto line : split(text, '\n')) {
        // A line with a NUL byte is not a setting.
        if (line.find('\0') != std::string_view::npos) continue;
        line = trim(line);
        if (line.starts_with("export ")) line = trim(line.substr(7));
        // The name is compared as it stands up to the equals sign, so a space before the sign
        // makes the line no match. When a setting appears twice, the later line wins.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto name = line.substr(0, equals);
        if (name == "XKBLAYOUT") layouts = assigned_value(line.substr(equals + 1));
        if (name == "XKBVARIANT") variants = assigned_value(line.substr(equals + 1));
    }
    if (!layouts) return std::unexpected(ReadError::NoLayout);
    const auto layout = first_entry(*layouts);
    if (layout.empty()) return std::unexpected(ReadError::NoLayout);
    // With layouts "us,ru" and variants ",winkeys" the first variant is empty and the name is
    // plain "us".
    return join(layout, first_entry(variants));
}

LayoutName read_keyboard_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO without a writer, and O_NOCTTY
    // keeps a terminal there from becoming the controlling one.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(ReadError::NoSource);
    // The one extra byte tells a file of exactly 65536 bytes, which is accepted, from a longer
    // one, which is refused and not parsed in part.
    std::string text(max_keyboard_file + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(ReadError::NoSource);
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (have > max_keyboard_file) return std::unexpected(ReadError::NoSource);
    text.resize(have);
    return parse_keyboard_file(text);
}

LayoutName parse_rules_names(std::string_view value, int group) {
    if (value.size() > max_rules_names) return std::unexpected(ReadError::NoLayout);
    // Without this the final NUL would add an empty piece, and four terminated strings would pass
    // the check for five.
    if (value.ends_with('\0')) value.remove_suffix(1);
    const auto names = split(value, '\0');
    if (names.size() < 5) return std::unexpected(ReadError::NoLayout);
    const auto layouts = split(names[2], ',');
    const auto variants = split(names[3], ',');
    // With layouts "us,ru" and variants ",winkeys", group 1 gives "ru(winkeys)". A negative group
    // or one past the list falls back to the first layout.
    const std::size_t index =
        group >= 0 && static_cast<std::size_t>(group) < layouts.size() ? static_cast<std::size_t>(group) : 0;
    const auto layout = trim(layouts[index]);
    if (layout.empty()) return std::unexpected(ReadError::NoLayout);
    // The variant list may be shorter than the layout list; a layout without a partner gets no
    // variant.
    return join(layout, index < variants.size() ? trim(variants[index]) : std::string_view{});
}

// There is no fallback from a variant to its base layout, so "us(dvorak)" gives none. The returned
// view points to a literal and stays valid.
std::optional<std::string_view> language_of(std::string_view layout) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> known{{
        {"us", "EN"},
        {"us(intl)", "EN"},
        {"gb", "EN"},
        {"gb(mac)", "EN"},
        {"au", "EN"},
        {"ru", "RU"},
        {"ru(winkeys)", "RU"},
        {"ru(phonetic)", "RU"},
        {"ru(mac)", "RU"},
    }};
    for (const auto& [name, language] : known) {
        if (name == layout) return language;
    }
    return std::nullopt;
}

// From x11.cpp: the layout on the display, none when it cannot be reached.
std::optional<LayoutName> read_display_layout(const std::string& display);
Result<std::unique_ptr<Watcher>> watch_display(const std::string& display, std::chrono::milliseconds reconnect_every,
                                               std::function<void()> on_change);

LayoutName read_layout(const Sources& sources) {
    if (sources.display) {
        // Only a display that cannot be reached leads on to the file. One that answers without a
        // layout returns its own error.
        if (auto from_display = read_display_layout(*sources.display)) return *from_display;
    }
    return read_keyboard_file(sources.keyboard_file);
}

namespace {

// Ties the name watch to the lifetime of the returned Watcher: destroying one destroys the other.
class FileWatcher final : public Watcher {
public:
    explicit FileWatcher(std::unique_ptr<name_watch::NameWatcher> watcher) : m_watcher(std::move(watcher)) {}

private:
    std::unique_ptr<name_watch::NameWatcher> m_watcher;
};

}  // namespace

Result<std::unique_ptr<Watcher>> watch(const Sources& sources, std::function<void()> on_change) {
    if (sources.display) {
        // The callback is copied here because the file watch below still needs it if the display
        // fails. That failure is not reported; the caller sees an error only when the file watch
        // cannot start either.
        auto on_display = watch_display(*sources.display, sources.reconnect_every, on_change);
        if (on_display) return on_display;
    }
    const std::filesystem::path file(sources.keyboard_file);
    // The watch is given the folder and the file's name apart: "/etc/default" and "keyboard" for
    // the default path.
    auto watcher = name_watch::NameWatcher::start(file.parent_path().string(), {file.filename().string()},
                                                  "keyboard-layout", std::move(on_change));
    if (!watcher) return fail(std::move(watcher).error());
    return std::unique_ptr<Watcher>(new FileWatcher(std::move(*watcher)));
}

}  // namespace bc::platform::os::keyboard
