/*
 * Saves the frame and status of tracked windows to one JSON file and applies them again when a
 * window is created. Saving starts from the entries already in the file, overlays what the open
 * windows report for the requested flags, and writes the whole document back. Restoring reads the
 * file anew, checks each field by itself and sends the usable ones to the window as ordinary
 * operations. Both directions read an entry through the same field reader, so a damaged field
 * costs only itself. Restoring a position needs the application handle stored by setup, which must
 * therefore run first.
 */
#include "platform/shell/window_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::shell {

namespace {

constexpr std::string_view window_state_log = "brindlecourt_lib::platform::shell::window_state";
constexpr std::string_view window_state_file_name = ".window-state.json";

}  // namespace

// Three outcomes: an empty optional when the file does not exist, a JSON object when it can be
// used, and a failure for the rest. Callers may therefore look up labels in the document without
// checking its type again.
Result<std::optional<Json>> read_window_state_file(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) {
        // A missing file is the normal state before the first save, so it is not a failure.
        if (error == std::errc::no_such_file_or_directory) return std::optional<Json>{};
        return fail("failed to read {}: {}", file.string(), error.message());
    }
    // Checked before the file is opened, so an oversized file is not loaded into memory.
    if (size > max_window_state_file_size) {
        return fail("failed to read {}: larger than {} bytes", file.string(), max_window_state_file_size);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("failed to read {}: {}", file.string(), std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("failed to read {}: read error", file.string());
    auto parsed = json::parse(text);
    if (!parsed) return fail("failed to parse {}: {}", file.string(), parsed.error().to_string());
    Json document = std::move(*parsed);
    if (!document.is_object()) return fail("failed to parse {}: not a JSON object", file.string());
    return std::optional<Json>(std::move(document));
}

namespace {

// The fields of one entry that can be used; why the others cannot.
struct EntryFields {
    // Sides are unsigned, coordinates signed: a window on a screen left of or above the primary
    // one has negative coordinates.
    std::optional<std::uint32_t> width, height;
    std::optional<std::int32_t> x, y, prev_x, prev_y;
    std::optional<bool> maximized, visible, decorated, fullscreen;
    // One text for each refused field, such as "width 1.5: not an integer". A field that is absent
    // adds nothing.
    std::vector<std::string> ignored;
};

// Returns the value only if it fits T exactly, with no rounding or wrapping. 3000000000 is
// accepted as a uint32 width but refused as an int32 x; -1 is refused as a width; 800.0 is refused
// because it is stored as a floating-point number.
template <class T>
std::optional<T> read_integer(const Json& entry, std::string_view key, std::vector<std::string>& ignored) {
    const auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    const Json& value = *found;
    const auto refuse = [&](std::string_view why) {
        ignored.push_back(fmt::format("{} {}: {}", key, json::dump(value), why));
        return std::nullopt;
    };
    // Must come before the is_number_integer test, which is also true for unsigned values. Values
    // above the int64 maximum would not survive the get<std::int64_t> there.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return refuse("outside the 32-bit range");
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return refuse("outside the 32-bit range");
        }
        return static_cast<T>(n);
    }
    return refuse("not an integer");
}

// Strict like read_integer: 0, 1 or "true" are refused and noted, not converted.
std::optional<bool> read_bool(const Json& entry, std::string_view key, std::vector<std::string>& ignored) {
    const auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    if (!found->is_boolean()) {
        ignored.push_back(fmt::format("{} {}: not a boolean", key, json::dump(*found)));
        return std::nullopt;
    }
    return found->get<bool>();
}

// The keys here must stay the same as those in write_json, or a saved field would silently count
// as absent.
EntryFields read_entry(const Json& entry) {
    EntryFields f;
    f.width = read_integer<std::uint32_t>(entry, "width", f.ignored);
    f.height = read_integer<std::uint32_t>(entry, "height", f.ignored);
    f.x = read_integer<std::int32_t>(entry, "x", f.ignored);
    f.y = read_integer<std::int32_t>(entry, "y", f.ignored);
    f.prev_x = read_integer<std::int32_t>(entry, "prev_x", f.ignored);
    f.prev_y = read_integer<std::int32_t>(entry, "prev_y", f.ignored);
    f.maximized = read_bool(entry, "maximized", f.ignored);
    f.visible = read_bool(entry, "visible", f.ignored);
    f.decorated = read_bool(entry, "decorated", f.ignored);
    f.fullscreen = read_bool(entry, "fullscreen", f.ignored);
    return f;
}

// An entry as a whole state, defaults where a field cannot be used.
SavedWindowState state_of(const EntryFields& f) {
    SavedWindowState s;
    s.width = f.width.value_or(s.width);
    s.height = f.height.value_or(s.height);
    s.x = f.x.value_or(s.x);
    s.y = f.y.value_or(s.y);
    s.prev_x = f.prev_x.value_or(s.prev_x);
    s.prev_y = f.prev_y.value_or(s.prev_y);
    s.maximized = f.maximized.value_or(s.maximized);
    s.visible = f.visible.value_or(s.visible);
    s.decorated = f.decorated.value_or(s.decorated);
    s.fullscreen = f.fullscreen.value_or(s.fullscreen);
    return s;
}

// Starts from the state passed in and overwrites only the fields whose flag is set, so a partial
// save keeps the other saved values. The maximized and full-screen queries run whatever the flags
// are, and a failure of either fails the whole capture.
Result<SavedWindowState> capture(const Window& window, std::uint32_t flags, SavedWindowState state) {
    const bool maximized = BC_TRY(window.is_maximized());
    const bool fullscreen = BC_TRY(window.is_fullscreen());
    // The normal frame is what a reopened window needs; a zoomed or full-screen
    // frame would come back as a window covering the screen. A window that was
    // never windowed (made in full screen) has its definition's frame there.
    if (has_flag(flags, WindowStateFlag::Size)) {
        const Size size = BC_TRY(window.normal_size());
        // A negative side would become a huge unsigned number, so it is stored as 0, which restore
        // then ignores.
        state.width = static_cast<std::uint32_t>(size.width < 0 ? 0 : size.width);
        state.height = static_cast<std::uint32_t>(size.height < 0 ? 0 : size.height);
    }
    if (has_flag(flags, WindowStateFlag::Position)) {
        const Position position = BC_TRY(window.normal_position());
        // prev_x and prev_y hold the position before the last change and move as a pair. With
        // (100, 50) saved and the window now at (100, 80), prev becomes (100, 50); saving again at
        // (100, 80) changes nothing, so prev is not overwritten with the current position.
        if (position.x != state.x || position.y != state.y) {
            state.prev_x = state.x;
            state.prev_y = state.y;
            state.x = position.x;
            state.y = position.y;
        }
    }
    if (has_flag(flags, WindowStateFlag::Maximized)) state.maximized = maximized;
    if (has_flag(flags, WindowStateFlag::Visible)) state.visible = BC_TRY(window.is_visible());
    if (has_flag(flags, WindowStateFlag::Decorations)) state.decorated = BC_TRY(window.is_decorated());
    if (has_flag(flags, WindowStateFlag::Fullscreen)) state.fullscreen = fullscreen;
    return state;
}

struct PhysicalRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The screens in the shell's coordinates: top left of the primary screen,
// each scaled by its own backing factor.
std::vector<PhysicalRect> physical_screens(const std::vector<windowing::Screen>& screens) {
    std::vector<PhysicalRect> out;
    if (screens.empty()) return out;
    const windowing::Rect& primary = screens.front().frame;
    // The server's y axis grows upwards and the shell's downwards, so y is measured from the
    // primary screen's top. This relies on the primary screen being first in the list. With a
    // primary of 1440x900 at (0, 0) and scale 2, the result is (0, 0, 2880, 1800); a
    // 1080-point-high screen directly above it, at y 900 and scale 1, gets y = 900 - 1980 = -1080.
    const double primary_top = primary.y + primary.height;
    for (const auto& screen : screens) {
        const double s = screen.backing_scale;
        const auto& f = screen.frame;
        out.push_back({f.x * s, (primary_top - (f.y + f.height)) * s, f.width * s, f.height * s});
    }
    return out;
}

// One shared pixel is enough, touching edges are not: on a screen 2880 wide at x 0, a window at x
// 2879 can overlap and one at x 2880 cannot. An empty screen list gives false.
bool overlaps_any(const std::vector<PhysicalRect>& screens, const PhysicalRect& r) {
    for (const auto& s : screens) {
        if (r.x < s.x + s.width && s.x < r.x + r.width && r.y < s.y + s.height && s.y < r.y + r.height) return true;
    }
    return false;
}

}  // namespace

// Writes all ten fields, so an entry that had gaps or refused fields comes out complete after the
// next save.
Json write_json(const SavedWindowState& s) {
    Json out = Json::object();
    out["width"] = s.width;
    out["height"] = s.height;
    out["x"] = s.x;
    out["y"] = s.y;
    out["prev_x"] = s.prev_x;
    out["prev_y"] = s.prev_y;
    out["maximized"] = s.maximized;
    out["visible"] = s.visible;
    out["decorated"] = s.decorated;
    out["fullscreen"] = s.fullscreen;
    return out;
}

Result<std::filesystem::path> window_state_file(const paths::Environment& environment, std::string_view identifier) {
    return BC_TRY(paths::config_folder(environment, identifier)) / window_state_file_name;
}

Result<void> WindowStatePlugin::setup(const AppHandle& app) {
    // restore has to lock this handle before use and copes with getting nothing back.
    m_app = app.downgrade();
    return {};
}

void WindowStatePlugin::window_created(const AppHandle&, const Window& window) {
    if (!is_tracked(window.label())) return;
    const auto& skipped = m_settings.skip_restore_on_create;
    if (std::find(skipped.begin(), skipped.end(), window.label()) != skipped.end()) return;
    // A failed restore is only logged; the window stays as it was created, or partly restored.
    if (auto restored = restore(window, m_settings.flags); !restored) {
        log::warn(window_state_log, "[window-state] {}", restored.error().to_string());
    }
}

Result<std::filesystem::path> WindowStatePlugin::file() const {
    return window_state_file(m_settings.environment, m_settings.identifier);
}

// A failure to capture any tracked window returns before anything is written, leaving the file as
// it was.
Result<void> WindowStatePlugin::save(const AppHandle& app, std::uint32_t flags) const {
    const std::filesystem::path path = BC_TRY(file());
    // A file that cannot be read is replaced: the windows' state is what
    // counts now.
    Json previous = Json::object();
    if (auto read = read_window_state_file(path); read && *read) previous = std::move(**read);

    Json out = Json::object();
    for (const auto& [label, entry] : previous.items()) {
        // Entries of tracked windows that are not open now are carried over, so their state
        // outlives this save. Entries of untracked labels, and those that are not objects, are
        // dropped.
        if (is_tracked(label) && entry.is_object()) out[label] = write_json(state_of(read_entry(entry)));
    }
    for (const Window& window : app.windows()) {
        if (!is_tracked(window.label())) continue;
        SavedWindowState base;
        // A window without an earlier entry starts from the defaults, which then also fill the
        // fields its flags leave out.
        if (auto found = out.find(window.label()); found != out.end()) base = state_of(read_entry(*found));
        auto state = capture(window, flags, base);
        if (!state) {
            return std::unexpected(
                std::move(state.error())
                    .context(fmt::format("failed to read the state of window `{}`", window.label())));
        }
        out[window.label()] = write_json(*state);
    }

    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail("failed to create {}: {}", path.parent_path().string(), error.message());
    return write_file_atomic(path, json::dump_pretty(out));
}

// No file or no entry for the label counts as success and leaves the window untouched. Works from
// the separate fields, not from state_of, so a missing field changes nothing instead of applying a
// default.
Result<void> WindowStatePlugin::restore(const Window& window, std::uint32_t flags) const {
    const std::filesystem::path path = BC_TRY(file());
    const std::optional<Json> document = BC_TRY(read_window_state_file(path));
    if (!document) return {};
    const auto found = document->find(window.label());
    if (found == document->end()) return {};
    if (!found->is_object())
        return fail("failed to parse {}: entry `{}` is not an object", path.string(), window.label());

    EntryFields fields = read_entry(*found);
    const auto ignore = [&](const std::string& what) {
        log::warn(window_state_log, "[window-state] `{}`: ignoring {}", window.label(), what);
    };
    for (const auto& why : fields.ignored) ignore(why);

    std::optional<Failure> first_failure;
    // Keeps the first failure and lets the later steps run, so a window that refuses its size can
    // still get its position. The failure is returned at the end.
    const auto attempt = [&](Result<void> done) {
        if (!done && !first_failure) first_failure = std::move(done.error());
    };

    if (has_flag(flags, WindowStateFlag::Size) && fields.width && fields.height) {
        // The file allows sides up to the uint32 maximum but Size holds int32, so 3000000000
        // passes read_integer and has to be stopped before the cast.
        constexpr auto max_side = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
        if (*fields.width == 0 || *fields.height == 0) {
            ignore(fmt::format("size {}x{}: a side of 0", *fields.width, *fields.height));
        } else if (*fields.width > max_side || *fields.height > max_side) {
            ignore(fmt::format("size {}x{}: outside the 32-bit range", *fields.width, *fields.height));
        } else {
            attempt(window.set_size(
                Size{static_cast<std::int32_t>(*fields.width), static_cast<std::int32_t>(*fields.height)}));
        }
    }
    if (has_flag(flags, WindowStateFlag::Position) && fields.x && fields.y) {
        std::vector<windowing::Screen> screens;
        auto app = m_app.lock();
        if (!app) return fail("the application is gone");
        auto asked = app->call_on_main(
            [&] {
                // If the server gives no list, screens stays empty, nothing overlaps and the saved
                // position is skipped with a warning.
                if (auto all = app->window_server().screens()) screens = std::move(*all);
            },
            window_state_main_wait);
        if (!asked) return fail("failed to read the screens: {}", asked.error().text);
        // Asked after set_size, so the overlap test uses the frame the window has with its
        // restored size, title bar included.
        const Size outer = BC_TRY(window.outer_size());
        const PhysicalRect frame{static_cast<double>(*fields.x), static_cast<double>(*fields.y),
                                 static_cast<double>(outer.width), static_cast<double>(outer.height)};
        if (!overlaps_any(physical_screens(screens), frame)) {
            ignore(fmt::format("position ({}, {}): entirely off every screen", *fields.x, *fields.y));
        } else {
            attempt(window.set_position(Position{*fields.x, *fields.y}));
        }
    }
    if (has_flag(flags, WindowStateFlag::Decorations) && fields.decorated) {
        attempt(window.set_decorations(*fields.decorated));
    }
    // Comes after size and position, which set the ordinary frame the window returns to. Only a
    // saved true acts: false or absent does not unzoom a window, and full screen below follows the
    // same rule.
    if (has_flag(flags, WindowStateFlag::Maximized) && fields.maximized.value_or(false)) attempt(window.maximize());
    if (has_flag(flags, WindowStateFlag::Fullscreen) && fields.fullscreen.value_or(false)) {
        attempt(window.set_fullscreen(true));
    }
    if (has_flag(flags, WindowStateFlag::Visible) && fields.visible) {
        // Unlike the two states above, a saved false acts too and hides the window.
        attempt(*fields.visible ? window.show() : window.hide());
    }
    if (first_failure) {
        return std::unexpected(
            std::move(*first_failure).context(fmt::format("failed to restore window `{}`", window.label())));
    }
    return {};
}

std::unique_ptr<Plugin> window_state_plugin(WindowStateSettings settings) {
    return std::make_unique<WindowStatePlugin>(std::move(settings));
}

}  // namespace bc::platform::shell
