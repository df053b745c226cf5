#include "plugins/tooltip/native.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/shell/service_state.hpp"
#include "plugins/tooltip/placement.hpp"
#include "util/log.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::tooltip::native {

// What the table holds for a live tooltip: its window, on the server of the
// application that made it, and the label of the window it was asked for.
struct TooltipWindow {
    platform::shell::WeakAppHandle app;
    const platform::windowing::WindowServer* server = nullptr;
    platform::windowing::WindowId window = 0;
    std::string parent_label;
    // Its window on the application's display, when it has one.
    std::shared_ptr<platform::windowing::DesktopDisplay> display;
    platform::windowing::DisplayTooltipId display_tooltip = 0;
};

namespace {

namespace windowing = platform::windowing;
using types::error::TooltipError;
using TooltipKind = types::error::TooltipError::Kind;

constexpr std::string_view native_log_target = "brindlecourt_lib::plugins::tooltip::native";
constexpr std::int32_t native_last_id = 2147483647;

std::int32_t native_successor(std::int32_t id) { return id == native_last_id ? 1 : id + 1; }

std::optional<std::filesystem::path> native_executable_path(const std::optional<std::filesystem::path>& given) {
    if (given) {
        return given;
    }
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return path;
}

// Whether the bundle's font file went into `fonts`.
bool native_register_font(windowing::FontBook& fonts, const std::optional<std::filesystem::path>& given) {
    const auto executable = native_executable_path(given);
    std::optional<std::filesystem::path> found;
    if (executable) {
        for (const auto& candidate : font_candidates(*executable)) {
            std::error_code ec;
            if (std::filesystem::exists(candidate, ec)) {
                found = candidate;
                break;
            }
        }
    }
    if (!found) {
        log::error(native_log_target, "[register_font_once] Font file not found: {}", font_file);
        return false;
    }
    if (!fonts.register_file(*found)) {
        log::error(native_log_target, "[register_font_once] Failed to register font from: {}", found->string());
        return false;
    }
    return true;
}

// The screen a window is on (the one holding its centre), or, as for a
// window without one, the main screen: the key window's, else the primary.
std::optional<windowing::Screen> native_resolve_screen(windowing::WindowServer& server,
                                                       const std::optional<platform::shell::Window>& parent) {
    auto screens = server.screens();
    if (!screens || screens->empty()) {
        return std::nullopt;
    }
    auto screen_of = [&](windowing::WindowId id) -> std::optional<windowing::Screen> {
        auto info = server.window(id);
        if (!info) return std::nullopt;
        const auto& f = info->spec.frame;
        for (const auto& s : *screens) {
            if (s.frame.contains(f.x + f.width / 2, f.y + f.height / 2)) return s;
        }
        return std::nullopt;
    };
    if (parent) {
        if (auto handle = parent->native_handle(); handle && handle->window) {
            if (auto s = screen_of(*handle->window)) return s;
        }
    }
    if (auto key = server.key_window(); key && *key) {
        if (auto s = screen_of(**key)) return s;
    }
    return screens->front();
}

// Takes a window down as deletion does; the server may already be gone.
void native_take_down(const TooltipWindow& entry) {
    if (entry.display) entry.display->hide_tooltip(entry.display_tooltip);
    auto app = entry.app.lock();
    if (!app) {
        return;
    }
    auto& server = app->window_server();
    if (&server != entry.server) {
        return;
    }
    (void)server.order_out(entry.window);  // a window already gone needs nothing
    (void)server.close(entry.window);
}

TooltipError native_create_window_error() { return TooltipError(TooltipKind::CreateWindow); }

}  // namespace

struct Tooltips::State {
    std::mutex tooltips_mutex;
    std::unordered_map<std::int32_t, TooltipWindow> tooltips;  // guarded by tooltips_mutex
    std::mutex next_id_mutex;
    std::int32_t next_id = 1;  // guarded by next_id_mutex; 1..2147483647

    std::mutex font_mutex;
    bool font_looked_up = false;  // guarded by font_mutex
    std::atomic<bool> font_registered{false};
    std::optional<std::filesystem::path> executable;  // fixed at construction
};

Tooltips::Tooltips(std::optional<std::filesystem::path> executable) : m_state(std::make_unique<State>()) {
    m_state->executable = std::move(executable);
}

Tooltips::~Tooltips() = default;

std::size_t Tooltips::live_count() const {
    std::lock_guard lock(m_state->tooltips_mutex);
    return m_state->tooltips.size();
}

std::optional<windowing::WindowId> Tooltips::window_of(std::int32_t id) const {
    std::lock_guard lock(m_state->tooltips_mutex);
    auto it = m_state->tooltips.find(id);
    if (it == m_state->tooltips.end()) return std::nullopt;
    return it->second.window;
}

std::int32_t Tooltips::next_id() const {
    std::lock_guard next(m_state->next_id_mutex);
    return m_state->next_id;
}

void Tooltips::set_next_id(std::int32_t id) {
    std::lock_guard next(m_state->next_id_mutex);
    m_state->next_id = id;
}

void install(platform::shell::Builder& builder, std::shared_ptr<Tooltips> tooltips) {
    platform::shell::give_service(builder, std::move(tooltips));
}

Tooltips& tooltips_of(const platform::shell::AppHandle& app) { return platform::shell::service_of<Tooltips>(app); }

std::array<std::filesystem::path, 3> font_candidates(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    const auto fourth = folder.parent_path().parent_path().parent_path();
    return {folder.parent_path() / "Resources" / font_file, fourth / font_file, folder / font_file};
}

Result<windowing::Font> Tooltips::font(windowing::FontBook& fonts) {
    {
        std::lock_guard lock(m_state->font_mutex);
        if (!m_state->font_looked_up) {
            m_state->font_looked_up = true;
            m_state->font_registered.store(native_register_font(fonts, m_state->executable), std::memory_order_release);
        }
    }
    if (m_state->font_registered.load(std::memory_order_acquire)) {
        if (auto face = fonts.lookup(font_family)) {
            return windowing::Font{*face, font_size};
        }
        log::error(native_log_target, "[get_tooltip_font] Font '{}' not found after registration, using system font",
                   font_family);
    }
    return windowing::Font{BC_TRY(fonts.system_font()), font_size};
}

namespace {

// The text in the tooltip's font, sized as it will be drawn: on a display as
// the display measures it.
TooltipResult<windowing::TextField> native_measured_text(Tooltips& tooltips, windowing::WindowServer& server,
                                                         std::string_view text,
                                                         const std::shared_ptr<windowing::DesktopDisplay>& display) {
    auto font = tooltips.font(server.fonts());
    if (!font) {
        log::error(native_log_target, "[create_tooltip_inner] No font for the text: {}", font.error().to_string());
        return std::unexpected(TooltipError(TooltipKind::CalculateText));
    }
    windowing::TextField field{std::string(text), std::move(*font), text_colour, windowing::Rect{0, 0, 1000, 100}};
    field.size_to_fit();
    if (display) {
        auto fitted = display->fit_text(text, field.font);
        if (!fitted) {
            log::error(native_log_target, "[create_tooltip_inner] No size for the text: {}",
                       fitted.error().to_string());
            return std::unexpected(TooltipError(TooltipKind::CalculateText));
        }
        field.frame.width = fitted->width;
        field.frame.height = fitted->height;
    }
    return field;
}

// A white pill with a soft shadow around the text.
windowing::ContentView native_tooltip_view(windowing::TextField field, double height) {
    windowing::ContentView view;
    view.wants_layer = true;
    view.corner_radius = height / 2;
    view.masks_to_bounds = true;
    view.layer_background = windowing::Color{1, 1, 1, 1};
    view.shadow_opacity = 0.15f;
    view.shadow_radius = 4;
    field.frame = windowing::Rect{10, 4, field.frame.width, field.frame.height};
    view.subviews.push_back(std::move(field));
    return view;
}

// The tooltip drawn on the application's display as well; false, with the
// window taken down, when the display refuses it.
bool native_show_on_display(TooltipWindow& entry, const std::shared_ptr<windowing::DesktopDisplay>& display,
                            const windowing::Rect& at, std::string_view text, const windowing::Font& font) {
    auto drawn = display->show_tooltip(at, text, font, text_colour, 10, 4);
    if (!drawn) {
        native_take_down(entry);
        log::error(native_log_target, "[create_tooltip_inner] Failed to show the tooltip on the display: {}",
                   drawn.error().to_string());
        return false;
    }
    entry.display = display;
    entry.display_tooltip = *drawn;
    return true;
}

// Files the shown tooltip under the next free id; when every id is taken it
// is taken down again.
TooltipResult<types::tooltip::Tooltip> native_register(Tooltips::State& state, TooltipWindow entry) {
    {
        std::lock_guard tooltips(state.tooltips_mutex);
        std::lock_guard next(state.next_id_mutex);
        const std::int32_t start = state.next_id;
        std::int32_t candidate = start;
        while (true) {
            if (!state.tooltips.contains(candidate)) {
                state.next_id = native_successor(candidate);
                state.tooltips.emplace(candidate, std::move(entry));
                return types::tooltip::Tooltip{candidate};
            }
            candidate = native_successor(candidate);
            state.next_id = candidate;
            if (candidate == start) {
                break;
            }
        }
    }
    log::error(native_log_target, "[create_tooltip_inner] all IDs are used");
    native_take_down(entry);
    return std::unexpected(TooltipError(TooltipKind::IdsExhausted));
}

}  // namespace

TooltipResult<types::tooltip::Tooltip> create_tooltip_inner(const platform::shell::AppHandle& app,
                                                            const std::optional<platform::shell::Window>& parent,
                                                            std::int32_t x, std::int32_t y, std::string_view text,
                                                            types::tooltip::TooltipPosition position) {
    auto& server = app.window_server();
    // A tooltip outlives nothing: without its window nobody could delete it.
    if (!parent || !parent->is_alive()) {
        log::error(native_log_target, "[create_tooltip_inner] The calling window is gone");
        return std::unexpected(native_create_window_error());
    }
    if (text.size() > max_text_bytes) {
        log::error(native_log_target, "[create_tooltip_inner] Text of {} bytes is longer than {} bytes", text.size(),
                   max_text_bytes);
        return std::unexpected(TooltipError(TooltipKind::CalculateText));
    }
    // On a display the text is measured as it is drawn there.
    const auto display = server.display();
    auto& tooltips = tooltips_of(app);
    auto measured = native_measured_text(tooltips, server, text, display);
    if (!measured) return std::unexpected(measured.error());
    windowing::TextField field = std::move(*measured);
    const double tw = field.frame.width;
    const double th = field.frame.height;
    const windowing::Font drawn_font = field.font;

    const auto screen = native_resolve_screen(server, parent);
    if (!screen) {
        log::error(native_log_target, "[create_tooltip_inner] Failed to resolve NSScreen for tooltip");
        return std::unexpected(native_create_window_error());
    }
    const double sw = screen->frame.width;
    const double sh = screen->frame.height;

    const double width = tw + 20;
    const double height = th + 8;
    // The server's windows are not where the display shows the application:
    // there the tooltip is kept on the display's screen.
    const auto area = display ? placement::Bounds{0, 0, display->screen_size().width, display->screen_size().height}
                              : placement::window_bounds(*parent).value_or(placement::Bounds{0, 0, sw, sh});
    const auto corner = placement::place(position, x, y, width, height, area);
    auto screens = server.screens();
    const double primary_height = screens && !screens->empty() ? screens->front().frame.height : sh;

    windowing::WindowSpec spec;
    spec.style_mask = 0;
    spec.frame = placement::to_server_frame(corner, width, height, primary_height);
    spec.level = tooltip_level;
    auto created = server.create_window(spec);
    if (!created) {
        log::error(native_log_target, "[create_tooltip_inner] Failed to create NSWindow");
        return std::unexpected(native_create_window_error());
    }
    TooltipWindow entry{app.downgrade(), &server, *created, parent->label(), nullptr, 0};

    windowing::ContentView view = native_tooltip_view(std::move(field), height);
    // Each step is a message to a window made a moment ago on this thread;
    // one that fails still leaves nothing behind.
    const bool shown = server.set_opaque(*created, false) &&
                       server.set_background_color(*created, windowing::Color{0, 0, 0, 0}) &&
                       server.set_ignores_mouse(*created, true) && server.set_has_shadow(*created, true) &&
                       server.set_content_view(*created, std::move(view)) && server.order_front_regardless(*created);
    if (!shown) {
        native_take_down(entry);
        log::error(native_log_target, "[create_tooltip_inner] Failed to create NSWindow");
        return std::unexpected(native_create_window_error());
    }
    if (display && !native_show_on_display(entry, display, windowing::Rect{corner.left, corner.top, width, height},
                                           text, drawn_font)) {
        return std::unexpected(native_create_window_error());
    }
    return native_register(tooltips.state(), std::move(entry));
}

void delete_tooltip_inner(const platform::shell::AppHandle& app, std::int32_t id) {
    auto& state = tooltips_of(app).state();
    std::optional<TooltipWindow> entry;
    {
        std::lock_guard lock(state.tooltips_mutex);
        auto it = state.tooltips.find(id);
        if (it == state.tooltips.end()) {
            return;
        }
        entry = std::move(it->second);
        state.tooltips.erase(it);
    }
    native_take_down(*entry);
}

std::size_t delete_window_tooltips(const platform::shell::AppHandle& app, std::string_view label) {
    const windowing::WindowServer* server = &app.window_server();
    auto& state = tooltips_of(app).state();
    std::vector<TooltipWindow> doomed;
    {
        std::lock_guard lock(state.tooltips_mutex);
        for (auto it = state.tooltips.begin(); it != state.tooltips.end();) {
            if (it->second.server == server && it->second.parent_label == label) {
                doomed.push_back(std::move(it->second));
                it = state.tooltips.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& entry : doomed) {
        native_take_down(entry);
    }
    return doomed.size();
}

}  // namespace bc::plugins::tooltip::native
