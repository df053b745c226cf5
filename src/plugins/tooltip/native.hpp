#pragma once

// Native tooltips on the window server: creation, the table of live
// tooltips and their ids, deletion, and the tooltip font.
//
// A tooltip is a bare server window (not a shell window): borderless, level
// 101, click-through, with a shadow and a pill-shaped, layer-backed content
// view holding one text field. It is shown with orderFrontRegardless, so it
// neither activates the application nor changes the key window. It is not
// attached to the window it was asked for (the parent): it does not move
// with it, but it is deleted when the parent is destroyed.
//
// Threads. create_tooltip_inner, delete_tooltip_inner and
// delete_window_tooltips run on the shell's main thread (the server refuses
// anything else). The table and the next id are the application's, each
// behind its own mutex (the table's taken first); no window-server call is
// made while either is held.
//
// Ids count up from 1; after 2147483647 comes 1 again, and a live id is
// always skipped, so a freed id is not given out again before the counter
// has wrapped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app.hpp"
#include "platform/windowing/fonts.hpp"
#include "types/error.hpp"
#include "types/tooltip.hpp"

namespace bc::plugins::tooltip::native {

template <class T>
using TooltipResult = std::expected<T, types::error::TooltipError>;

// The bundle font the front end's design asks for, and where it is looked
// for relative to the executable.
inline constexpr std::string_view font_family = "Onest";
inline constexpr std::string_view font_file = "assets/Onest-Regular.ttf";
inline constexpr double font_size = 14;
inline constexpr platform::windowing::Color text_colour{0.4, 0.4, 0.4, 1.0};
inline constexpr int tooltip_level = 101;
// Longer texts are refused (200) before any fitting: a tooltip is a hint.
inline constexpr std::size_t max_text_bytes = 4096;

// The live tooltips of one application, the next id and the one font
// lookup. The composition root gives it to the application; one given none
// makes its own at its first tooltip. Any thread.
class Tooltips {
public:
    // `executable`: where the font lookup starts (default: the running
    // executable).
    explicit Tooltips(std::optional<std::filesystem::path> executable = std::nullopt);
    ~Tooltips();
    Tooltips(const Tooltips&) = delete;
    Tooltips& operator=(const Tooltips&) = delete;

    // The font of the next tooltip: "Onest" at 14 points when its file was
    // registered (the first call looks for it, once) and is found by family,
    // otherwise the system font at 14. Fails only without a system font.
    Result<platform::windowing::Font> font(platform::windowing::FontBook& fonts);

    std::size_t live_count() const;
    // The server window of a live tooltip.
    std::optional<platform::windowing::WindowId> window_of(std::int32_t id) const;
    std::int32_t next_id() const;
    // Where the next search for a free id starts (1..2147483647).
    void set_next_id(std::int32_t id);

    // Defined and used only by the tooltip functions' own file.
    struct State;
    State& state() const { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

// Gives the application being built its tooltips (the composition root).
void install(platform::shell::Builder& builder, std::shared_ptr<Tooltips> tooltips);
// The application's tooltips, made at the first call when none were given.
Tooltips& tooltips_of(const platform::shell::AppHandle& app);

// Creates and shows a tooltip for the anchor (x, y) beside `parent` and
// enters it in the table. Fails with 200 (text too long, or no system
// font), 201 (the calling window is gone, no screen, or the window cannot
// be made) or 203 (every id is live); a failure leaves no window and no
// entry.
TooltipResult<types::tooltip::Tooltip> create_tooltip_inner(const platform::shell::AppHandle& app,
                                                            const std::optional<platform::shell::Window>& parent,
                                                            std::int32_t x, std::int32_t y, std::string_view text,
                                                            types::tooltip::TooltipPosition position);

// Takes the tooltip off the screen and out of the application's table. An
// id that is not there changes nothing; never fails.
void delete_tooltip_inner(const platform::shell::AppHandle& app, std::int32_t id);

// Deletes every tooltip asked for by the window `label` of this application
// (the window was destroyed). Returns how many went.
std::size_t delete_window_tooltips(const platform::shell::AppHandle& app, std::string_view label);

// Where the font file is looked for, in order: beside the executable's
// parent folder under "Resources" (an application bundle), four folders up,
// and beside the executable.
std::array<std::filesystem::path, 3> font_candidates(const std::filesystem::path& executable);

}  // namespace bc::plugins::tooltip::native
